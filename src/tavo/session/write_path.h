// The write path of a repo cell: one engine transaction started from the
// head, one commit, and the swap of the new head into the cell.
#pragma once

#include <functional>
#include <optional>

#include "tavo/repo/transaction.h"
#include "tavo/session/repo_cell.h"

namespace tavo {

// Stages a write's changes on a transaction whose base is the cell's head.
// Returns false to leave without committing anything.
using StageFn = std::function<Result<bool>(Transaction& txn)>;

// Waits for the cell's earlier writes, starts a transaction from its head,
// runs `stage`, commits with `options` and swaps the new repository in,
// carrying the kept indexes forward. Returns the new head, or nullopt when
// `stage` declined. Readers go on meanwhile on the previous head. On any
// failure the cell keeps its head; only an internal fault poisons it. A view
// refuses with kReadOnly, a closed cell with kClosed. Takes
// no lock of the caller's: a caller holding one (an interpreter lock)
// releases it first.
SessionResult<std::optional<ReadonlyRepo>> write(RepoCell& cell, CommitOptions options,
                                                 const StageFn& stage);

}  // namespace tavo
