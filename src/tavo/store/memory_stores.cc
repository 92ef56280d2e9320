/*
 * Keeps blocks and operation heads in process memory, with each store's methods taking its own
 * mutex. A put appends its block to a short queue, and a later put or a delete settles the oldest
 * queued blocks into a linearly probed hash table. Lookups therefore check the queue before the
 * table, so a newer queued value hides an older settled one. Bytes that get replaced or deleted
 * are carried out of the locked region, so their release doesn't lengthen it.
 */
#include "tavo/store/memory_stores.h"

#include <algorithm>
#include <utility>

#include "tavo/base/strings.h"

namespace tavo {

std::string MemoryBlockstore::debug_string() const {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = count_;
    // A queued block may be one the table holds already.
    for (size_t q = 0; q < n_queued_; ++q) {
      // No CID is queued twice, because a put overwrites a queued match in place, so each block
      // counts at most once.
      const Entry& e = entries_[queued_[q].entry];
      if (slots_[find_slot(e.cid, queued_[q].hash)].entry == kFree) ++n;
    }
  }
  return cat("MemoryBlockstore { n_blocks: ", n, " }");
}

namespace {

uint32_t slot_hash(const Cid& cid) {
  return static_cast<uint32_t>(CidHash{}(cid));
}

}  // namespace

// Ends only because settle_oldest keeps at least a quarter of the slots free. The mask needs a
// power-of-two size, which doubling from 1024 preserves.
size_t MemoryBlockstore::find_slot(const Cid& cid, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == kFree || (s.hash == hash && entries_[s.entry].cid == cid)) return i;
  }
}

uint32_t MemoryBlockstore::find_queued(const Cid& cid, uint32_t hash) const {
  for (size_t q = 0; q < n_queued_; ++q) {
    if (queued_[q].hash == hash && entries_[queued_[q].entry].cid == cid) return queued_[q].entry;
  }
  return kFree;
}

uint32_t MemoryBlockstore::find_entry(const Cid& cid) const {
  const uint32_t hash = slot_hash(cid);
  if (uint32_t e = find_queued(cid, hash); e != kFree) return e;
  return slots_[find_slot(cid, hash)].entry;
}

void MemoryBlockstore::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  // The stored hash is enough to place a slot again, so no entry is read. The old table holds no
  // duplicates, so the first free slot will do.
  for (const Slot& s : old) {
    if (s.entry == kFree) continue;
    size_t i = s.hash & mask;
    while (slots_[i].entry != kFree) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

SharedBytes MemoryBlockstore::settle_oldest() {
  TAVO_ASSERT(n_queued_ > 0, "memory block store settles a queued put");
  const Slot q = queued_[0];
  std::copy(queued_.begin() + 1, queued_.begin() + n_queued_, queued_.begin());
  --n_queued_;
  Entry& queued = entries_[q.entry];
  size_t i = find_slot(queued.cid, q.hash);
  if (slots_[i].entry != kFree) {
    // Stored before it was queued: the newer bytes replace the older.
    SharedBytes replaced = std::exchange(entries_[slots_[i].entry].bytes, std::move(queued.bytes));
    queued.cid = Cid();
    free_entries_.push_back(q.entry);
    return replaced;
  }
  // At most three quarters full, so that probes stay short.
  if (4 * (count_ + 1) > 3 * slots_.size()) {
    grow();
    i = find_slot(queued.cid, q.hash);
  }
  slots_[i] = q;
  ++count_;
  return nullptr;
}

Result<bool> MemoryBlockstore::has(const Cid& cid) const {
  std::lock_guard lock(mu_);
  return find_entry(cid) != kFree;
}

Result<SharedBytes> MemoryBlockstore::get(const Cid& cid) const {
  std::lock_guard lock(mu_);
  uint32_t e = find_entry(cid);
  // A missing block is a success holding null, not an error.
  if (e == kFree) return SharedBytes{};
  return entries_[e].bytes;
}

Result<void> MemoryBlockstore::put_unverified(const Cid& cid, Bytes bytes) {
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  const uint32_t hash = slot_hash(cid);
  // Declared before the lock, so it is destroyed after the mutex is released.
  SharedBytes replaced;  // released after the lock
  std::lock_guard lock(mu_);
  if (uint32_t e = find_queued(cid, hash); e != kFree) {
    replaced = std::exchange(entries_[e].bytes, std::move(shared));
    return {};
  }
  if (n_queued_ == kQueued) replaced = settle_oldest();
  uint32_t entry;
  if (!free_entries_.empty()) {
    entry = free_entries_.back();
    free_entries_.pop_back();
    entries_[entry] = Entry{cid, std::move(shared)};
  } else {
    TAVO_ASSERT(entries_.size() < kFree, "memory block store below 2^32 blocks");
    entry = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{cid, std::move(shared)});
  }
  queued_[n_queued_++] = Slot{hash, entry};
  __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  return {};
}

Result<void> MemoryBlockstore::delete_block(const Cid& cid) {
  SharedBytes dropped[kQueued + 1];  // released after the lock
  std::lock_guard lock(mu_);
  // Settling everything first leaves one place to delete from; a copy left queued would bring the
  // block back. At most kQueued results come out, leaving the last element for the deleted bytes.
  for (size_t q = 0; n_queued_ > 0; ++q) dropped[q] = settle_oldest();
  size_t i = find_slot(cid, slot_hash(cid));
  if (slots_[i].entry == kFree) return {};
  dropped[kQueued] = std::move(entries_[slots_[i].entry].bytes);
  entries_[slots_[i].entry].cid = Cid();
  free_entries_.push_back(slots_[i].entry);
  --count_;
  // Shifts back the slots after it whose probe passed the emptied one, so
  // that every probe still reaches its entry without a gap.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].entry != kFree; j = (j + 1) & mask) {
    size_t home = slots_[j].hash & mask;
    // True when the slot's home is not cyclically within (i, j]. With i = 5 and j = 7, home 6
    // stays but home 3 moves. Wrapped in 1024 slots, with i = 1022 and j = 1, home 1023 stays but
    // home 1020 moves.
    bool passes_i = i <= j ? (home <= i || home > j) : (home <= i && home > j);
    if (passes_i) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = Slot{};
  return {};
}

std::string MemoryOpHeadsStore::debug_string() const {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = heads_.size();
  }
  return cat("MemoryOpHeadsStore { n_heads: ", n, " }");
}

Result<std::vector<Cid>> MemoryOpHeadsStore::heads() const {
  std::vector<Cid> out;
  {
    std::lock_guard lock(mu_);
    out.assign(heads_.begin(), heads_.end());
  }
  // The set has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> MemoryOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  std::lock_guard lock(mu_);
  heads_.insert(new_head);
  // Erasing after the insert means a new head also listed as old ends up absent.
  for (const Cid& old : old_heads) heads_.erase(old);
  return {};
}

}  // namespace tavo
