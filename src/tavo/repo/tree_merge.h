// The union merge of several Prolly trees without a common base.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "tavo/prolly/chunk_cache.h"

namespace tavo {

struct TreeMerge {
  Cid root;
  // Keys under which the trees held different values, with the distinct
  // values in CID order; the merged tree keeps the last.
  std::map<ProllyKey, std::vector<Cid>> conflicts;
};

// Every key of every tree under `roots`, each with the greatest (by CID) of
// the values the trees hold for it: a key missing from some trees is kept
// from the others, so a deletion on one side does not survive the merge. The
// merged tree is exactly the one built from those entries; it is written by
// rewriting whichever input tree needs the fewest changes. No roots give the
// empty tree. Read and build errors are returned unchanged. `cache` is
// optional and must serve only `store`.
Result<TreeMerge> merge_trees(Blockstore& store, std::span<const Cid> roots,
                              ChunkCache* cache = nullptr);

}  // namespace tavo
