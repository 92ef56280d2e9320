// Point lookups in a Prolly tree: one chunk per level, a binary search in each.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// The value stored under `key`, or nullopt. `cache` is optional; when given
// it must serve only `store`. Safe to call from many threads at once.
Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root, const ProllyKey& key,
                                  ChunkCache* cache = nullptr);
// The same for a write, which reads the leaf once: a leaf the cache does not
// hold is searched in its stored bytes and left out of the cache. Decoding it
// and evicting another chunk for it costs more than the search, and a
// rewrite of the leaf reads its bytes anyway.
Result<std::optional<Cid>> lookup_to_rewrite(const Blockstore& store, const Cid& root,
                                             const ProllyKey& key, ChunkCache* cache);
// The same for each of `keys`, which must be strictly ascending: keys that
// fall into one leaf are looked up in it without a descent each.
Result<std::vector<std::optional<Cid>>> lookup_sorted(const Blockstore& store, const Cid& root,
                                                      std::span<const ProllyKey> keys,
                                                      ChunkCache* cache = nullptr);

// The greatest key of the tree, nullopt when it is empty: the right edge
// only, which the commits that append at it keep in the cache.
Result<std::optional<ProllyKey>> greatest_key(const Blockstore& store, const Cid& root,
                                              ChunkCache* cache = nullptr);

}  // namespace tavo
