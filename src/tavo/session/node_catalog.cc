/*
 * Keeps two views of a commit's nodes in step: an entry per node with its version, label and
 * values, and per property the maps from value keys, numbers and texts to the ids holding them.
 * Adding and removing change both views together. A filter condition is first resolved into wanted
 * values by kind; condition_ids then lists ids from the property maps, while FilterCheck tests a
 * single node's entry. Entries name properties by slot, and the flat form carries those slots, so
 * from_bytes compares the two views before it returns a catalog.
 */
#include "tavo/session/node_catalog.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>

#include "tavo/index/value_key.h"
#include "tavo/session/derived_bytes.h"

namespace tavo {
namespace {

bool is_number(const Value& v) {
  return v.get_if<Integer>() != nullptr || v.get_if<double>() != nullptr;
}

// Whether a float sits anywhere in the value: 0.0 and -0.0 are equal values
// under different keys, so such values are not looked up by key.
bool holds_float(const Value& v) {
  if (v.get_if<double>() != nullptr) return true;
  // Lists and maps are searched to any depth, but of a map only the values count, not its keys.
  if (const ValueList* list = v.get_if<ValueList>()) {
    return std::any_of(list->begin(), list->end(), holds_float);
  }
  if (const ValueMap* map = v.get_if<ValueMap>()) {
    return std::any_of(map->begin(), map->end(),
                       [](const auto& e) { return holds_float(e.second); });
  }
  return false;
}

// Keeps the list ascending, which erase_sorted and greatest_holder depend on. A repeated id would
// be stored twice; add_keyed rules that out by asserting that the node is not in yet.
void insert_sorted(std::vector<StableId>& ids, const StableId& id) {
  ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
}

// Returns false and leaves the list alone when the id is absent, which remove_keyed treats as a
// broken catalog.
bool erase_sorted(std::vector<StableId>& ids, const StableId& id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return false;
  ids.erase(it);
  return true;
}

// Gives the ascending form that intersect needs, since std::set_intersection works only on sorted
// ranges.
void sort_unique(std::vector<StableId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::vector<StableId> intersect(const std::vector<StableId>& a, const std::vector<StableId>& b) {
  std::vector<StableId> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// Lists each member by hand, so a member added to the class must be added here too or copies would
// silently hold its default. A FilterCheck made from the original keeps pointing at the original's
// maps, not at the copy's.
NodeCatalog::NodeCatalog(const NodeCatalog& other)
    : PropertyHolders(),
      commit_(other.commit_),
      index_is_full_build_(other.index_is_full_build_),
      nodes_(other.nodes_),
      labels_(other.labels_),
      label_ids_(other.label_ids_),
      props_(other.props_),
      next_slot_(other.next_slot_) {}

// With the 53 digits of a double, 2^53 and 2^53 + 1 would fall on one key of the numbers map and
// filters would confuse them.
static_assert(std::numeric_limits<long double>::digits >= 64,
              "long double holds 64-bit integers exactly");

// The value must be a number, as is_number tells; anything else would dereference null. A negative
// integer stores its magnitude off by one: magnitude 0 is -1, and 4 is -5.
NodeCatalog::Number NodeCatalog::number_of(const Value& v) {
  if (const double* d = v.get_if<double>()) return *d;
  const Integer& i = *v.get_if<Integer>();
  // -1 - magnitude, computed so that magnitude 2^64 - 1 stays exact.
  return i.negative ? -static_cast<Number>(i.magnitude) - 1 : static_cast<Number>(i.magnitude);
}

// The id is the label's position in labels_, taken from the size before the push. Labels stay when
// their last node goes, so the ids in entries remain valid.
uint32_t NodeCatalog::label_id(const std::string& label) {
  auto [it, added] = label_ids_.try_emplace(label, static_cast<uint32_t>(labels_.size()));
  if (added) labels_.push_back(label);
  return it->second;
}

// A slot is handed out once and not reused: a property that was dropped and comes back gets a new
// one. The returned reference survives later insertions, because an unordered_map does not move
// its elements when it rehashes.
NodeCatalog::PropIndex& NodeCatalog::prop_named(const std::string& name) {
  auto [it, added] = props_.try_emplace(name);
  if (added) it->second.slot = next_slot_++;
  return it->second;
}

// Walks the properties in the order of node.props, so key_at(i) must give the key of the i-th of
// them. The result stays true only if the new id ends up last in each list it joins: joining {3,
// 7}, id 9 keeps it true and id 5 makes it false. A node without properties gives true.
template <class KeyAt>
bool NodeCatalog::add_keyed(const StableId& id, const Cid& cid, const Node& node, KeyAt key_at) {
  TAVO_ASSERT(!nodes_.contains(id), "node catalog: one version per node");
  Entry entry{cid, label_id(node.ntype), {}};
  entry.values.reserve(node.props.size());
  bool greatest = true;
  size_t i = 0;
  for (const auto& [name, value] : node.props) {
    const ProllyKey& key = key_at(i++);
    PropIndex& prop = prop_named(name);
    const bool number = is_number(value);
    // The entry repeats key and number so that passes can judge the node from its entry alone.
    entry.values.push_back(Held{prop.slot, number, key, number ? number_of(value) : 0});
    std::vector<StableId>& ids = prop.by_key[key];
    bool first = ids.empty();
    insert_sorted(ids, id);
    if (ids.back() != id) greatest = false;
    // The number and text maps name a key once however many nodes hold it, so only the first
    // holder of a key enters it there.
    if (!first) continue;
    if (is_number(value)) {
      // Several keys can share one number: 0.0 and -0.0 are keyed apart but meet in the same map
      // entry.
      prop.numbers[number_of(value)].push_back(key);
    } else if (const std::string* text = value.template get_if<std::string>()) {
      prop.texts.emplace(*text, key);
      prop.text_at.emplace(key, *text);
    }
  }
  nodes_.emplace(id, std::move(entry));
  return greatest;
}

// Undoes add_keyed and must get the same property values, since the lists to clean up are found
// through them and not through the stored entry. If two nodes hold the text "a", removing one only
// shortens the id list; removing the other also takes "a" out of both text maps, and the property
// with it if no other value is left.
template <class KeyAt>
void NodeCatalog::remove_keyed(const StableId& id, const Node& node, KeyAt key_at) {
  TAVO_ASSERT(nodes_.erase(id) == 1, "node catalog: removed node is present");
  size_t i = 0;
  for (const auto& [name, value] : node.props) {
    const ProllyKey& key = key_at(i++);
    auto prop_it = props_.find(name);
    TAVO_ASSERT(prop_it != props_.end(), "node catalog: removed property is present");
    PropIndex& prop = prop_it->second;
    auto ids_it = prop.by_key.find(key);
    TAVO_ASSERT(ids_it != prop.by_key.end() && erase_sorted(ids_it->second, id),
                "node catalog: removed value is present");
    if (!ids_it->second.empty()) continue;
    prop.by_key.erase(ids_it);
    if (is_number(value)) {
      auto num = prop.numbers.find(number_of(value));
      // Only this key leaves the number; keys of equal numbers that other nodes still hold stay.
      std::erase(num->second, key);
      if (num->second.empty()) prop.numbers.erase(num);
    } else if (const std::string* text = value.template get_if<std::string>()) {
      prop.texts.erase(*text);
      prop.text_at.erase(key);
    }
    // Must come last in the loop, as it destroys what prop refers to. A dropped property is how
    // test_of learns that no node has it.
    if (prop.by_key.empty()) props_.erase(prop_it);
  }
}

Result<bool> NodeCatalog::add(const StableId& id, const Cid& cid, const Node& node) {
  // Keys first: a value that cannot be keyed leaves the catalog unchanged.
  std::vector<ProllyKey> keys;
  keys.reserve(node.props.size());
  for (const auto& [name, value] : node.props) keys.push_back(TAVO_TRY(value_key(value)));
  return add_keyed(id, cid, node, [&](size_t i) -> const ProllyKey& { return keys[i]; });
}

// Here too all keys are made before anything is taken out, so an error leaves the catalog as it
// was.
Result<void> NodeCatalog::remove(const StableId& id, const Node& node) {
  std::vector<ProllyKey> keys;
  keys.reserve(node.props.size());
  for (const auto& [name, value] : node.props) keys.push_back(TAVO_TRY(value_key(value)));
  remove_keyed(id, node, [&](size_t i) -> const ProllyKey& { return keys[i]; });
  return {};
}

// The value keys must be in the order of the node's properties. Nothing is encoded here, so there
// is no error to return.
bool NodeCatalog::add(const StableId& id, const Cid& cid, const KnownNode& node) {
  return add_keyed(id, cid, node.node,
                   [&](size_t i) -> const ProllyKey& { return node.value_keys[i].second; });
}

void NodeCatalog::remove(const StableId& id, const KnownNode& node) {
  remove_keyed(id, node.node,
               [&](size_t i) -> const ProllyKey& { return node.value_keys[i].second; });
}

// Touches neither the entry's values nor the property maps. If a label or value differs, the node
// has to be removed and added instead, or filters would go on answering from the old content.
void NodeCatalog::set_version(const StableId& id, const Cid& cid) {
  auto it = nodes_.find(id);
  TAVO_ASSERT(it != nodes_.end(), "node catalog: moved node is present");
  it->second.cid = cid;
}

std::optional<Cid> NodeCatalog::version_of(const StableId& id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.cid;
}

// The id lists are per value and not per label, so this walks down from the greatest id until one
// is neither skipped nor of another label. With ids {2, 5, 9}, 9 skipped and 5 of another label,
// the answer is 2.
std::optional<std::pair<StableId, Cid>> NodeCatalog::greatest_holder(
    std::string_view label, std::string_view name, const ProllyKey& key,
    const std::function<bool(const StableId&)>& skip) const {
  auto label_it = label_ids_.find(std::string(label));
  auto prop_it = props_.find(std::string(name));
  if (label_it == label_ids_.end() || prop_it == props_.end()) return std::nullopt;
  auto ids_it = prop_it->second.by_key.find(key);
  if (ids_it == prop_it->second.by_key.end()) return std::nullopt;
  const std::vector<StableId>& ids = ids_it->second;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    // Skipped first: the nodes a commit changed are often the greatest, and
    // telling that spares a probe of the node map.
    if (skip(*it)) continue;
    // Relies on listed ids having an entry, which add_keyed and remove_keyed maintain; at() would
    // throw otherwise.
    const Entry& entry = nodes_.at(*it);
    if (entry.label == label_it->second) return std::pair(*it, entry.cid);
  }
  return std::nullopt;
}

void NodeCatalog::collect(const PropIndex& prop, const ProllyKey& key,
                          std::vector<StableId>& out) const {
  auto it = prop.by_key.find(key);
  if (it != prop.by_key.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

// The wanted values of one condition sorted by kind, as both the listing and
// the check of a node use them; nullopt when the catalog cannot answer it.
std::optional<NodeCatalog::FilterCheck::Test> NodeCatalog::test_of(const Condition& c) const {
  // Not-equal names no value or range to look up. For filter_ids the result then stops being
  // exact, and check_of gives up altogether.
  if (c.op == FilterOp::kNe) return std::nullopt;
  FilterCheck::Test t;
  t.op = c.op == FilterOp::kIn ? FilterOp::kEq : c.op;
  auto prop_it = props_.find(c.key);
  if (prop_it == props_.end()) return t;  // no node has the property
  t.prop = &prop_it->second;
  t.slot = prop_it->second.slot;
  // Only kIn looks at more than the first value, and as its values are alternatives it can run as
  // kEq over all of them. An empty value list leaves nothing wanted, so the condition matches no
  // node.
  size_t count = c.op == FilterOp::kIn ? c.values.size() : std::min<size_t>(c.values.size(), 1);
  for (size_t v = 0; v < count; ++v) {
    const Value& wanted = c.values[v];
    if (const double* d = wanted.get_if<double>(); d != nullptr && std::isnan(*d)) {
      continue;  // unordered against everything: matches nothing
    }
    if (is_number(wanted)) {
      t.numbers.push_back(number_of(wanted));
    } else if (const std::string* text = wanted.get_if<std::string>()) {
      // For kGt and kLt, a wanted value that is neither number nor text adds nothing and so
      // matches nothing.
      t.texts.push_back(*text);
    } else if (t.op == FilterOp::kEq || t.op == FilterOp::kGte || t.op == FilterOp::kLte) {
      // Other kinds only equal a value of their own kind.
      if (holds_float(wanted)) return std::nullopt;
      Result<ProllyKey> key = value_key(wanted);
      if (!key) return std::nullopt;
      t.keys.push_back(*key);
    }
  }
  return t;
}

// The exact ids meeting one condition, unsorted and possibly repeated;
// nullopt when the catalog cannot tell, or they are more than `max_ids`.
std::optional<std::vector<StableId>> NodeCatalog::condition_ids(const Condition& c,
                                                                size_t max_ids) const {
  std::optional<FilterCheck::Test> t = test_of(c);
  if (!t) return std::nullopt;
  std::vector<StableId> out;
  if (t->prop == nullptr) return out;
  const PropIndex& prop = *t->prop;
  bool too_many = false;
  // Narrows the map to the half-open range [lo, hi) that satisfies the operator. With numbers {1,
  // 3, 5} and 3 wanted, kGt starts at 5, kLte ends before 5 and so takes 1 and 3, and kEq takes 3
  // alone.
  auto take_range = [&](const auto& map, const auto& key) {
    auto lo = map.begin();
    auto hi = map.end();
    switch (t->op) {
      case FilterOp::kEq:
        lo = map.lower_bound(key);
        hi = map.upper_bound(key);
        break;
      case FilterOp::kGt:
        lo = map.upper_bound(key);
        break;
      case FilterOp::kGte:
        lo = map.lower_bound(key);
        break;
      case FilterOp::kLt:
        hi = map.lower_bound(key);
        break;
      case FilterOp::kLte:
        hi = map.upper_bound(key);
        break;
      default:
        break;
    }
    // Each value stands for one node at least: counting them first spares
    // the lookups of a range that holds too many.
    size_t values = 0;
    // Stops one past the limit: with max_ids 2, nothing collected yet and four values in range, it
    // counts to 3 and gives up without touching an id list.
    for (auto it = lo; it != hi && out.size() + values <= max_ids; ++it) ++values;
    if (out.size() + values > max_ids) {
      too_many = true;
      return;
    }
    for (auto it = lo; it != hi && out.size() <= max_ids; ++it) {
      // A text stands for one key, while a number stands for a list of keys.
      if constexpr (std::is_same_v<std::decay_t<decltype(it->second)>, ProllyKey>) {
        collect(prop, it->second, out);
      } else {
        for (const ProllyKey& k : it->second) collect(prop, k, out);
      }
    }
  };
  auto over = [&] { return too_many || out.size() > max_ids; };
  for (const Number& n : t->numbers) {
    take_range(prop.numbers, n);
    if (over()) return std::nullopt;
  }
  for (const std::string& text : t->texts) {
    take_range(prop.texts, text);
    if (over()) return std::nullopt;
  }
  for (const ProllyKey& key : t->keys) {
    collect(prop, key, out);
    if (over()) return std::nullopt;
  }
  return out;
}

// Clauses are alternatives, and the conditions within one must all hold. If one condition yields
// {2, 5} and another {5, 9}, the clause gives {5}. A filter without clauses gives an empty, exact
// result.
std::optional<FilterIds> NodeCatalog::filter_ids(const Filter& filter, size_t max_ids) const {
  FilterIds result;
  for (const FilterClause& clause : filter.any_of) {
    std::optional<std::vector<StableId>> clause_ids;
    for (const Condition& c : clause) {
      std::optional<std::vector<StableId>> ids = condition_ids(c, max_ids);
      if (!ids) {
        // Leaving a condition out can only let extra ids through, so the result is still usable as
        // a superset.
        result.exact = false;
        continue;
      }
      sort_unique(*ids);
      clause_ids = clause_ids ? intersect(*clause_ids, *ids) : std::move(*ids);
    }
    // Such a clause could be met by any node, so the ids of the other clauses would not cover the
    // filter.
    if (!clause_ids) return std::nullopt;  // nothing here narrows the clause
    result.ids.insert(result.ids.end(), clause_ids->begin(), clause_ids->end());
  }
  // A single clause is already ascending and free of repeats, as intersecting keeps both.
  if (filter.any_of.size() > 1) sort_unique(result.ids);
  return result;
}

// Marked inexact because the numbers map joins integers and floats: asking for 1 also returns
// nodes holding 1.0, which the caller has to tell apart.
std::optional<FilterIds> NodeCatalog::equal_ids(const std::string& name, const Value& value) const {
  std::optional<std::vector<StableId>> ids =
      condition_ids(Condition{name, FilterOp::kEq, {value}}, std::numeric_limits<size_t>::max());
  if (!ids) return std::nullopt;
  sort_unique(*ids);
  return FilterIds{std::move(*ids), false};
}

// Stricter than filter_ids: a single condition without an exact answer fails the whole filter,
// because meets gives a final verdict that nobody checks against the node.
std::optional<NodeCatalog::FilterCheck> NodeCatalog::check_of(const Filter& filter) const {
  FilterCheck check;
  check.catalog_ = this;
  for (const FilterClause& clause : filter.any_of) {
    // A clause without conditions is one filter_ids does not answer either.
    if (clause.empty()) return std::nullopt;
    std::vector<FilterCheck::Test>& tests = check.clauses_.emplace_back();
    for (const Condition& c : clause) {
      std::optional<FilterCheck::Test> t = test_of(c);
      if (!t) return std::nullopt;
      tests.push_back(std::move(*t));
    }
  }
  return check;
}

// Tests one condition on a node's entry. It compares with the same ordering as the maps that
// condition_ids ranges over, so listing and checking agree.
bool NodeCatalog::passes(const FilterCheck::Test& t, const Entry& node) {
  if (t.prop == nullptr) return false;
  auto held = std::find_if(node.values.begin(), node.values.end(),
                           [&](const Held& h) { return h.slot == t.slot; });
  if (held == node.values.end()) return false;
  const ProllyKey& key = held->key;
  auto in_order = [op = t.op](const auto& have, const auto& want) {
    switch (op) {
      case FilterOp::kEq:
        return !(have < want) && !(want < have);
      case FilterOp::kGt:
        return want < have;
      case FilterOp::kGte:
        return !(have < want);
      case FilterOp::kLt:
        return have < want;
      case FilterOp::kLte:
        return !(want < have);
      default:
        return false;
    }
  };
  if (held->is_number) {
    for (const Number& n : t.numbers) {
      if (in_order(held->number, n)) return true;
    }
  }
  if (!t.texts.empty()) {
    // A key missing from text_at means the held value is not a text, and no wanted text can match
    // it.
    if (auto it = t.prop->text_at.find(key); it != t.prop->text_at.end()) {
      for (const std::string& text : t.texts) {
        if (in_order(it->second, text)) return true;
      }
    }
  }
  // Values of other kinds match by key equality under whichever operator test_of kept them for.
  return std::find(t.keys.begin(), t.keys.end(), key) != t.keys.end();
}

bool NodeCatalog::FilterCheck::meets(const StableId& id) const {
  auto node = catalog_->nodes_.find(id);
  if (node == catalog_->nodes_.end()) return false;
  return std::any_of(clauses_.begin(), clauses_.end(), [&](const std::vector<Test>& tests) {
    return std::all_of(tests.begin(), tests.end(),
                       [&](const Test& t) { return NodeCatalog::passes(t, node->second); });
  });
}

// The order of fields is the format, and from_bytes must read them in the same order. Labels come
// before the nodes that refer to them by position. Nodes, properties and keys follow hash map
// order, so equal catalogs may produce different bytes. The label look-up, text_at and next_slot_
// are left out, as reading rebuilds them.
void NodeCatalog::append_bytes(Bytes& out) const {
  DerivedWriter w(out);
  w.cid(commit_);
  w.raw(static_cast<uint8_t>(index_is_full_build_));
  w.raw(static_cast<uint64_t>(labels_.size()));
  for (const std::string& label : labels_) w.text(label);
  w.raw(static_cast<uint64_t>(nodes_.size()));
  for (const auto& [id, entry] : nodes_) {
    w.id(id.bytes());
    w.raw(entry.label);
    w.cid(entry.cid);
    w.raw(static_cast<uint64_t>(entry.values.size()));
    for (const Held& held : entry.values) {
      w.raw(held.slot);
      w.id(held.key.bytes());
      w.raw(static_cast<uint8_t>(held.is_number));
      if (held.is_number) w.raw(held.number);
    }
  }
  w.raw(static_cast<uint64_t>(props_.size()));
  for (const auto& [name, prop] : props_) {
    w.text(name);
    w.raw(prop.slot);
    w.raw(static_cast<uint64_t>(prop.by_key.size()));
    for (const auto& [key, ids] : prop.by_key) {
      w.id(key.bytes());
      w.raw(static_cast<uint64_t>(ids.size()));
      for (const StableId& id : ids) w.id(id.bytes());
    }
    w.raw(static_cast<uint64_t>(prop.numbers.size()));
    for (const auto& [number, keys] : prop.numbers) {
      w.raw(number);
      w.raw(static_cast<uint64_t>(keys.size()));
      for (const ProllyKey& key : keys) w.id(key.bytes());
    }
    w.raw(static_cast<uint64_t>(prop.texts.size()));
    for (const auto& [text, key] : prop.texts) {
      w.text(text);
      w.id(key.bytes());
    }
  }
}

// Returns null as soon as a check fails, so a partly filled catalog does not get out.
std::unique_ptr<NodeCatalog> NodeCatalog::from_bytes(ByteView bytes) {
  DerivedReader r(bytes);
  auto c = std::make_unique<NodeCatalog>(r.cid());
  c->index_is_full_build_ = r.raw<uint8_t>() == 1;
  for (uint64_t n = r.count(4); n > 0; --n) c->label_id(r.text());
  // How many nodes hold each property, by slot, to check against the
  // properties' own lists below.
  std::unordered_map<uint32_t, uint64_t> held_by_slot;
  const size_t nodes = r.count(16);
  c->nodes_.reserve(nodes);
  for (uint64_t n = nodes; n > 0 && r.ok(); --n) {
    StableId id(r.id());
    auto label = r.raw<uint32_t>();
    Entry entry{r.cid(), label, {}};
    const size_t values = r.count(21);
    entry.values.reserve(values);
    for (uint64_t k = values; k > 0 && r.ok(); --k) {
      Held& held = entry.values.emplace_back();
      held.slot = r.raw<uint32_t>();
      held.key = ProllyKey(r.id());
      held.is_number = r.raw<uint8_t>() == 1;
      if (held.is_number) held.number = r.raw<Number>();
      ++held_by_slot[held.slot];
    }
    // The label must be a position in labels_, since comparing catalogs indexes with it unchecked.
    // A repeated node id is refused as well.
    if (label >= c->labels_.size() || !c->nodes_.try_emplace(id, std::move(entry)).second) {
      return nullptr;
    }
  }
  for (uint64_t n = r.count(4); n > 0 && r.ok(); --n) {
    std::string name = r.text();
    auto slot = r.raw<uint32_t>();
    auto [it, added] = c->props_.try_emplace(std::move(name));
    if (!added) return nullptr;
    PropIndex& prop = it->second;
    prop.slot = slot;
    // Ends one past the greatest slot read, so a new property cannot share a slot with an old one:
    // slots 0 and 4 give 5.
    c->next_slot_ = std::max(c->next_slot_, slot + 1);
    uint64_t holders = 0;
    const size_t values = r.count(16);
    prop.by_key.reserve(values);
    for (uint64_t k = values; k > 0 && r.ok(); --k) {
      ProllyKey key(r.id());
      std::vector<StableId>& ids = prop.by_key[key];
      for (uint64_t i = r.count(16); i > 0 && r.ok(); --i) ids.emplace_back(r.id());
      // In ascending order. That each id listed is a node of the catalog is
      // what the payload's digest tells, with the counts checked below: a
      // look-up of each would cost more than the rest of the read.
      if (ids.empty() || !std::is_sorted(ids.begin(), ids.end())) return nullptr;
      holders += ids.size();
    }
    // The nodes' entries name this property as often as its lists do (and
    // each slot once, checked by the erase).
    auto counted = held_by_slot.find(slot);
    // A property whose lists name 3 ids needs its slot exactly 3 times among the entries. A second
    // property with the same slot finds the count already erased, and its holders then fail
    // against 0.
    if (holders != (counted == held_by_slot.end() ? 0 : counted->second)) return nullptr;
    if (counted != held_by_slot.end()) held_by_slot.erase(counted);
    // Numbers and texts were written in ascending order: each goes in at the end.
    for (uint64_t k = r.count(16); k > 0 && r.ok(); --k) {
      auto number = r.raw<Number>();
      if (!prop.numbers.empty() && !(prop.numbers.rbegin()->first < number)) return nullptr;
      std::vector<ProllyKey>& keys =
          prop.numbers.emplace_hint(prop.numbers.end(), number, std::vector<ProllyKey>{})->second;
      for (uint64_t i = r.count(16); i > 0 && r.ok(); --i) keys.emplace_back(r.id());
    }
    const size_t texts = r.count(4);
    prop.text_at.reserve(texts);
    for (uint64_t k = texts; k > 0 && r.ok(); --k) {
      std::string text = r.text();
      ProllyKey key(r.id());
      if (!prop.texts.empty() && !(prop.texts.rbegin()->first < text)) return nullptr;
      // The text is copied here before the next line moves it away.
      prop.text_at.emplace(key, text);
      prop.texts.emplace_hint(prop.texts.end(), std::move(text), key);
    }
  }
  // A slot still counted belongs to no property that was read, and bytes left over mean the
  // payload does not end where the catalog does.
  if (!held_by_slot.empty() || !r.at_end()) return nullptr;
  return c;
}

// Compares content and not layout: slots, label positions and next_slot_ may differ. With equal
// sizes, finding each of a's nodes and properties in b is enough, without a second pass from b's
// side.
bool operator==(const NodeCatalog& a, const NodeCatalog& b) {
  if (a.commit_ != b.commit_ || a.index_is_full_build_ != b.index_is_full_build_ ||
      a.nodes_.size() != b.nodes_.size() || a.props_.size() != b.props_.size()) {
    return false;
  }
  // A node's values by property name, key and number (slots differ between
  // catalogs built in different orders).
  using Named = std::tuple<std::string, ProllyKey, bool, NodeCatalog::Number>;
  auto named = [](const NodeCatalog& c, const NodeCatalog::Entry& entry) {
    std::vector<Named> out;
    for (const NodeCatalog::Held& held : entry.values) {
      auto prop = std::find_if(c.props_.begin(), c.props_.end(),
                               [&](const auto& p) { return p.second.slot == held.slot; });
      out.emplace_back(prop == c.props_.end() ? std::string() : prop->first, held.key,
                       held.is_number, held.number);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& [id, entry] : a.nodes_) {
    auto it = b.nodes_.find(id);
    if (it == b.nodes_.end() || it->second.cid != entry.cid ||
        a.labels_[entry.label] != b.labels_[it->second.label] ||
        named(a, entry) != named(b, it->second)) {
      return false;
    }
  }
  for (const auto& [name, prop] : a.props_) {
    auto it = b.props_.find(name);
    if (it == b.props_.end() || it->second.by_key != prop.by_key ||
        it->second.texts != prop.texts || it->second.numbers.size() != prop.numbers.size()) {
      return false;
    }
    // Numbers compare as numbers: 1 and 1.0 may key the same entry.
    auto x = prop.numbers.begin();
    auto y = it->second.numbers.begin();
    // The sizes were found equal above, so y cannot run past its end.
    for (; x != prop.numbers.end(); ++x, ++y) {
      // Keys sit in order of arrival, so a catalog that met 1 before 1.0 and one that met them the
      // other way round agree only once sorted.
      std::vector<ProllyKey> kx = x->second, ky = y->second;
      std::sort(kx.begin(), kx.end());
      std::sort(ky.begin(), ky.end());
      if (x->first != y->first || kx != ky) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace tavo
