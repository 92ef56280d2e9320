/*
 * Keeps decoded chunks in sharded least-recently-used lists and loads chunks through them. The CID
 * picks the shard, whose one mutex guards its list, index and counters together. A load tries the
 * cache, then reads and decodes from the store without holding a shard's lock, and offers the
 * result back. Two threads that miss together may therefore both decode the same chunk.
 */
#include "tavo/prolly/chunk_cache.h"

namespace tavo {
namespace {

// Rough memory of one cached chunk: its items, the control blocks around it,
// and a flat allowance per preserved field.
size_t charge_of(const Chunk& chunk) {
  // Capacity rather than size, because unused slots hold memory too.
  return sizeof(Chunk) + 128 + chunk.items.capacity() * sizeof(TreeEntry) +
         chunk.extra.size() * 128;
}

}  // namespace

ChunkCache::ChunkCache(size_t capacity_bytes) : shard_capacity_(capacity_bytes / kShards) {}

ChunkCache::Shard& ChunkCache::shard_for(const Cid& cid) {
  return shards_[CidHash{}(cid) % kShards];
}

std::shared_ptr<const Chunk> ChunkCache::get(const Cid& cid) {
  Shard& s = shard_for(cid);
  std::lock_guard lock(s.mu);
  auto it = s.index.find(cid);
  if (it == s.index.end()) {
    ++s.misses;
    return nullptr;
  }
  ++s.hits;
  // Relinks the node without moving it, so the iterator kept in the index stays valid.
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->chunk;
}

void ChunkCache::put(const Cid& cid, std::shared_ptr<const Chunk> chunk) {
  size_t charge = charge_of(*chunk);
  if (charge > shard_capacity_) return;
  std::list<Node> evicted;  // released after the lock
  Shard& s = shard_for(cid);
  std::lock_guard lock(s.mu);
  // One probe of the index both for a chunk already there and for the slot.
  auto [it, inserted] = s.index.try_emplace(cid);
  if (!inserted) return;
  try {
    s.lru.push_front(Node{cid, std::move(chunk), charge});
  } catch (...) {
    // A failed allocation must not leave an index slot whose iterator points at no node.
    s.index.erase(it);
    throw;
  }
  it->second = s.lru.begin();
  s.bytes += charge;
  // The new chunk is at the front and fits by itself, so eviction stops before reaching it.
  while (s.bytes > shard_capacity_) {
    auto last = std::prev(s.lru.end());
    s.bytes -= last->charge;
    s.index.erase(last->cid);
    evicted.splice(evicted.begin(), s.lru, last);
  }
}

ChunkCache::Stats ChunkCache::stats() const {
  Stats out;
  for (const Shard& s : shards_) {
    // Shards are locked one at a time, so under concurrent use the totals are not a snapshot of
    // one instant.
    std::lock_guard lock(s.mu);
    out.hits += s.hits;
    out.misses += s.misses;
    out.chunks += s.index.size();
    out.bytes += s.bytes;
  }
  return out;
}

namespace {

Result<std::shared_ptr<const Chunk>> load(const Blockstore& store, const Cid& cid,
                                          ChunkCache* cache, bool keep_leaves) {
  if (cache != nullptr) {
    if (auto hit = cache->get(cid)) return hit;
  }
  SharedBytes bytes = TAVO_TRY(store.get_required(cid));
  auto chunk = std::make_shared<const Chunk>(TAVO_TRY(decode_chunk(*bytes)));
  if (cache != nullptr && (keep_leaves || !chunk->leaf)) cache->put(cid, chunk);
  return chunk;
}

}  // namespace

Result<std::shared_ptr<const Chunk>> load_chunk(const Blockstore& store, const Cid& cid,
                                                ChunkCache* cache) {
  return load(store, cid, cache, true);
}

Result<std::shared_ptr<const Chunk>> load_chunk_once(const Blockstore& store, const Cid& cid,
                                                     ChunkCache* cache) {
  return load(store, cid, cache, false);
}

}  // namespace tavo
