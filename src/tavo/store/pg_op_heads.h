// The op-heads store of a repository in a PostgreSQL database: table
// tavo_op_heads, (repository name, CID) per head.
#pragma once

#include <memory>

#include "tavo/store/blockstore.h"
#include "tavo/store/pg_database.h"

namespace tavo {

class PgOpHeadsStore final : public OpHeadsStore {
 public:
  explicit PgOpHeadsStore(std::shared_ptr<PgDatabase> db) : db_(std::move(db)) {}

  std::string debug_string() const override { return "PgOpHeadsStore { .. }"; }
  // A stored key that is not a CID fails with "parse op-head key: " + the reason.
  Result<std::vector<Cid>> heads() const override { return db_->heads(); }
  // One transaction, durable on return, which also stores every block
  // staged through the same repository's block store. Writers that race
  // from the same old head both land, leaving two heads.
  Result<void> update(const Cid& new_head, std::span<const Cid> old_heads) override {
    return db_->update_heads(new_head, old_heads);
  }

 private:
  std::shared_ptr<PgDatabase> db_;
};

}  // namespace tavo
