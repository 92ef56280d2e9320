// The difference between two Prolly trees, found by walking both side by side
// and skipping every pair of subtrees that start at the same key and share a
// chunk CID: equal CIDs hold equal entries, so only the chunks on the paths to
// changed entries are read.
#pragma once

#include <optional>
#include <vector>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

// A key whose value differs between the trees: absent `before` means added,
// absent `after` removed.
struct TreeChange {
  ProllyKey key;
  std::optional<Cid> before;
  std::optional<Cid> after;
  friend bool operator==(const TreeChange&, const TreeChange&) = default;
};

// The changes from the tree under `before` to the tree under `after`, in key
// order; an absent root is the empty tree. `cache` is optional and must serve
// only `store`. Store and decode errors of the chunks read are returned.
Result<std::vector<TreeChange>> diff_trees(const Blockstore& store,
                                           const std::optional<Cid>& before,
                                           const std::optional<Cid>& after,
                                           ChunkCache* cache = nullptr);

}  // namespace tavo
