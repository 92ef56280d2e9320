// A bounded cache of blocks read from (or written to) the server. Blocks
// never change under their CID, so a cached block is never stale; a block
// deleted by another process may still be served from here.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"

namespace tavo {

// Least recently used blocks beyond `capacity` bytes are dropped. Thread-safe.
class PgBlockCache {
 public:
  explicit PgBlockCache(size_t capacity) : capacity_(capacity) {}

  // The block, or null when it is not cached.
  SharedBytes find(const Cid& cid);
  void insert(const Cid& cid, SharedBytes bytes);
  void erase(const Cid& cid);
  // Bytes held, with a rough allowance for each entry's own overhead.
  size_t bytes() const;

 private:
  static constexpr size_t kEntryOverhead = 128;
  using Entry = std::pair<Cid, SharedBytes>;

  void evict_over_capacity();  // mu_ held

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recent first; guarded by mu_
  std::unordered_map<Cid, std::list<Entry>::iterator, CidHash> index_;  // guarded by mu_
  size_t bytes_ = 0;                                                    // guarded by mu_
};

}  // namespace tavo
