// Changes of commits that went to the journal and not yet into the trees.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lode/bytes.h"
#include "lode/value.h"

namespace lode {

// A change of one key: the new value, or nullopt when the key was removed.
using PendingValue = std::optional<Value>;

// A change of one key as a commit leaves it.
struct PendingChange {
  std::string key;
  PendingValue value;
};

// The changes of one commit, by table name; each table's keys ascend.
using PendingChanges = std::map<std::string, std::vector<PendingChange>, std::less<>>;

// Versioned changes over the trees of one commit: a reader of transaction T sees,
// for each key, the newest change made by a commit at or before T, and the trees
// for keys without one. The writer adds a commit's changes while readers look
// things up, so every access takes the lock; a newer Pending replaces this one
// once its changes are in the trees, and readers that still hold it keep seeing
// what they saw.
class Pending {
 public:
  struct Table;

  // The table's changes, or null when it has none (yet: a later commit may add a
  // table, whose changes no reader holding the pointer can see anyway).
  const Table* table(std::string_view name) const;
  // The newest change of `key` made at or before `transaction`, nullopt when there
  // is none.
  std::optional<PendingValue> find(const Table* table, Bytes key, uint64_t transaction) const;
  // The keys with changes at or before `transaction`, ascending, each with its
  // newest one.
  std::vector<PendingChange> changes(const Table* table, uint64_t transaction) const;

  // Adds the changes of commit `transaction`, newer than every commit added before;
  // takes their keys and values.
  void add(uint64_t transaction, PendingChanges&& changes);
  bool empty() const;
  // Bytes of keys and values held.
  size_t bytes() const;
  // Table names with changes, ascending.
  std::vector<std::string> table_names() const;

 private:
  struct Version {
    uint64_t transaction;
    PendingValue value;
  };
  // A key's versions, oldest first. Most keys get one (blocks are written once),
  // which then costs no allocation of its own.
  struct Versions {
    Version first;
    std::vector<Version> later;
  };
  static const PendingValue* newest(const Versions& versions, uint64_t transaction);

  mutable std::shared_mutex mu_;
  std::map<std::string, Table, std::less<>> tables_;
  size_t bytes_ = 0;
};

struct Pending::Table {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  // Hashed: a commit adds a handful of keys to thousands, at random places.
  std::unordered_map<std::string, Pending::Versions, Hash, std::equal_to<>> keys;
};

}  // namespace lode
