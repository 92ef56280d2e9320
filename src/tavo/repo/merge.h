// Merging concurrent head operations into one.
#pragma once

#include <span>

#include "tavo/store/blockstore.h"

namespace tavo {

// Merges the head operations `heads` (two or more, each once, in any order):
// merges their views against the view of their lowest common ancestor and
// their head commits into one merge commit, which becomes the merged view's
// only head; writes the view and a merge operation whose parents are the
// heads; replaces the heads by it with one op-heads update; and returns its
// id. The same heads always give the same blocks. Heads without a common
// ancestor are "op-DAG has no common ancestor across the current heads".
// On any failure the op-heads store is unchanged (blocks already put stay,
// unreferenced).
Result<Cid> merge_heads(Blockstore& blocks, OpHeadsStore& op_heads, std::span<const Cid> heads);

}  // namespace tavo
