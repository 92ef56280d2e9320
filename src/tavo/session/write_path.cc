#include "tavo/session/write_path.h"

#include <new>

namespace tavo {
namespace {

// Swaps the commit in. The swap itself cannot fail; when following the
// commit runs out of memory the kept indexes are dropped instead, since a
// log that missed a commit would give wrong answers.
SessionResult<std::optional<ReadonlyRepo>> land(RepoCell& cell, Committed committed) {
  RepoCell::Guard guard(cell);
  if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
  guard.replace(committed.repo, committed.changes);
  try {
    guard.vector_cache().follow_commit(committed.changes);
  } catch (const std::bad_alloc&) {
    guard.vector_cache().clear();
  }
  return std::move(committed.repo);
}

}  // namespace

SessionResult<std::optional<ReadonlyRepo>> write(RepoCell& cell, CommitOptions options,
                                                 const StageFn& stage) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  // The lease keeps the cell open until the commit is swapped in.
  Snapshot base = TAVO_TRY(cell.snapshot());
  try {
    Transaction txn(std::move(base.repo), cell.chunk_cache());
    if (!TAVO_TRY(stage(txn))) return std::nullopt;
    Committed committed = TAVO_TRY(std::move(txn).commit(std::move(options)));
    return land(cell, std::move(committed));
  } catch (const InternalFault&) {
    RepoCell::Guard guard(cell);
    guard.poison();
    throw;
  }
}

}  // namespace tavo
