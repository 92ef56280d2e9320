// In-memory stores behind Repo.init_memory(): one map or set, one mutex each.
#pragma once

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tavo/store/blockstore.h"

namespace tavo {

// Blocks by CID. The bytes are not checked against the CID, and a later put under the same CID
// replaces the earlier one.
class MemoryBlockstore final : public Blockstore {
 public:
  std::string debug_string() const override;
  Result<bool> has(const Cid& cid) const override;
  Result<SharedBytes> get(const Cid& cid) const override;
  Result<void> put_unverified(const Cid& cid, Bytes bytes) override;
  Result<void> delete_block(const Cid& cid) override;

 private:
  mutable std::mutex mu_;
  // Values are not null, since put_unverified makes a new object for each; get can therefore use
  // null for absent.
  std::unordered_map<Cid, SharedBytes, CidHash> blocks_;
};

class MemoryOpHeadsStore final : public OpHeadsStore {
 public:
  std::string debug_string() const override;
  Result<std::vector<Cid>> heads() const override;
  Result<void> update(const Cid& new_head, std::span<const Cid> old_heads) override;

 private:
  mutable std::mutex mu_;
  // Being a set, it keeps a head inserted twice once.
  std::unordered_set<Cid, CidHash> heads_;
};

}  // namespace tavo
