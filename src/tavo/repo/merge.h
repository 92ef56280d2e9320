// Merging concurrent head operations into one.
#pragma once

#include <memory>
#include <span>

#include "tavo/store/blockstore.h"

namespace tavo {

// Merges two or more heads (ascending CID order): writes the merged commit,
// view and operation, replaces the heads by the merge operation with one
// op-heads update, and returns the merge operation's id. On failure the heads
// are left as they were.
Result<Cid> merge_heads(Blockstore& blocks, OpHeadsStore& op_heads, std::span<const Cid> heads);

}  // namespace tavo
