/*
 * Builds a tree bottom-up from strictly ascending entries: the entries are cut into leaf chunks,
 * each chunk yields one (first key, CID) ref, and the refs are cut again as the next level until a
 * single ref is left, whose CID is the root. Finished chunks leave through a sink, which
 * build_tree ties to the store and the optional cache. Unsorted input with repeated keys can go
 * through sort_keeping_last first.
 */
#include "tavo/prolly/tree_build.h"

#include <algorithm>

#include "tavo/prolly/chunker.h"

namespace tavo {
namespace {

// The sink holds `store` by reference and `cache` as a raw pointer, so both must outlive it.
ChunkSink put_into(Blockstore& store, ChunkCache* cache) {
  return [&store, cache](Block b, std::span<const TreeEntry> items, bool leaf) -> Result<void> {
    Cid cid = b.cid;
    TAVO_TRY(store.put_unverified(cid, std::move(b.bytes)));
    // The next commit reads these back: spare it the decoding.
    if (cache != nullptr) cache->put(cid, std::make_shared<const Chunk>(chunk_of(items, leaf)));
    return {};
  };
}

}  // namespace

// Appends to `refs` without clearing it; empty `items` add nothing.
Result<void> chunk_level(std::span<const TreeEntry> items, bool leaf, const ChunkSink& sink,
                         std::vector<TreeEntry>& refs) {
  Chunker chunker;
  size_t start = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    bool last = i + 1 == items.size();
    // The item that triggers a boundary stays in the chunk it closes, and the last item closes its
    // chunk regardless: with 5 items and a boundary at index 2, the chunks are items 0-2 and 3-4.
    if (!chunker.push(items[i].first) && !last) continue;
    std::span<const TreeEntry> chunk = items.subspan(start, i + 1 - start);
    TAVO_ASSERT(!chunk.empty(), "first key set above");
    Block b = leaf ? encode_leaf(chunk) : encode_internal(chunk);
    // Copied now because the sink consumes the block.
    Cid cid = b.cid;
    TAVO_TRY(sink(std::move(b), chunk, leaf));
    refs.emplace_back(chunk.front().first, cid);
    start = i + 1;
  }
  return {};
}

Result<Cid> build_upper_levels(std::vector<TreeEntry> level, const ChunkSink& sink) {
  TAVO_ASSERT(!level.empty(), "build_leaf_level emits >= 1 chunk");
  std::vector<TreeEntry> next;
  // A lone ref is already the root, so a one-leaf tree gets no internal node above it.
  while (level.size() > 1) {
    next.clear();
    next.reserve(level.size() / kMinChunkItems + 1);
    TAVO_TRY(chunk_level(level, false, sink, next));
    level.swap(next);
  }
  return level.front().second;
}

Result<Cid> build_tree(Blockstore& store, std::span<const TreeEntry> entries, ChunkCache* cache) {
  TAVO_ASSERT(std::ranges::adjacent_find(entries, std::ranges::greater_equal{},
                                         &TreeEntry::first) == entries.end(),
              "build_tree entries strictly ascending");
  // No entries would give no refs and trip the assert in build_upper_levels.
  if (entries.empty()) return build_empty_tree(store);
  ChunkSink sink = put_into(store, cache);
  std::vector<TreeEntry> level;
  level.reserve(entries.size() / kMinChunkItems + 1);
  TAVO_TRY(chunk_level(entries, true, sink, level));
  return build_upper_levels(std::move(level), sink);
}

Result<Cid> build_tree(Blockstore& store, const std::map<ProllyKey, Cid>& entries,
                       ChunkCache* cache) {
  std::vector<TreeEntry> flat(entries.begin(), entries.end());
  return build_tree(store, flat, cache);
}

void sort_keeping_last(std::vector<TreeEntry>& entries) {
  // Sorts small (key, position) pairs rather than the entries themselves.
  std::vector<std::pair<ProllyKey, uint32_t>> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    order.emplace_back(entries[i].first, static_cast<uint32_t>(i));
  }
  // Equal keys sort by position, so the last of a run is the latest: keys a, b, a give (a,0),
  // (a,2), (b,1), and entries 2 and 1 are kept.
  std::sort(order.begin(), order.end());
  std::vector<TreeEntry> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
    kept.push_back(entries[order[i].second]);
  }
  entries = std::move(kept);
}

Result<Cid> build_empty_tree(Blockstore& store) {
  Block b = encode_leaf({});
  Cid cid = b.cid;
  TAVO_TRY(store.put_unverified(cid, std::move(b.bytes)));
  return cid;
}

}  // namespace tavo
