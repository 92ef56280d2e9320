/*
 * Carries one write from staging to swap under a single guard, with every fallible step ahead of
 * the swap.
 */
#include "pymodule/write_path.h"

namespace tavo::py {

Outcome<std::string> commit_on_cell(RepoCell& cell, const std::string& author,
                                    const std::string& message, const StageFn& stage) {
  RepoCell::Guard guard(cell);
  if (guard.poisoned()) return fail(kMutexPoisoned);
  Transaction txn(guard.repo(), cell.chunk_cache());
  if (Outcome<void> staged = stage(txn); !staged) return std::unexpected(std::move(staged).error());
  // Taken first because the commit consumes `txn`.
  std::optional<NodeChanges> changes = guard.vector_cache().changes_to_follow(txn);
  CommitOptions options;
  options.author = author;
  options.message = message;
  Result<ReadonlyRepo> repo = std::move(txn).commit(std::move(options));
  if (!repo) return fail(std::move(repo).error());
  std::string op_id = repo->op_id().to_string();
  // Has to come before replace(), which moves the new repository out of `repo`.
  guard.vector_cache().follow_commit(std::move(changes), *repo);
  guard.replace(std::move(*repo));
  return op_id;
}

}  // namespace tavo::py
