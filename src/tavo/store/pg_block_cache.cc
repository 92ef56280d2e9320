/*
 * Pairs a recency list with an index of iterators into it; a hit or repeated insert splices its
 * entry to the front, which leaves those iterators valid, and eviction takes from the back.
 */
#include "tavo/store/pg_block_cache.h"

namespace tavo {

SharedBytes PgBlockCache::find(const Cid& cid) {
  std::lock_guard lock(mu_);
  auto it = index_.find(cid);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void PgBlockCache::insert(const Cid& cid, SharedBytes bytes) {
  const size_t size = bytes->size() + kEntryOverhead;
  // With a capacity of 1000, a block of 872 bytes just fits and one of 873 is skipped, so eviction
  // never has to drop the entry just added.
  if (size > capacity_) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = index_.try_emplace(cid);
  if (!inserted) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(cid, std::move(bytes));
  it->second = lru_.begin();
  bytes_ += size;
  evict_over_capacity();
}

void PgBlockCache::erase(const Cid& cid) {
  std::lock_guard lock(mu_);
  auto it = index_.find(cid);
  if (it == index_.end()) return;
  bytes_ -= it->second->second->size() + kEntryOverhead;
  lru_.erase(it->second);
  index_.erase(it);
}

size_t PgBlockCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void PgBlockCache::evict_over_capacity() {
  while (bytes_ > capacity_) {
    const Entry& last = lru_.back();
    bytes_ -= last.second->size() + kEntryOverhead;
    // The key lives in the list node, so the index entry goes first.
    index_.erase(last.first);
    lru_.pop_back();
  }
}

}  // namespace tavo
