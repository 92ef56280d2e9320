// Following a repository that other processes write to: moving a repo cell to
// the current heads of its stores without opening it again.
#pragma once

#include "tavo/session/repo_cell.h"

namespace tavo {

// Waits for the cell's earlier writes, reads the op heads of the cell's
// stores and swaps in the repository at the current head, merging first when
// there are several (the merge is written back, as an open does). True when
// the cell moved to another operation. When the head commit changed, the
// kept vector indexes are dropped: the next retrieval builds its index
// afresh. On failure the cell keeps its head; only an internal fault
// poisons it. Takes no lock of the caller's.
SessionResult<bool> refresh(RepoCell& cell);

}  // namespace tavo
