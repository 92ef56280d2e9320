// The block store of a repository in a PostgreSQL database: table
// tavo_objects, (repository name, CID) -> bytes.
#pragma once

#include <memory>

#include "tavo/store/blockstore.h"
#include "tavo/store/pg_database.h"

namespace tavo {

// Written blocks reach the server in batches, stored no later than the next
// op-heads update of the same repository handle (see PgDatabase); delete is
// durable on return. Unlike the other stores, put_unverified under a CID
// already stored keeps the stored bytes: other processes may hold them.
class PgBlockstore final : public Blockstore {
 public:
  explicit PgBlockstore(std::shared_ptr<PgDatabase> db) : db_(std::move(db)) {}

  std::string debug_string() const override { return "PgBlockstore { .. }"; }
  Result<bool> has(const Cid& cid) const override { return db_->has_block(cid); }
  Result<SharedBytes> get(const Cid& cid) const override { return db_->get_block(cid); }
  Result<std::vector<SharedBytes>> get_many(std::span<const Cid> cids) const override {
    return db_->get_blocks(cids);
  }
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override {
    return db_->stage_block(cid, std::make_shared<const Bytes>(std::move(bytes)));
  }
  Result<void> delete_block(const Cid& cid) override { return db_->delete_block(cid); }

 private:
  std::shared_ptr<PgDatabase> db_;
};

}  // namespace tavo
