/*
 * Reads merge two sources: the stored tree of a table and the journalled changes it does not hold
 * yet, where a change wins over the stored entry. Writes start out held back in each table, under
 * a byte budget that the tables of one transaction share. While the budget lasts, a durable commit
 * hands the held changes to the journal. Otherwise the tables spill, journalled changes first and
 * their own after them, and the commit writes the table trees and then the directory that records
 * their roots. The writer role is given up once, by commit or by the destructor.
 */
#include "lode/transaction.h"

#include <cstring>

#include "lode/database.h"

namespace lode {

namespace {

Result<std::vector<TableDefinition>> list_directory(MutableTree* tree, Pager& pager,
                                                    const std::optional<TreeHeader>& root) {
  std::vector<TableDefinition> out;
  // The visitor can only answer with a bool, so a record that fails to decode is kept here and
  // stops the walk. The walk itself then ends without an error, and the check of `bad` below turns
  // it into one.
  std::optional<Error> bad;
  EntryVisitor visit = [&](Bytes name, Bytes def) {
    auto t = decode_stored_table(def);
    if (!t) {
      bad = t.error();
      return false;
    }
    out.push_back(TableDefinition{to_string(name), value_type_of(*t)});
    return true;
  };
  if (tree) {
    LODE_TRY(tree->for_each(visit));
  } else if (root) {
    LODE_TRY(tree_for_each(pager, root->root, Widths{}, visit));
  }
  if (bad) return fail(std::move(*bad));
  return out;
}

}  // namespace

// ---- Read side ----

Result<ReadTable> ReadTransaction::open_table(const TableDefinition& def) const {
  Pager& pager = *state_->db->pager_;
  if (!state_->user_root) return fail(Error::table_does_not_exist(def.name));
  // Only the directory tree is asked, not the journalled changes: a transaction that creates a
  // table never goes to the journal.
  auto entry = LODE_TRY(tree_get(pager, state_->user_root->root, as_bytes(def.name), Widths{}));
  if (!entry) return fail(Error::table_does_not_exist(def.name));
  StoredTable stored = LODE_TRY(decode_stored_table(entry->bytes()));
  LODE_TRY(check_definition(stored, def));
  return ReadTable(state_, std::move(stored), state_->pending->table(def.name));
}

Result<std::vector<TableDefinition>> ReadTransaction::list_tables() const {
  return list_directory(nullptr, *state_->db->pager_, state_->user_root);
}

Result<std::optional<Value>> ReadTable::tree_get(Bytes key) const {
  if (!stored_.root) return std::nullopt;
  return lode::tree_get(*state_->db->pager_, stored_.root->root, key, stored_.widths);
}

Result<std::optional<Value>> ReadTable::get(Bytes key) const {
  // Two levels of optional: an empty `p` means no journalled change of this key, so the tree
  // decides. A `p` that holds null means the key was removed, and that is the answer, whatever the
  // tree still stores.
  if (auto p = state_->pending->find(pending_, key, state_->transaction_id)) {
    return *p;
  }
  return tree_get(key);
}

Result<bool> ReadTable::get_into(Bytes key, std::span<uint8_t> out) const {
  if (auto p = state_->pending->find(pending_, key, state_->transaction_id)) {
    if (!*p || (*p)->size() != out.size()) return false;
    std::memcpy(out.data(), (*p)->bytes().data(), out.size());
    return true;
  }
  if (!stored_.root) return false;
  return tree_get_into(*state_->db->pager_, stored_.root->root, key, stored_.widths, out);
}

// Merges two ascending sequences, so the changes have to come in key order with each key once.
// With a, c, d stored and the changes b = 1, c removed, e = 2, the visitor gets a, b, d, e: b goes
// out before c, the removal swallows c, and e is left for the call after the walk.
Result<bool> ReadTable::for_each(const EntryVisitor& visit) const {
  std::vector<PendingChange> changes = state_->pending->changes(pending_, state_->transaction_id);
  size_t next = 0;
  // Visits the journalled changes below `key` (all that are left when null),
  // skipping removals; false when the visitor stopped.
  auto changes_below = [&](const Bytes* key) {
    for (; next < changes.size(); ++next) {
      const PendingChange& c = changes[next];
      if (key && compare_keys(as_bytes(c.key), *key) >= 0) return true;
      if (c.value && !visit(as_bytes(c.key), c.value->bytes())) return false;
    }
    return true;
  };
  if (stored_.root) {
    bool completed = LODE_TRY(lode::tree_for_each(
        *state_->db->pager_, stored_.root->root, stored_.widths, [&](Bytes key, Bytes value) {
          if (!changes_below(&key)) return false;
          if (next < changes.size() && compare_keys(as_bytes(changes[next].key), key) == 0) {
            // The change replaces or removes the stored entry.
            const PendingChange& c = changes[next++];
            return !c.value || visit(key, c.value->bytes());
          }
          return visit(key, value);
        }));
    // A stopped visitor must not be called again for the changes beyond the last stored key.
    if (!completed) return false;
  }
  return changes_below(nullptr);
}

// Starts at the stored count and corrects it per changed key. From 10 stored entries, a new key
// gives 11, a replaced one leaves 11 (minus one, plus one), and removing a stored one gives 10.
// Removing a key that is not stored changes nothing.
Result<uint64_t> ReadTable::len() const {
  uint64_t n = stored_.length;
  for (const PendingChange& c : state_->pending->changes(pending_, state_->transaction_id)) {
    bool stored = LODE_TRY(tree_get(as_bytes(c.key))).has_value();
    n = n - (stored ? 1 : 0) + (c.value ? 1 : 0);
  }
  return n;
}

// ---- Write side ----

struct WriteTransaction::State {
  State(std::shared_ptr<Database> database, std::optional<TreeHeader> root,
        std::shared_ptr<Pending> changes, uint64_t journal_limit)
      : db(std::move(database)),
        base_root(root),
        pending(std::move(changes)),
        directory(*db->pager_, scratch, Widths{}, root) {
    // A limit of 0 turns holding back off from the start, so changes go straight into the trees.
    budget.limit = journal_limit;
    budget.journal = journal_limit > 0;
  }

  // Member order matters: `directory` is built from `db` and `scratch`, which must come before it,
  // and `tables` follows everything its tables refer to, so that they are destroyed first.
  std::shared_ptr<Database> db;
  std::optional<TreeHeader> base_root;
  std::shared_ptr<Pending> pending;  // the journalled commits' changes this one builds on
  WriteScratch scratch;
  MutableTree directory;
  WriteBudget budget;
  std::map<std::string, std::unique_ptr<WriteTable>> tables;
  bool finished = false;
};

WriteTransaction::WriteTransaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;

WriteTransaction::~WriteTransaction() {
  // `state_` is null in a moved-from transaction, and a commit, even a failed one, has given up
  // the writer role already.
  if (state_ && !state_->finished) state_->db->end_write();
}

WriteTransaction WriteTransaction::start(std::shared_ptr<Database> db,
                                         std::optional<TreeHeader> root,
                                         std::shared_ptr<Pending> pending, uint64_t journal_limit) {
  return WriteTransaction(
      std::make_unique<State>(std::move(db), root, std::move(pending), journal_limit));
}

Result<WriteTable*> WriteTransaction::add_table(const std::string& name, StoredTable stored,
                                                bool created) {
  // The journal records changes of existing tables only.
  if (created) state_->budget.journal = false;
  MutableTree tree(*state_->db->pager_, state_->scratch, stored.widths, stored.root);
  // Plain new, because make_unique cannot reach the private constructor. The map holds pointers,
  // so the one returned stays good as more tables are added.
  std::unique_ptr<WriteTable> table(new WriteTable(name, std::move(stored), std::move(tree),
                                                   created, *state_->pending, state_->budget));
  WriteTable* raw = table.get();
  state_->tables.emplace(name, std::move(table));
  return raw;
}

Result<WriteTable*> WriteTransaction::open_table(const TableDefinition& def) {
  LODE_CHECK(!state_->finished);
  auto it = state_->tables.find(def.name);
  if (it != state_->tables.end()) {
    LODE_TRY(check_definition(it->second->stored_, def));
    return it->second.get();
  }
  StoredTable stored;
  bool created = false;
  // Scoped so that g++ 12 at -O3 sees no maybe-uninitialized use of `entry`.
  {
    auto entry = LODE_TRY(state_->directory.get(as_bytes(def.name)));
    if (entry) {
      stored = LODE_TRY(decode_stored_table(entry->bytes()));
      LODE_TRY(check_definition(stored, def));
    } else {
      stored = new_stored_table(def.value_type);
      created = true;
    }
  }
  return add_table(def.name, std::move(stored), created);
}

Result<WriteTable*> WriteTransaction::open_stored(const std::string& name) {
  auto it = state_->tables.find(name);
  if (it != state_->tables.end()) return it->second.get();
  auto entry = LODE_TRY(state_->directory.get(as_bytes(name)));
  if (!entry) return fail(Error::corrupted("journalled changes of a missing table '" + name + "'"));
  return add_table(name, LODE_TRY(decode_stored_table(entry->bytes())), false);
}

Result<std::vector<TableDefinition>> WriteTransaction::list_tables() {
  LODE_CHECK(!state_->finished);
  auto out = LODE_TRY(list_directory(&state_->directory, *state_->db->pager_, std::nullopt));
  for (const auto& [name, table] : state_->tables) {
    // The directory gets new tables at commit only, so they are added from `tables` here, and
    // appending them calls for the sort.
    if (table->created_) out.push_back(TableDefinition{name, value_type_of(table->stored_)});
  }
  std::sort(out.begin(), out.end(), [](const TableDefinition& a, const TableDefinition& b) {
    return compare_keys(as_bytes(a.name), as_bytes(b.name)) < 0;
  });
  return out;
}

Result<void> WriteTransaction::commit(Durability durability) {
  LODE_CHECK(!state_->finished);
  // Set before anything can fail: from here on `release` gives up the writer role on each way out,
  // and the destructor must not do it a second time.
  state_->finished = true;
  Database& db = *state_->db;
  struct Release {
    Database& db;
    ~Release() { db.end_write(); }
  } release{db};
  LODE_TRY(db.check_usable());
  db.release_freed();
  bool changed = false;
  for (const auto& [name, table] : state_->tables) changed = changed || table->changed();
  if (!changed) {
    return db.finish_commit(false, state_->base_root, {}, durability, state_->pending);
  }
  // The journal flag still being set means that no table was created and none spilled, so every
  // change sits in some held_ map and no tree has been touched.
  if (durability == Durability::kImmediate && state_->budget.journal) {
    PendingChanges changes;
    for (const auto& [name, table] : state_->tables) {
      if (!table->held_.empty()) table->take_held(changes[name]);
    }
    bool logged = LODE_TRY(db.log_commit(std::move(changes)));
    if (logged) return {};
    // The journal had no room: the changes go into the trees after all.
    for (auto& [name, list] : changes) state_->tables.at(name)->give_back_held(std::move(list));
  }
  // Everything goes into the trees, the journalled commits' changes first.
  PageWriter& writer = db.page_writer();
  // LODE_TRY returns from this lambda, not from commit, so that whichever step fails, the database
  // is poisoned in one place below.
  auto root = [&]() -> Result<std::optional<TreeHeader>> {
    // Brings in tables this transaction never opened as well: the commit ends with an empty set of
    // pending changes, so journalled changes left out of the trees now would be lost.
    for (const std::string& name : state_->pending->table_names()) LODE_TRY(open_stored(name));
    for (auto& [name, table] : state_->tables) {
      LODE_TRY(table->spill());
      if (!table->changed()) continue;
      // The directory record holds the tree's root, so each tree is finished before its record is
      // written, and the directory after all of them.
      table->stored_.root = LODE_TRY(table->tree_.finish(writer));
      table->stored_.length = table->tree_.length();
      LODE_TRY(state_->directory.insert(as_bytes(name), encode_stored_table(table->stored_)));
    }
    return state_->directory.finish(writer);
  }();
  if (!root) {
    db.poison();
    return fail(root.error());
  }
  // The trees now hold the journalled changes. A new empty set takes over, and the old one is not
  // cleared because read transactions may still share it.
  auto pending = state_->pending->empty() ? state_->pending : std::make_shared<Pending>();
  return db.finish_commit(true, *root, state_->scratch.replaced, durability, std::move(pending));
}

// ---- Tables of a write transaction ----

Result<void> WriteTable::check_entry(Bytes key, Bytes value) const {
  for (uint64_t len : {uint64_t{key.size()}, uint64_t{value.size()}}) {
    if (len > kMaxKeyValueLength) return fail(Error::value_too_large(len));
  }
  // A single entry must fit the largest page a region holds (only small test
  // geometries have regions below 4 GiB).
  if (leaf_size(1, key.size(), value.size(), stored_.widths) > tree_.max_page_bytes()) {
    return fail(Error::value_too_large(std::max(key.size(), value.size())));
  }
  // Fixed width 0 is the unit case, where only an empty value passes.
  if (stored_.widths.value && value.size() != *stored_.widths.value) {
    return fail(
        Error(ErrorKind::kTableTypeMismatch, name_ + " is of type " + table_type_text(stored_)));
  }
  return {};
}

// The total grows with each write, so replacing a held key counts both versions: with a limit of
// 100, writing a 10-byte key twice with 45-byte values gives 55, then 110, and turns the journal
// off. The entry that crosses the limit is still stored here and moves to the tree at the next
// spill.
void WriteTable::hold(Bytes key, PendingValue value) {
  budget_.held += key.size() + (value ? value->size() : 0);
  // Too much for the journal: the commit goes into the trees.
  if (budget_.held > budget_.limit) budget_.journal = false;
  held_.insert_or_assign(to_string(key), std::move(value));
}

void WriteTable::take_held(std::vector<PendingChange>& out) {
  out.reserve(out.size() + held_.size());
  while (!held_.empty()) {
    auto node = held_.extract(held_.begin());
    out.push_back({std::move(node.key()), std::move(node.mapped())});
  }
}

void WriteTable::give_back_held(std::vector<PendingChange>&& changes) {
  for (PendingChange& c : changes) held_.emplace(std::move(c.key), std::move(c.value));
}

Result<void> WriteTable::spill() {
  // A second run would write the older journalled values over what this transaction has since put
  // into the tree.
  if (spilled_) return {};
  spilled_ = true;
  // Ends holding for the other tables too: each spills at its own next use or at commit.
  budget_.journal = false;
  // UINT64_MAX takes in the changes of every journalled commit. They go in before held_, so that
  // this transaction's change wins where both have the key.
  for (const PendingChange& c : pending_.changes(pending_table_, UINT64_MAX)) {
    LODE_TRY(tree_.apply(as_bytes(c.key), c.value));
  }
  for (const auto& [key, value] : held_) LODE_TRY(tree_.apply(as_bytes(key), value));
  held_.clear();
  return {};
}

Result<bool> WriteTable::contains(Bytes key) {
  return LODE_TRY(get(key)).has_value();
}

Result<void> WriteTable::put(Bytes key, Bytes value) {
  LODE_TRY(check_entry(key, value));
  if (holding()) {
    hold(key, copy_of(value));
    return {};
  }
  LODE_TRY(spill());
  LODE_TRY(tree_.insert(key, value));
  return {};
}

Result<void> WriteTable::put(Bytes key, Value value) {
  LODE_TRY(check_entry(key, value.bytes()));
  if (holding()) {
    hold(key, std::move(value));
    return {};
  }
  LODE_TRY(spill());
  LODE_TRY(tree_.insert(key, value));
  return {};
}

Result<void> WriteTable::erase(Bytes key) {
  if (holding()) {
    // Nothing is looked up, so a removal is recorded even for an absent key, and the table then
    // counts as changed.
    hold(key, std::nullopt);
    return {};
  }
  LODE_TRY(spill());
  LODE_TRY(tree_.remove(key));
  return {};
}

Result<bool> WriteTable::insert(Bytes key, Bytes value) {
  LODE_TRY(check_entry(key, value));
  if (holding()) {
    // Asked before hold, after which the lookup would find the new value.
    bool present = LODE_TRY(contains(key));
    hold(key, copy_of(value));
    return present;
  }
  LODE_TRY(spill());
  return tree_.insert(key, value);
}

Result<bool> WriteTable::remove(Bytes key) {
  if (holding()) {
    bool present = LODE_TRY(contains(key));
    if (present) hold(key, std::nullopt);
    return present;
  }
  LODE_TRY(spill());
  return tree_.remove(key);
}

Result<std::optional<Value>> WriteTable::get(Bytes key) {
  // Newest first: this transaction's change, then the journalled ones, then the tree. A held null
  // ends the search too, since the key is removed whatever the older layers say.
  if (holding()) {
    std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    if (auto it = held_.find(k); it != held_.end()) {
      return it->second;
    }
    if (auto p = pending_.find(pending_table_, key, UINT64_MAX)) return *p;
    return tree_.get(key);
  }
  LODE_TRY(spill());
  return tree_.get(key);
}

Result<bool> WriteTable::for_each(const EntryVisitor& visit) {
  // After the spill the tree holds all changes and no merge is needed. The price is that even a
  // mere walk or count keeps this transaction's commit out of the journal.
  LODE_TRY(spill());
  return tree_.for_each(visit);
}

Result<uint64_t> WriteTable::len() {
  LODE_TRY(spill());
  return tree_.length();
}

}  // namespace lode
