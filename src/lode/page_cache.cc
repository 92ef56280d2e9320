/*
 * Each key maps to one shard, and a public call holds that shard's mutex throughout, so calls on
 * different shards do not contend. Only unpinned pages are in the recency list and counted in
 * `bytes`; the `_locked` helpers need the mutex held and keep map, list and count in step.
 */
#include "lode/page_cache.h"

namespace lode {

std::optional<Page> PageCache::get(uint64_t key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  auto it = s.slots.find(key);
  if (it == s.slots.end()) return std::nullopt;
  if (!it->second.pinned) s.lru.splice(s.lru.begin(), s.lru, it->second.lru);
  return it->second.page;
}

void PageCache::remove_locked(Shard& s, std::unordered_map<uint64_t, Slot>::iterator it) {
  if (!it->second.pinned) {
    s.lru.erase(it->second.lru);
    s.bytes -= it->second.page.size;
  }
  s.slots.erase(it);
}

void PageCache::evict_locked(Shard& s) {
  // With a shard capacity of 100 bytes, putting an unpinned 120-byte page evicts the older pages
  // and then the new page itself.
  while (s.bytes > shard_capacity_ && !s.lru.empty()) {
    auto it = s.slots.find(s.lru.back());
    remove_locked(s, it);
  }
}

void PageCache::put(uint64_t key, Page page, bool pinned) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  auto it = s.slots.find(key);
  // Dropping the old slot first subtracts its size if it was unpinned, whatever the new entry's
  // state.
  if (it != s.slots.end()) remove_locked(s, it);
  Slot slot{std::move(page), pinned, {}};
  if (!pinned) {
    s.lru.push_front(key);
    slot.lru = s.lru.begin();
    s.bytes += slot.page.size;
  }
  s.slots.emplace(key, std::move(slot));
  evict_locked(s);
}

void PageCache::unpin(uint64_t key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  auto it = s.slots.find(key);
  if (it == s.slots.end() || !it->second.pinned) return;
  it->second.pinned = false;
  s.lru.push_front(key);
  it->second.lru = s.lru.begin();
  s.bytes += it->second.page.size;
  evict_locked(s);
}

void PageCache::erase(uint64_t key) {
  Shard& s = shard(key);
  std::lock_guard lock(s.mu);
  auto it = s.slots.find(key);
  if (it != s.slots.end()) remove_locked(s, it);
}

}  // namespace lode
