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

Result<std::vector<std::optional<Cid>>> lookup_sorted(const Blockstore& store, const Cid& root,
                                                      std::span<const ProllyKey> keys,
                                                      ChunkCache* cache) {
  TAVO_ASSERT(std::ranges::adjacent_find(keys, std::ranges::greater_equal{}) == keys.end(),
              "lookup_sorted keys strictly ascending");
  std::vector<std::optional<Cid>> out;
  out.reserve(keys.size());
  std::shared_ptr<const Chunk> leaf;
  // The first key of the next leaf to the right, unless the leaf is the last.
  ProllyKey leaf_end;
  bool last_leaf = false;
  for (const ProllyKey& key : keys) {
    // Keys ascend, so a key before the end of the last leaf falls into it.
    if (leaf == nullptr || (!last_leaf && !(key < leaf_end))) {
      last_leaf = true;
      leaf = TAVO_TRY(load_chunk(store, root, cache));
      while (!leaf->leaf) {
        size_t child = route(*leaf, key);
        if (child + 1 < leaf->items.size()) {
          leaf_end = leaf->items[child + 1].first;
          last_leaf = false;
        }
        leaf = TAVO_TRY(load_chunk(store, leaf->items[child].second, cache));
      }
    }
    auto it = std::ranges::lower_bound(leaf->items, key, {}, &TreeEntry::first);
    out.push_back(it != leaf->items.end() && it->first == key ? std::optional(it->second)
                                                              : std::nullopt);
  }
  return out;
}

}  // namespace tavo
