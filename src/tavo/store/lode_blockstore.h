// The block store of a repository file: table "tavo_objects", CID -> bytes.
#pragma once

#include <memory>

#include "tavo/store/blockstore.h"
#include "tavo/store/derived_data.h"
#include "tavo/store/lode_database.h"

namespace tavo {

// Written blocks become durable together, no later than the next op-heads
// update of the same file (see LodeDatabase); delete is durable on return.
class LodeBlockstore final : public Blockstore,
                             public CompactableStore,
                             public CheckableStore,
                             public DerivedData {
 public:
  explicit LodeBlockstore(std::shared_ptr<LodeDatabase> db) : db_(std::move(db)) {}

  std::string debug_string() const override { return "LodeBlockstore { .. }"; }
  Result<bool> has(const Cid& cid) const override { return db_->has_block(cid); }
  Result<SharedBytes> get(const Cid& cid) const override { return db_->get_block(cid); }
  // One read transaction for all of them.
  Result<std::vector<SharedBytes>> get_many(std::span<const Cid> cids) const override {
    return db_->get_blocks(cids);
  }
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override;
  Result<void> delete_block(const Cid& cid) override;
  // Rewrites the repository file densely and shrinks it; see LodeDatabase::compact.
  Result<void> compact() override { return db_->compact(); }
  // Checks every page of the file against its checksum; see LodeDatabase::verify.
  Result<void> check_storage() override { return db_->verify(); }

  // In table "tavo_derived".
  Result<std::optional<Bytes>> read_derived(ByteView key) const override {
    return db_->read_derived(key);
  }
  Result<bool> read_derived_into(ByteView key, std::span<uint8_t> out) const override {
    return db_->read_derived_into(key, out);
  }
  Result<void> write_derived(std::span<const Change> changes) override {
    return db_->write_derived(changes);
  }
  // Holds one read transaction of the file, which keeps the pages it sees.
  Result<View> view_derived(std::span<const Bytes> keys) const override;
  // A large value lies alone in a page, after the page's head and its key.
  size_t large_value_offset(size_t key_size) const override;

 private:
  std::shared_ptr<LodeDatabase> db_;
};

}  // namespace tavo
