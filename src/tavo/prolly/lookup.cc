/*
 * Finds one key by descending from the root: route picks the child in each internal chunk, and the
 * leaf's lower bound counts only if its key equals the one sought.
 */
#include "tavo/prolly/lookup.h"

#include <algorithm>

namespace tavo {

Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root, const ProllyKey& key,
                                  ChunkCache* cache) {
  std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store, root, cache));
  while (!chunk->leaf)
    chunk = TAVO_TRY(load_chunk(store, chunk->items[route(*chunk, key)].second, cache));
  auto it = std::ranges::lower_bound(chunk->items, key, {}, &TreeEntry::first);
  if (it == chunk->items.end() || it->first != key) return std::nullopt;
  return it->second;
}

}  // namespace tavo
