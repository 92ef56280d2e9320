// The write path shared by Transaction.commit and the one-call Repo writes:
// one engine transaction and one commit on a repo cell, under its mutex.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pymodule/errors.h"
#include "pymodule/repo_cell.h"
#include "tavo/repo/transaction.h"

namespace tavo::py {

// Stages a write's changes on the engine transaction (whose base is the
// cell's current repository). Runs under the cell's mutex, so it must not
// touch Python objects.
using StageFn = std::function<Outcome<void>(Transaction& txn)>;

// Locks `cell`, starts an engine transaction from its current repository,
// runs `stage`, commits with `author` and `message` (every other option at its
// default) and swaps the new repository into the cell. Returns the new
// operation id as text. The interpreter lock stays held from the start of the
// transaction to the swap, so commits to one cell are serialised. On any
// failure the cell keeps its repository; a poisoned cell fails with its
// message.
Outcome<std::string> commit_on_cell(RepoCell& cell, const std::string& author,
                                    const std::string& message, const StageFn& stage);

}  // namespace tavo::py
