// Compaction of an open repository's storage.
#pragma once

#include "tavo/session/repo_cell.h"

namespace tavo {

// Rewrites the storage of the cell's repository densely and gives its free
// space back (a repository file); nothing to do for stores that have no such
// storage. No block, head or answer changes. Waits for the cell's writes and
// holds them off until done; readers go on meanwhile.
SessionResult<void> compact(RepoCell& cell);

}  // namespace tavo
