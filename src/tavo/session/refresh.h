// Following a repository that other processes write to: moving a repo cell to
// the current heads of its stores without opening it again.
#pragma once

#include "tavo/session/repo_cell.h"

namespace tavo {

// Waits for the cell's earlier writes, reads the op heads of the cell's
// stores and swaps in the repository at the current head, merging first when
// there are several (the merge is written back, as an open does). True when
// the cell moved to another operation. The kept vector indexes follow the
// move as they follow the cell's own commits, from the differences between
// the two head commits' trees; where they cannot (a merge commit carries no
// embeddings), they are dropped and the next retrieval builds afresh. On
// failure the cell keeps its head; only an internal fault poisons it. Takes
// no lock of the caller's.
SessionResult<bool> refresh(RepoCell& cell);

}  // namespace tavo
