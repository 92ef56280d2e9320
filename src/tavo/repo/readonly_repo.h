// A repository pinned at one operation: the two stores, the operation, its
// view and the view's first head commit. Immutable and cheap to copy; a commit
// produces a new one.
#pragma once

#include <memory>
#include <optional>

#include "tavo/model/commit.h"
#include "tavo/model/operation.h"
#include "tavo/model/view.h"
#include "tavo/store/blockstore.h"

namespace tavo {

class ReadonlyRepo {
 public:
  // Writes the empty view and the root operation (with the verifying put) and
  // registers the root operation as a head. Meant for empty op-heads stores.
  static Result<ReadonlyRepo> init(std::shared_ptr<Blockstore> blocks,
                                   std::shared_ptr<OpHeadsStore> op_heads);
  // Pins the current head, merging first when there are several heads.
  // No head: "repository not initialized (op-heads store is empty)".
  static Result<ReadonlyRepo> open(std::shared_ptr<Blockstore> blocks,
                                   std::shared_ptr<OpHeadsStore> op_heads);
  // Reads the operation, its view and the view's first head commit.
  static Result<ReadonlyRepo> load_at(std::shared_ptr<Blockstore> blocks,
                                      std::shared_ptr<OpHeadsStore> op_heads, const Cid& op_id);
  // The repository at an operation whose objects the caller just wrote, as
  // load_at would read them back.
  static ReadonlyRepo of(std::shared_ptr<Blockstore> blocks, std::shared_ptr<OpHeadsStore> op_heads,
                         const Cid& op_id, Operation op, View view, std::optional<Commit> head);

  const Cid& op_id() const { return op_id_; }
  const Operation& operation() const { return *operation_; }
  const View& view() const { return *view_; }
  // The decoded head commit, or nullptr when the view has no heads.
  const std::shared_ptr<const Commit>& head_commit() const { return head_commit_; }
  // The first entry of the view's heads.
  std::optional<Cid> head_commit_cid() const;
  const std::shared_ptr<Blockstore>& blockstore() const { return blocks_; }
  const std::shared_ptr<OpHeadsStore>& op_heads_store() const { return op_heads_; }

 private:
  ReadonlyRepo() = default;

  std::shared_ptr<Blockstore> blocks_;
  std::shared_ptr<OpHeadsStore> op_heads_;
  Cid op_id_;
  std::shared_ptr<const Operation> operation_;
  std::shared_ptr<const View> view_;
  std::shared_ptr<const Commit> head_commit_;
};

}  // namespace tavo
