#include "tavo/session/compact.h"

namespace tavo {

SessionResult<void> compact(RepoCell& cell) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  std::lock_guard writing(cell.write_mutex());
  ReadonlyRepo head = TAVO_TRY(cell.snapshot());
  auto* store = dynamic_cast<CompactableStore*>(head.blockstore().get());
  if (store == nullptr) return {};
  TAVO_TRY(store->compact());
  return {};
}

}  // namespace tavo
