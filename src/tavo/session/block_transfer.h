// Raw blocks in and out of an open repository, for archives and copies: the
// blocks reachable from the head, reads by CID, verified writes, and taking
// operations written elsewhere as heads.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "tavo/session/repo_cell.h"

namespace tavo {

// The CIDs of every block reachable from `roots` (from the head operation, a
// view's pinned one, when empty), each once, depth-first from the first root.
// A missing or undecodable block fails.
SessionResult<std::vector<Cid>> reachable_blocks(RepoCell& cell, std::span<const Cid> roots = {});

// The blocks stored under `cids`, in order; nullptr for an absent one.
SessionResult<std::vector<SharedBytes>> read_blocks(RepoCell& cell, std::span<const Cid> cids);

// Stores each block after recomputing its CID from the bytes. A mismatch, or a
// CID whose hash function the stores cannot recompute, fails that block; the
// ones before it stay stored (unreachable until a head names them).
SessionResult<void> put_blocks(RepoCell& cell, std::vector<std::pair<Cid, Bytes>> blocks);

// Moves the head to the merge of the current head and the operations
// `op_ids` (written elsewhere, their blocks stored first), or to the merge of
// the operations alone when nothing was committed here yet. The stored heads
// change in one step, after every block reachable from the operations was
// read and the merge succeeded; otherwise nothing changes. Refused on a
// read-only view.
SessionResult<void> adopt_heads(RepoCell& cell, std::span<const Cid> op_ids);

}  // namespace tavo
