// Shared cache of page contents, keyed by packed page number.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "lode/bytes.h"

namespace lode {

// Immutable page bytes, shared by the cache, readers and values handed out.
struct Page {
  std::shared_ptr<const uint8_t[]> data;
  size_t size = 0;
  Bytes bytes() const { return Bytes(data.get(), size); }
};

// Least-recently-used eviction in independent shards. Pinned pages (written by a
// commit but not yet in the file) are never evicted until unpinned.
class PageCache {
 public:
  explicit PageCache(size_t capacity_bytes) : shard_capacity_(capacity_bytes / kShards) {}
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  std::optional<Page> get(uint64_t key);
  // Inserts or replaces the entry for `key`.
  void put(uint64_t key, Page page, bool pinned);
  void unpin(uint64_t key);
  void erase(uint64_t key);

 private:
  static constexpr size_t kShards = 16;
  struct Slot {
    Page page;
    bool pinned = false;
    std::list<uint64_t>::iterator lru;  // valid when not pinned
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Slot> slots;
    std::list<uint64_t> lru;  // unpinned keys, most recent first
    size_t bytes = 0;         // of unpinned pages
  };

  Shard& shard(uint64_t key) { return shards_[(key * 0x9E3779B97F4A7C15ull) >> 60]; }
  void remove_locked(Shard& s, std::unordered_map<uint64_t, Slot>::iterator it);
  void evict_locked(Shard& s);

  size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace lode
