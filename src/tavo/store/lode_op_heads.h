// The op-heads store of a repository file: table "tavo_op_heads", CID -> unit.
#pragma once

#include <memory>

#include "tavo/store/blockstore.h"
#include "tavo/store/lode_database.h"

namespace tavo {

class LodeOpHeadsStore final : public OpHeadsStore {
 public:
  explicit LodeOpHeadsStore(std::shared_ptr<LodeDatabase> db) : db_(std::move(db)) {}

  std::string debug_string() const override { return "LodeOpHeadsStore { .. }"; }
  // A key that is not a CID fails with "parse op-head key: " + the reason.
  Result<std::vector<Cid>> heads() const override;
  // One durable write transaction, which also carries every block written
  // through the same file's block store since its last commit.
  Result<void> update(const Cid& new_head, std::span<const Cid> old_heads) override;

 private:
  std::shared_ptr<LodeDatabase> db_;
};

}  // namespace tavo
