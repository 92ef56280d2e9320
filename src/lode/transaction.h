// Read and write transactions and the tables opened in them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lode/error.h"
#include "lode/pending.h"
#include "lode/table_definition.h"
#include "lode/tree_read.h"
#include "lode/tree_write.h"
#include "lode/value.h"

namespace lode {

class Database;
struct ReadState;

enum class Durability {
  kImmediate,  // on stable storage when commit returns
  kNone,       // visible at once; made durable by a later durable commit or the close
};

// A table as a read transaction sees it. Holds the transaction's snapshot alive, so
// it stays usable after the ReadTransaction object itself is gone.
class ReadTable {
 public:
  Result<std::optional<Value>> get(Bytes key) const;
  // Copies the value under `key` into `out` when it is exactly out.size() bytes long;
  // false when the key is missing or the value has another length. A large value
  // goes from the file straight into `out`.
  Result<bool> get_into(Bytes key, std::span<uint8_t> out) const;
  // Visits entries in ascending key order; false when the visitor stopped early.
  // The spans are valid during the call only.
  Result<bool> for_each(const EntryVisitor& visit) const;
  // The number of entries. Counts the keys of journalled commits against the
  // tree, so it reads a page per such key.
  Result<uint64_t> len() const;

 private:
  friend class ReadTransaction;
  ReadTable(std::shared_ptr<ReadState> state, StoredTable stored, const Pending::Table* pending)
      : state_(std::move(state)), stored_(std::move(stored)), pending_(pending) {}
  Result<std::optional<Value>> tree_get(Bytes key) const;
  std::shared_ptr<ReadState> state_;
  StoredTable stored_;
  const Pending::Table* pending_;  // changes of journalled commits, or null
};

// Sees the state of the last commit before it began, whatever commits follow.
// Pages it can see are not reused until it and every table from it are gone
// (values own their bytes and pin nothing). Cheap to copy; copies share the snapshot.
class ReadTransaction {
 public:
  // A missing table fails with "Table '<name>' does not exist"; a table of other
  // types with the engine's type-mismatch text.
  Result<ReadTable> open_table(const TableDefinition& def) const;
  // Every table of the snapshot, in name order.
  Result<std::vector<TableDefinition>> list_tables() const;

 private:
  friend class Database;
  explicit ReadTransaction(std::shared_ptr<ReadState> state) : state_(std::move(state)) {}
  std::shared_ptr<ReadState> state_;
};

// What the tables of one write transaction share about its changes.
struct WriteBudget {
  // Bytes of keys and values the tables hold back from their trees.
  uint64_t held = 0;
  // Above this the tables put their changes into their trees.
  uint64_t limit = 0;
  // False once any change went into a tree: the commit cannot go to the journal.
  bool journal = true;
};

// A table inside a write transaction. Owned by the transaction: the pointer that
// open_table returns is valid until the transaction commits or is dropped.
//
// While a transaction's changes are few, a table holds them back from its tree:
// a durable commit of them can then go to the journal without a page changed.
class WriteTable {
 public:
  // Inserts or replaces; returns true when a value was replaced. Tables of unit
  // values take an empty value only. Keys and values are limited to 3 GiB.
  Result<bool> insert(Bytes key, Bytes value = {});
  // Returns true when the key was present; removing an absent key is no error.
  Result<bool> remove(Bytes key);
  // insert and remove without telling whether the key was there, which spares
  // the lookup while the table holds its changes back.
  Result<void> put(Bytes key, Bytes value = {});
  Result<void> erase(Bytes key);
  // put that keeps `value` (and so its owner) instead of a copy while the table
  // holds its changes back: its bytes must not change.
  Result<void> put(Bytes key, Value value);
  // Sees this transaction's own changes.
  Result<std::optional<Value>> get(Bytes key);
  Result<bool> for_each(const EntryVisitor& visit);
  Result<uint64_t> len();

 private:
  friend class WriteTransaction;
  WriteTable(std::string name, StoredTable stored, MutableTree tree, bool created,
             const Pending& pending, WriteBudget& budget)
      : name_(std::move(name)),
        stored_(std::move(stored)),
        tree_(std::move(tree)),
        created_(created),
        pending_(pending),
        pending_table_(pending.table(name_)),
        budget_(budget) {}
  Result<void> check_entry(Bytes key, Bytes value) const;
  Result<bool> contains(Bytes key);
  void hold(Bytes key, PendingValue value);
  // Moves the held changes to the end of `out`, in key order, so that a
  // journalled commit hands them on without copies; give_back_held undoes it.
  void take_held(std::vector<PendingChange>& out);
  void give_back_held(std::vector<PendingChange>&& changes);
  // Puts the journalled changes of this table and the ones held back into the tree.
  Result<void> spill();
  bool holding() const { return !spilled_ && budget_.journal; }
  bool changed() const { return created_ || tree_.modified() || !held_.empty(); }

  std::string name_;
  StoredTable stored_;
  MutableTree tree_;
  bool created_;
  const Pending& pending_;
  const Pending::Table* pending_table_;
  WriteBudget& budget_;
  // Changes held back from tree_ (null: removed); empty once spilled_.
  std::map<std::string, PendingValue, std::less<>> held_;
  bool spilled_ = false;
};

// The single writer. Changes are invisible to everyone else until commit; dropping
// the transaction without commit discards them. Move-only; may be used from any
// one thread at a time.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&&) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  // Opens the table, creating it (empty) when missing. Opening it again returns the
  // same table.
  Result<WriteTable*> open_table(const TableDefinition& def);
  // Every table, including ones created in this transaction, in name order.
  Result<std::vector<TableDefinition>> list_tables();
  // Publishes every change at once. After a failed commit the database refuses
  // further work until it is reopened. The transaction is finished either way.
  Result<void> commit(Durability durability = Durability::kImmediate);

 private:
  friend class Database;
  struct State;
  explicit WriteTransaction(std::unique_ptr<State> state);
  // Called by the database once this transaction holds the writer role.
  static WriteTransaction start(std::shared_ptr<Database> db, std::optional<TreeHeader> root,
                                std::shared_ptr<Pending> pending, uint64_t journal_limit);
  // Opens a table the directory holds, whatever its types.
  Result<WriteTable*> open_stored(const std::string& name);
  Result<WriteTable*> add_table(const std::string& name, StoredTable stored, bool created);
  std::unique_ptr<State> state_;
};

}  // namespace lode
