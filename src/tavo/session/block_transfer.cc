#include "tavo/session/block_transfer.h"

#include <vector>

#include "tavo/base/strings.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

// Reads every block reachable from `roots`, failing at the first one missing
// or undecodable; `out` (when given) collects their CIDs.
Result<void> walk_all(const Blockstore& store, std::span<const Cid> roots, std::vector<Cid>* out) {
  BlockWalk walk = store.walk(roots);
  while (auto item = walk.next()) {
    if (!*item) return std::unexpected(std::move(*item).error());
    if (out) out->push_back((*item)->cid);
  }
  return {};
}

}  // namespace

SessionResult<std::vector<Cid>> reachable_blocks(RepoCell& cell, std::span<const Cid> roots) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  Snapshot head = TAVO_TRY(cell.snapshot());
  std::vector<Cid> cids;
  const Cid op = head.repo.op_id();
  TAVO_TRY(walk_all(*head.repo.blockstore(), roots.empty() ? std::span(&op, 1) : roots, &cids));
  return cids;
}

SessionResult<std::vector<SharedBytes>> read_blocks(RepoCell& cell, std::span<const Cid> cids) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  Snapshot head = TAVO_TRY(cell.snapshot());
  std::vector<SharedBytes> out;
  out.reserve(cids.size());
  for (const Cid& cid : cids) out.push_back(TAVO_TRY(head.repo.blockstore()->get(cid)));
  return out;
}

SessionResult<void> put_blocks(RepoCell& cell, std::vector<std::pair<Cid, Bytes>> blocks) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  Snapshot head = TAVO_TRY(cell.snapshot());
  for (auto& [cid, bytes] : blocks) {
    // Blockstore::put stores a block it cannot check as it is; outside input
    // must be checked, so only recomputable CIDs are taken.
    if (!cid.recompute(bytes)) {
      return std::unexpected(Error::multihash(cat(
          "cannot verify hash function 0x", hex_u64(cid.hash_code()), " of ", cid.to_string())));
    }
    TAVO_TRY(head.repo.blockstore()->put(cid, std::move(bytes)));
  }
  return {};
}

SessionResult<void> adopt_heads(RepoCell& cell, std::span<const Cid> op_ids) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  Snapshot base = TAVO_TRY(cell.snapshot());
  const std::shared_ptr<Blockstore>& blocks = base.repo.blockstore();
  const std::shared_ptr<OpHeadsStore>& heads = base.repo.op_heads_store();
  for (const Cid& op : op_ids) {
    TAVO_TRY(walk_all(*blocks, std::span(&op, 1), nullptr));
    // Reads the operation, its view and head commit: it must be one.
    TAVO_TRY(ReadonlyRepo::load_at(blocks, heads, op));
  }
  // The merge is made against a scratch copy of the heads, so that the
  // stored heads change in one step, and only once it succeeded.
  std::vector<Cid> old_heads = TAVO_TRY(heads->heads());
  auto trial = std::make_shared<MemoryOpHeadsStore>();
  // A repository with nothing committed yet takes the operations as they
  // are: its root operation has no history to share with them.
  if (base.repo.head_commit_cid()) {
    for (const Cid& op : old_heads) TAVO_TRY(trial->update(op, {}));
  }
  for (const Cid& op : op_ids) TAVO_TRY(trial->update(op, {}));
  const Cid merged = TAVO_TRY(ReadonlyRepo::open(blocks, trial)).op_id();
  // The update adds before it removes: the new head must not be among the
  // removed ones (adopting what is already the head).
  std::erase(old_heads, merged);
  TAVO_TRY(heads->update(merged, old_heads));
  ReadonlyRepo opened = TAVO_TRY(ReadonlyRepo::load_at(blocks, heads, merged));
  RepoCell::Guard guard(cell);
  if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
  guard.move_to(std::move(opened));
  return {};
}

}  // namespace tavo
