// The lowest common ancestor of operations in the operation DAG.
#pragma once

#include <optional>
#include <span>

#include "tavo/store/blockstore.h"

namespace tavo {

// Of the operations that are ancestors of every one of `ids` (an operation is
// its own ancestor), those that are not an ancestor of another such
// operation; of these, the one with the smallest CID. None for no ids or when
// the ids share no ancestor; a single id is its own answer.
//
// Every operation reachable from the ids is fetched and decoded once, however
// many walks pass through it; a missing block ("not found: ..") or one that
// does not decode fails the search with that error. The walks use explicit
// stacks, so the depth of the history is bounded only by memory.
Result<std::optional<Cid>> lowest_common_ancestor(const Blockstore& store,
                                                  std::span<const Cid> ids);

}  // namespace tavo
