/*
 * Answers structured queries and filter scans over the head commit's nodes. run_query picks the
 * narrowest route it can: a single property index lookup for a label with an equality, a walk of
 * the label's own tree for a label alone, and a walk of the whole node tree when the label or the
 * index set is missing. Whichever route is taken, `where` is tested on the loaded node, since no
 * index covers it. scan_matching_ids goes through the whole node tree and collects ids only.
 */
#include "tavo/query/query.h"

#include "tavo/index/index_set.h"
#include "tavo/index/value_key.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"

namespace tavo {
namespace {

using NodeList = std::vector<std::shared_ptr<const Node>>;

Result<std::shared_ptr<const Node>> load_node(const Blockstore& store, const Cid& cid) {
  SharedBytes bytes = TAVO_TRY(store.get_required(cid));
  return std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes)));
}

// Walks the tree under `root` in key order, loading each node and appending
// those `keep` accepts, until `limit` results.
template <class Keep>
Result<NodeList> walk_nodes(const ReadonlyRepo& repo, const Cid& root, std::optional<size_t> limit,
                            ChunkCache* cache, Keep keep) {
  NodeList out;
  Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), root, cache));
  while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
    // The node is loaded before `keep` can judge it, so rejected nodes cost a block read too.
    std::shared_ptr<const Node> node = TAVO_TRY(load_node(*repo.blockstore(), entry->second));
    if (!keep(*node)) continue;
    out.push_back(std::move(node));
    // Counts accepted nodes, and only after adding one, so a limit of 0 would still return a node.
    // run_query answers that case before it calls this.
    if (limit && out.size() >= *limit) break;
  }
  return out;
}

// The result points into `map`, so it is valid only as long as the map lives and the element is
// not erased.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Goes from label to property to the root of that property's tree, then looks up the value's key.
// One key leads to one CID, so the list holds at most one node. A label or property without an
// index gives an empty list before value_key is called, so an error from value_key shows up only
// when an index exists.
Result<NodeList> property_path(const ReadonlyRepo& repo, const IndexSet& set,
                               const std::string& label,
                               const std::pair<std::string, Value>& where_eq, ChunkCache* cache) {
  const auto* props = find_in(set.nodes_by_prop, label);
  const Cid* root = props ? find_in(*props, where_eq.first) : nullptr;
  if (root == nullptr) return NodeList();
  ProllyKey key = TAVO_TRY(value_key(where_eq.second));
  std::optional<Cid> cid = TAVO_TRY(lookup(*repo.blockstore(), *root, key, cache));
  if (!cid) return NodeList();
  std::shared_ptr<const Node> node = TAVO_TRY(load_node(*repo.blockstore(), *cid));
  // A damaged or hand-made index may point at a node that no longer matches.
  if (node->ntype != label || !has_property_value(*node, where_eq)) return NodeList();
  return NodeList{std::move(node)};
}

}  // namespace

// Compares with Value's own ==, not with compare_values, so the filter's rules for integers
// against floats are not applied here.
bool has_property_value(const Node& node, const std::pair<std::string, Value>& where_eq) {
  auto it = node.props.find(where_eq.first);
  return it != node.props.end() && it->second == where_eq.second;
}

Result<NodeList> run_query(const ReadonlyRepo& repo, const StructuredQuery& q, ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  // No head commit is an error for queries, unlike in find_node, which returns nullptr for it.
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  std::optional<IndexSet> set = TAVO_TRY(load_index_set(*repo.blockstore(), *head));
  // Also on the property path: at most `limit` results means none for 0.
  if (q.limit && *q.limit == 0) return NodeList();

  auto meets_where = [&](const Node& node) { return !q.where || matches(node, *q.where); };
  // The indexes are reached through a label, so without one, or without an index set, the full
  // node tree is walked. That tree is not split by label, hence the label and equality tests on
  // each node.
  if (!q.label || !set) {
    return walk_nodes(repo, head->nodes, q.limit, cache, [&](const Node& node) {
      return (!q.label || node.ntype == *q.label) &&
             (!q.where_eq || has_property_value(node, *q.where_eq)) && meets_where(node);
    });
  }
  if (q.where_eq) {
    // The limit need not be passed on: the path returns at most one node, and a limit of 0 was
    // answered above. `where` is applied afterwards and may empty the list.
    NodeList found = TAVO_TRY(property_path(repo, *set, *q.label, *q.where_eq, cache));
    std::erase_if(found, [&](const auto& node) { return !meets_where(*node); });
    return found;
  }
  const Cid* root = find_in(set->nodes_by_label, *q.label);
  // A label absent from the index set means no results; there is no fallback to the full walk.
  if (root == nullptr) return NodeList();
  return walk_nodes(repo, *root, q.limit, cache, meets_where);
}

// Ids come out in the key order of the node tree. Each node is released after its test, so memory
// grows with the matches and not with the nodes read.
Result<std::vector<StableId>> scan_matching_ids(const ReadonlyRepo& repo, const Filter& filter,
                                                ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::unexpected(Error::not_initialized());
  std::vector<StableId> out;
  Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), head->nodes, cache));
  while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
    std::shared_ptr<const Node> node = TAVO_TRY(load_node(*repo.blockstore(), entry->second));
    if (matches(*node, filter)) out.push_back(node->id);
  }
  return out;
}

}  // namespace tavo
