// In-memory stores behind Repo.init_memory(): one table or set, one mutex each.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "tavo/store/blockstore.h"

namespace tavo {

class MemoryBlockstore final : public Blockstore {
 public:
  std::string debug_string() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<SharedBytes> get(const Cid& cid) const override;
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override;
  Result<void> delete_block(const Cid& cid) override;
  bool holds_blocks() const override { return true; }

 private:
  // The table is probed linearly over slots of (hash, entry index): a lookup
  // reads adjacent slots, mostly one, and an entry only on a matching hash,
  // and growing moves only the slots. Entries live in a deque, so growing
  // never moves them.
  //
  // In a large store a put misses the cache on its slot. So a put only
  // stores its entry, queues it and prefetches the slot; the slot is taken a
  // few puts later (when the queue is full, or before a delete), by which
  // time the miss has been served while the caller hashed its next blocks.
  // Lookups see queued entries first.
  struct Entry {
    Cid cid;
    SharedBytes bytes;
  };
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;  // the low bits of the CID's hash
    uint32_t entry = kFree;
  };
  static constexpr size_t kQueued = 4;
  // The slot holding `cid`, or else the free slot that ends its probe.
  size_t find_slot(const Cid& cid, uint32_t hash) const;
  // The queued entry of `cid`, or kFree.
  uint32_t find_queued(const Cid& cid, uint32_t hash) const;
  // The entry of `cid`, queued or in the table, or kFree.
  uint32_t find_entry(const Cid& cid) const;
  // Puts the oldest queued entry into the table (or its bytes into the
  // entry already there); returns the older bytes it replaced, if any, for
  // release after the lock.
  SharedBytes settle_oldest();
  void grow();

  mutable std::mutex mu_;
  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  std::deque<Entry> entries_;
  std::vector<uint32_t> free_entries_;  // emptied by deletes
  size_t count_ = 0;                    // entries in the table
  std::array<Slot, kQueued> queued_{};  // oldest first
  size_t n_queued_ = 0;
};

class MemoryOpHeadsStore final : public OpHeadsStore {
 public:
  std::string debug_string() const override;
  Result<std::vector<Cid>> heads() const override;
  Result<void> update(const Cid& new_head, std::span<const Cid> old_heads) override;

 private:
  mutable std::mutex mu_;
  // Being a set, it keeps a head inserted twice once.
  std::unordered_set<Cid, CidHash> heads_;
};

}  // namespace tavo
