#include "tavo/store/lode_blockstore.h"

namespace tavo {

Result<void> LodeBlockstore::put_unverified(const Cid& cid, Bytes bytes) {
  return db_->stage_block(cid, std::make_shared<const Bytes>(std::move(bytes)));
}

Result<void> LodeBlockstore::delete_block(const Cid& cid) {
  return db_->commit(
      [&](lode::WriteTransaction& txn) -> lode::Result<void> {
        lode::WriteTable* objects = LODE_TRY(txn.open_table(kObjectsTable));
        LODE_TRY(objects->erase(cid.to_bytes()));
        return {};
      },
      lode::Durability::kImmediate);
}

}  // namespace tavo
