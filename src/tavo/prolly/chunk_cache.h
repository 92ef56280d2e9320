// A bounded cache of decoded chunks keyed by CID, so that lookups and cursors
// do not decode the same upper chunks again and again. Chunks are immutable,
// so a hit is exactly what decoding the stored bytes would give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tavo/base/cid.h"
#include "tavo/prolly/chunk.h"
#include "tavo/prolly/rewrite_buffers.h"
#include "tavo/store/blockstore.h"

namespace tavo {

// Safe for any number of threads at once. A cache serves one block store:
// a chunk cached from one store would otherwise answer reads of another.
// Eviction is least-recently-used per shard.
class ChunkCache {
 public:
  static constexpr size_t kDefaultCapacityBytes = size_t{64} << 20;

  // `capacity_bytes` bounds the approximate memory of the cached chunks.
  explicit ChunkCache(size_t capacity_bytes = kDefaultCapacityBytes);
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The cached chunk, or nullptr.
  std::shared_ptr<const Chunk> get(const Cid& cid);
  // Caches the decoded chunk of `cid` (a chunk larger than a shard's share of
  // the capacity is not kept).
  void put(const Cid& cid, std::shared_ptr<const Chunk> chunk);

  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    size_t chunks = 0;
    size_t bytes = 0;
  };
  Stats stats() const;

  // The rewrites of trees in the store this cache serves keep their scratch
  // here between them.
  SpareRewriteBuffers& spare_rewrite_buffers() { return spare_rewrite_buffers_; }

 private:
  static constexpr size_t kShards = 16;
  struct Node {
    Cid cid;
    std::shared_ptr<const Chunk> chunk;
    size_t charge;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Node> lru;  // most recently used first
    std::unordered_map<Cid, std::list<Node>::iterator, CidHash> index;
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };
  Shard& shard_for(const Cid& cid);

  size_t shard_capacity_;
  std::array<Shard, kShards> shards_;
  SpareRewriteBuffers spare_rewrite_buffers_;
};

// Reads and decodes the chunk stored under `cid`, through `cache` when given.
// A missing block is "not found: <cid>"; bad bytes are codec decode errors.
Result<std::shared_ptr<const Chunk>> load_chunk(const Blockstore& store, const Cid& cid,
                                                ChunkCache* cache);

// The same for a walk that reads every leaf once: a cached chunk is used, but
// only internal chunks are put. Leaves of a whole tree would push out the
// upper chunks that lookups reuse, and hold memory the walk does not need.
Result<std::shared_ptr<const Chunk>> load_chunk_once(const Blockstore& store, const Cid& cid,
                                                     ChunkCache* cache);

}  // namespace tavo
