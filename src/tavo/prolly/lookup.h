// Point lookup in a Prolly tree: one chunk per level, a binary search in each.
#pragma once

#include <optional>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// The value stored under `key`, or nullopt. `cache` is optional; when given
// it must serve only `store`. Safe to call from many threads at once.
Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root, const ProllyKey& key,
                                  ChunkCache* cache = nullptr);

}  // namespace tavo
