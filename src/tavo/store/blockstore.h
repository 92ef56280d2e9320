// Where every block of a repository lives: immutable bytes under their CIDs.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"
#include "tavo/base/object_codec.h"

namespace tavo {

class BlockWalk;

// Shared by reference count (always held in a std::shared_ptr) and callable
// from any thread at the same time; implementations synchronise internally.
class Blockstore : public std::enable_shared_from_this<Blockstore> {
 public:
  Blockstore() = default;
  virtual ~Blockstore() = default;
  Blockstore(const Blockstore&) = delete;
  Blockstore& operator=(const Blockstore&) = delete;

  // Diagnostic text, e.g. "MemoryBlockstore { n_blocks: 3 }".
  virtual std::string debug_string() const = 0;
  // True when a block is stored under exactly this CID.
  virtual Result<bool> has(const Cid& cid) const = 0;
  // The stored bytes, or nullptr when nothing is stored under the CID
  // (absence is not an error). The bytes stay valid as long as the handle.
  virtual Result<SharedBytes> get(const Cid& cid) const = 0;
  // Stores the bytes under the CID without looking at them, replacing any
  // existing entry.
  virtual Result<void> put_unverified(const Cid& cid, Bytes bytes) = 0;
  // Removes the entry; removing an absent CID succeeds.
  virtual Result<void> delete_block(const Cid& cid) = 0;

  // Verifies the bytes against the claimed CID (SHA2-256 or BLAKE3; other
  // hash functions are stored unverified), then stores them. A mismatch is
  // "cid mismatch: claimed .., computed .." and stores nothing.
  Result<void> put(const Cid& claimed, Bytes bytes);
  // Like get, but absence is the error "not found: <cid>".
  Result<SharedBytes> get_required(const Cid& cid) const;
  // The blocks under `cids`, in order, each nullptr when absent. A store that
  // can read them together (one request over a network, one read transaction
  // of a file) does; this one calls get for each.
  virtual Result<std::vector<SharedBytes>> get_many(std::span<const Cid> cids) const;
  // Whether get hands out the stored bytes themselves, held in memory for as
  // long as the store: keeping them then costs no memory of the caller's.
  virtual bool holds_blocks() const { return false; }
  // Every block reachable from `root` through links, each once, depth-first
  // pre-order. Reads lazily, one block per step.
  BlockWalk walk(const Cid& root) const;
  // The same from several roots, each block once across all of them.
  BlockWalk walk(std::span<const Cid> roots) const;
};

// Puts a block just encoded here (its address is known good, so unverified)
// and returns its CID; an encoding error is passed on.
Result<Cid> put_block(Blockstore& store, Result<Block> block);

// The reachable-block walk. Used by one thread at a time.
class BlockWalk {
 public:
  struct Item {
    Cid cid;
    SharedBytes bytes;
  };
  BlockWalk(std::shared_ptr<const Blockstore> store, const Cid& root);
  // Roots in the order given, repeated ones once.
  BlockWalk(std::shared_ptr<const Blockstore> store, std::span<const Cid> roots);

  // The next block, an error (after which the walk ends), or nullopt at the end.
  std::optional<Result<Item>> next();

 private:
  std::shared_ptr<const Blockstore> store_;
  std::vector<Cid> stack_;
  std::unordered_set<Cid, CidHash> visited_;
  bool finished_ = false;
};

// A block store whose storage can be rewritten densely, giving unused space
// back (a repository file). Stores without such storage do not implement it.
class CompactableStore {
 public:
  CompactableStore() = default;
  virtual ~CompactableStore() = default;
  CompactableStore(const CompactableStore&) = delete;
  CompactableStore& operator=(const CompactableStore&) = delete;

  // Changes no block; blocks can be read and written meanwhile.
  virtual Result<void> compact() = 0;
};

// A block store whose storage can check itself below the blocks (the page
// checksums of a repository file). Stores without such checks do not
// implement it.
class CheckableStore {
 public:
  CheckableStore() = default;
  virtual ~CheckableStore() = default;
  CheckableStore(const CheckableStore&) = delete;
  CheckableStore& operator=(const CheckableStore&) = delete;

  // Reads the whole storage; fails with the first damage found.
  virtual Result<void> check_storage() = 0;
};

// The set of current head operation ids. Shared and thread-safe like Blockstore.
class OpHeadsStore {
 public:
  OpHeadsStore() = default;
  virtual ~OpHeadsStore() = default;
  OpHeadsStore(const OpHeadsStore&) = delete;
  OpHeadsStore& operator=(const OpHeadsStore&) = delete;

  // Diagnostic text, e.g. "MemoryOpHeadsStore { n_heads: 1 }".
  virtual std::string debug_string() const = 0;
  // All heads, each once, ascending in CID order; empty when there are none.
  virtual Result<std::vector<Cid>> heads() const = 0;
  // Adds `new_head`, then removes each of `old_heads` that is present, as one
  // indivisible change (readers see the set before or after, never between).
  virtual Result<void> update(const Cid& new_head, std::span<const Cid> old_heads) = 0;
};

}  // namespace tavo
