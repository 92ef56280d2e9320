/*
 * Finds keys by walking down from the root, letting route pick the child at each internal chunk
 * and searching the leaf reached. lookup and lookup_sorted search decoded leaves, while
 * lookup_to_rewrite searches a leaf missing from the cache in its encoded bytes. lookup_sorted
 * keeps its leaf between keys and descends again only when a key reaches that leaf's upper bound.
 * greatest_key follows the last child instead.
 */
#include "tavo/prolly/lookup.h"

#include <algorithm>
#include <ranges>

#include "tavo/prolly/encoded_leaf.h"

namespace tavo {

namespace {

// The value of `key` in a decoded leaf.
std::optional<Cid> find_in_leaf(const Chunk& leaf, const ProllyKey& key) {
  auto it = std::ranges::lower_bound(leaf.items, key, {}, &TreeEntry::first);
  // lower_bound stops at the first key not below the wanted one, which may be a greater key or the
  // end.
  if (it == leaf.items.end() || it->first != key) return std::nullopt;
  return it->second;
}

}  // namespace

Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root, const ProllyKey& key,
                                  ChunkCache* cache) {
  std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store, root, cache));
  while (!chunk->leaf)
    chunk = TAVO_TRY(load_chunk(store, chunk->items[route(*chunk, key)].second, cache));
  return find_in_leaf(*chunk, key);
}

Result<std::optional<ProllyKey>> greatest_key(const Blockstore& store, const Cid& root,
                                              ChunkCache* cache) {
  std::shared_ptr<const Chunk> chunk = TAVO_TRY(load_chunk(store, root, cache));
  while (!chunk->leaf && !chunk->items.empty()) {
    chunk = TAVO_TRY(load_chunk(store, chunk->items.back().second, cache));
  }
  if (chunk->items.empty()) return std::nullopt;
  return chunk->items.back().first;
}

Result<std::optional<Cid>> lookup_to_rewrite(const Blockstore& store, const Cid& root,
                                             const ProllyKey& key, ChunkCache* cache) {
  Cid at = root;
  while (true) {
    std::shared_ptr<const Chunk> chunk = cache != nullptr ? cache->get(at) : nullptr;
    if (chunk == nullptr) {
      SharedBytes bytes = TAVO_TRY(store.get_required(at));
      std::optional<EncodedLeaf> leaf = TAVO_TRY(EncodedLeaf::read(bytes));
      if (leaf) {
        // Binary search over entry indexes, building only the keys it probes. With keys 10, 20,
        // 30, a search for 20 gives lo = 1; one for 25 gives 2, and the comparison below rejects
        // it.
        const size_t lo =
            *std::ranges::partition_point(std::views::iota(size_t{0}, leaf->size()),
                                          [&](size_t i) { return leaf->key(i) < key; });
        if (lo == leaf->size() || leaf->key(lo) != key) return std::nullopt;
        return leaf->value(lo);
      }
      // An internal chunk: kept decoded, as every lookup keeps it.
      auto decoded = std::make_shared<const Chunk>(TAVO_TRY(decode_chunk(*bytes)));
      if (cache != nullptr) cache->put(at, decoded);
      chunk = std::move(decoded);
    }
    // A leaf here came from the cache; one read from the store has already returned above.
    if (chunk->leaf) return find_in_leaf(*chunk, key);
    at = chunk->items[route(*chunk, key)].second;
  }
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
      // Holds until some level of the path turns out to have a child to the right.
      last_leaf = true;
      leaf = TAVO_TRY(load_chunk(store, root, cache));
      while (!leaf->leaf) {
        size_t child = route(*leaf, key);
        if (child + 1 < leaf->items.size()) {
          // Deeper levels overwrite this with a closer bound: if the root gives 90 and the chunk
          // below it 40, the leaf ends at 40. Where the path takes a chunk's last child, the bound
          // from above stays.
          leaf_end = leaf->items[child + 1].first;
          last_leaf = false;
        }
        leaf = TAVO_TRY(load_chunk(store, leaf->items[child].second, cache));
      }
    }
    out.push_back(find_in_leaf(*leaf, key));
  }
  return out;
}

}  // namespace tavo
