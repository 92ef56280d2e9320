#include "tavo/session/compact.h"

namespace tavo {

SessionResult<void> compact(RepoCell& cell) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  // The lease keeps the file open until compaction is done.
  Snapshot head = TAVO_TRY(cell.snapshot());
  auto* store = dynamic_cast<CompactableStore*>(head.repo.blockstore().get());
  if (store == nullptr) return {};
  TAVO_TRY(store->compact());
  return {};
}

}  // namespace tavo
