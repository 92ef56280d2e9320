#include "tavo/session/refresh.h"

#include <mutex>

namespace tavo {

SessionResult<bool> refresh(RepoCell& cell) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  // A view stays at its past state.
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  // The lease keeps the cell open until the new head is swapped in.
  Snapshot head = TAVO_TRY(cell.snapshot());
  const ReadonlyRepo& base = head.repo;
  try {
    ReadonlyRepo current = TAVO_TRY(ReadonlyRepo::open(base.blockstore(), base.op_heads_store()));
    if (current.op_id() == base.op_id()) return false;
    RepoCell::Guard guard(cell);
    if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
    // The kept indexes follow only the cell's own commits.
    if (current.head_commit_cid() != base.head_commit_cid()) guard.vector_cache().clear();
    guard.move_to(std::move(current));
    return true;
  } catch (const InternalFault&) {
    RepoCell::Guard guard(cell);
    guard.poison();
    throw;
  }
}

}  // namespace tavo
