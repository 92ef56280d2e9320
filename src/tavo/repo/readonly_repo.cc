/*
 * Builds the pinned snapshot of a repository by following CIDs: from an operation to its view, and
 * from the view to the first of its heads, the head commit. Opening picks the operation from the
 * op-heads store, merging first if there are several, then loads it; the other two ways in
 * assemble the same fields from objects already in memory. Each object is held through a shared
 * pointer to const, so copies of a repository share them.
 */
#include "tavo/repo/readonly_repo.h"

#include <algorithm>

#include "tavo/base/ids.h"
#include "tavo/repo/merge.h"

namespace tavo {

Result<ReadonlyRepo> ReadonlyRepo::init(std::shared_ptr<Blockstore> blocks,
                                        std::shared_ptr<OpHeadsStore> op_heads) {
  uint64_t now = now_micros();
  auto view = std::make_shared<const View>();
  // The view is encoded first because the operation records its CID.
  Block view_block = TAVO_TRY(encode_view(*view));
  TAVO_TRY(blocks->put(view_block.cid, std::move(view_block.bytes)));
  auto op = std::make_shared<const Operation>(new_operation(view_block.cid, "", now, "init"));
  Block op_block = TAVO_TRY(encode_operation(*op));
  TAVO_TRY(blocks->put(op_block.cid, std::move(op_block.bytes)));
  // Registered only after both puts succeeded, so a failed put leaves no head naming an unwritten
  // block.
  TAVO_TRY(op_heads->update(op_block.cid, {}));
  ReadonlyRepo repo;
  repo.blocks_ = std::move(blocks);
  repo.op_heads_ = std::move(op_heads);
  repo.op_id_ = op_block.cid;
  repo.operation_ = std::move(op);
  repo.view_ = std::move(view);
  return repo;
}

Result<ReadonlyRepo> ReadonlyRepo::open(std::shared_ptr<Blockstore> blocks,
                                        std::shared_ptr<OpHeadsStore> op_heads) {
  std::vector<Cid> heads = TAVO_TRY(op_heads->heads());
  if (heads.empty()) return std::unexpected(Error::not_initialized());
  if (heads.size() == 1) return load_at(std::move(blocks), std::move(op_heads), heads[0]);
  // Gives the merge the same input whatever order the store lists the heads in.
  std::sort(heads.begin(), heads.end());
  Cid merged = TAVO_TRY(merge_heads(*blocks, *op_heads, heads));
  return load_at(std::move(blocks), std::move(op_heads), merged);
}

Result<ReadonlyRepo> ReadonlyRepo::load_at(std::shared_ptr<Blockstore> blocks,
                                           std::shared_ptr<OpHeadsStore> op_heads,
                                           const Cid& op_id) {
  SharedBytes op_bytes = TAVO_TRY(blocks->get_required(op_id));
  auto op = std::make_shared<const Operation>(TAVO_TRY(decode_operation(*op_bytes)));
  SharedBytes view_bytes = TAVO_TRY(blocks->get_required(op->view));
  auto view = std::make_shared<const View>(TAVO_TRY(decode_view(*view_bytes)));
  std::shared_ptr<const Commit> head;
  // A view without heads, such as the one init writes, leaves the head commit null; with several
  // heads only the first is loaded.
  if (!view->heads.empty()) {
    SharedBytes commit_bytes = TAVO_TRY(blocks->get_required(view->heads.front()));
    head = std::make_shared<const Commit>(TAVO_TRY(decode_commit(*commit_bytes)));
  }
  ReadonlyRepo repo;
  repo.blocks_ = std::move(blocks);
  repo.op_heads_ = std::move(op_heads);
  repo.op_id_ = op_id;
  repo.operation_ = std::move(op);
  repo.view_ = std::move(view);
  repo.head_commit_ = std::move(head);
  return repo;
}

// Reads and checks nothing: `op_id` must be the CID of `op`, and `head` the commit at the view's
// first head, absent if it has none.
ReadonlyRepo ReadonlyRepo::of(std::shared_ptr<Blockstore> blocks,
                              std::shared_ptr<OpHeadsStore> op_heads, const Cid& op_id,
                              Operation op, View view, std::optional<Commit> head) {
  ReadonlyRepo repo;
  repo.blocks_ = std::move(blocks);
  repo.op_heads_ = std::move(op_heads);
  repo.op_id_ = op_id;
  repo.operation_ = std::make_shared<const Operation>(std::move(op));
  repo.view_ = std::make_shared<const View>(std::move(view));
  if (head) repo.head_commit_ = std::make_shared<const Commit>(std::move(*head));
  return repo;
}

std::optional<Cid> ReadonlyRepo::head_commit_cid() const {
  if (view_->heads.empty()) return std::nullopt;
  return view_->heads.front();
}

}  // namespace tavo
