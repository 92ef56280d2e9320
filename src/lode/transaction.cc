/*
 * Implements snapshot reads and the single writer on top of the tree code. A reader finds a
 * table's definition in its snapshot's directory tree, then searches that table's own tree. A
 * writer keeps its open tables in memory, with their trees and the directory sharing one scratch
 * area. Commit finishes the changed table trees, records their new roots in the directory,
 * finishes the directory and hands its root to the database.
 */
#include "lode/transaction.h"

#include "lode/database.h"

namespace lode {

namespace {

// Lists from the writer's directory when `tree` is given, else from a snapshot root; with neither,
// the list is empty.
Result<std::vector<TableDefinition>> list_directory(MutableTree* tree, Pager& pager,
                                                    const std::optional<TreeHeader>& root) {
  std::vector<TableDefinition> out;
  std::optional<Error> bad;
  EntryVisitor visit = [&](Bytes name, Bytes def) {
    auto t = decode_stored_table(def);
    if (!t) {
      // The visitor can only return a bool, so a decoding error is parked here and the walk
      // stopped; it is reported once the walk has returned.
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
  // No directory root means the snapshot holds no tables at all.
  if (!state_->user_root) return fail(Error::table_does_not_exist(def.name));
  auto entry = LODE_TRY(tree_get(pager, state_->user_root->root, as_bytes(def.name), Widths{}));
  if (!entry) return fail(Error::table_does_not_exist(def.name));
  StoredTable stored = LODE_TRY(decode_stored_table(entry->bytes()));
  LODE_TRY(check_definition(stored, def));
  return ReadTable(state_, std::move(stored));
}

Result<std::vector<TableDefinition>> ReadTransaction::list_tables() const {
  return list_directory(nullptr, *state_->db->pager_, state_->user_root);
}

Result<std::optional<Value>> ReadTable::get(Bytes key) const {
  if (!stored_.root) return std::nullopt;
  return tree_get(*state_->db->pager_, stored_.root->root, key, stored_.widths);
}

Result<bool> ReadTable::get_into(Bytes key, std::span<uint8_t> out) const {
  if (!stored_.root) return false;
  return tree_get_into(*state_->db->pager_, stored_.root->root, key, stored_.widths, out);
}

Result<bool> ReadTable::for_each(const EntryVisitor& visit) const {
  // A table without a root is empty, and true says that the visitor did not stop the walk.
  if (!stored_.root) return true;
  return tree_for_each(*state_->db->pager_, stored_.root->root, stored_.widths, visit);
}

// ---- Write side ----

struct WriteTransaction::State {
  // `directory` is built from `db` and `scratch`, so both must stay declared before it.
  // Destruction runs in reverse, so the tables go before the scratch area and database they refer
  // to.
  State(std::shared_ptr<Database> database, std::optional<TreeHeader> root)
      : db(std::move(database)), base_root(root), directory(*db->pager_, scratch, Widths{}, root) {}

  std::shared_ptr<Database> db;
  std::optional<TreeHeader> base_root;
  WriteScratch scratch;
  MutableTree directory;
  std::map<std::string, std::unique_ptr<WriteTable>> tables;
  bool finished = false;
};

WriteTransaction::WriteTransaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteTransaction::WriteTransaction(WriteTransaction&&) noexcept = default;

WriteTransaction::~WriteTransaction() {
  // A moved-from transaction has no state, and `commit` gives up the writer role itself; in both
  // cases ending the write here would be wrong.
  if (state_ && !state_->finished) state_->db->end_write();
}

WriteTransaction WriteTransaction::start(std::shared_ptr<Database> db,
                                         std::optional<TreeHeader> root) {
  return WriteTransaction(std::make_unique<State>(std::move(db), root));
}

Result<WriteTable*> WriteTransaction::open_table(const TableDefinition& def) {
  LODE_CHECK(!state_->finished);
  auto it = state_->tables.find(def.name);
  if (it != state_->tables.end()) {
    // An open table is checked against its definition in memory, as one created in this
    // transaction is not in the directory until commit.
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
  MutableTree tree(*state_->db->pager_, state_->scratch, stored.widths, stored.root);
  std::unique_ptr<WriteTable> table(
      new WriteTable(def.name, std::move(stored), std::move(tree), created));
  WriteTable* raw = table.get();
  // The map owns tables through pointers, so `raw` stays valid as further tables are added.
  state_->tables.emplace(def.name, std::move(table));
  return raw;
}

Result<std::vector<TableDefinition>> WriteTransaction::list_tables() {
  LODE_CHECK(!state_->finished);
  auto out = LODE_TRY(list_directory(&state_->directory, *state_->db->pager_, std::nullopt));
  for (const auto& [name, table] : state_->tables) {
    // Only created tables are added, since the others were already listed from the directory. They
    // land at the end, hence the sort.
    if (table->created_) out.push_back(TableDefinition{name, value_type_of(table->stored_)});
  }
  std::sort(out.begin(), out.end(), [](const TableDefinition& a, const TableDefinition& b) {
    return compare_keys(as_bytes(a.name), as_bytes(b.name)) < 0;
  });
  return out;
}

Result<void> WriteTransaction::commit(Durability durability) {
  LODE_CHECK(!state_->finished);
  // Set before anything can fail, so the destructor does not end the write a second time after
  // `release` has done so.
  state_->finished = true;
  Database& db = *state_->db;
  // Ends the write on every return path below, including after `finish_commit` has run.
  struct Release {
    Database& db;
    ~Release() { db.end_write(); }
  } release{db};
  LODE_TRY(db.check_usable());
  db.release_freed();
  PageWriter& writer = db.page_writer();
  bool changed = false;
  // The lambda confines the early returns of `LODE_TRY`: an error ends up in `root`, so the
  // database can be poisoned before `commit` returns it.
  auto root = [&]() -> Result<std::optional<TreeHeader>> {
    for (auto& [name, table] : state_->tables) {
      // A created table is recorded even if nothing was inserted; one that was merely opened and
      // read is skipped.
      if (!table->created_ && !table->tree_.modified()) continue;
      // The table's tree must be finished before the directory insert, because the directory entry
      // stores its final root and length.
      table->stored_.root = LODE_TRY(table->tree_.finish(writer));
      table->stored_.length = table->tree_.length();
      LODE_TRY(state_->directory.insert(as_bytes(name), encode_stored_table(table->stored_)));
      changed = true;
    }
    // Without changes the directory is not rewritten, and the root this transaction started from
    // is passed on.
    if (!changed) return state_->base_root;
    return state_->directory.finish(writer);
  }();
  if (!root) {
    db.poison();
    return fail(root.error());
  }
  return db.finish_commit(changed, *root, state_->scratch.replaced, durability);
}

Result<bool> WriteTable::insert(Bytes key, Bytes value) {
  // Both lengths are tested separately, and the error carries the first one over the limit.
  for (uint64_t len : {uint64_t{key.size()}, uint64_t{value.size()}}) {
    if (len > kMaxKeyValueLength) return fail(Error::value_too_large(len));
  }
  // A single entry must fit the largest page a region holds (only small test
  // geometries have regions below 4 GiB).
  if (leaf_size(1, key.size(), value.size(), stored_.widths) > tree_.max_page_bytes()) {
    return fail(Error::value_too_large(std::max(key.size(), value.size())));
  }
  // Applies to fixed widths only: a unit table has width 0, so a 1-byte value is refused, while an
  // unset width accepts other lengths.
  if (stored_.widths.value && value.size() != *stored_.widths.value) {
    return fail(
        Error(ErrorKind::kTableTypeMismatch, name_ + " is of type " + table_type_text(stored_)));
  }
  return tree_.insert(key, value);
}

Result<bool> WriteTable::remove(Bytes key) {
  return tree_.remove(key);
}

Result<std::optional<Value>> WriteTable::get(Bytes key) {
  return tree_.get(key);
}

Result<bool> WriteTable::for_each(const EntryVisitor& visit) {
  return tree_.for_each(visit);
}

}  // namespace lode
