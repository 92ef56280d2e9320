/*
 * Keeps blocks in a hash map and heads in a hash set, each store behind its own mutex. Blocks are
 * held by shared pointer, so get hands out the stored object without copying its bytes. A reader
 * therefore keeps what it got even after a put or delete under the same CID.
 */
#include "tavo/store/memory_stores.h"

#include <algorithm>

#include "tavo/base/strings.h"

namespace tavo {

std::string MemoryBlockstore::debug_string() const {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = blocks_.size();
  }
  return cat("MemoryBlockstore { n_blocks: ", n, " }");
}

Result<bool> MemoryBlockstore::has(const Cid& cid) const {
  std::lock_guard lock(mu_);
  return blocks_.contains(cid);
}

Result<SharedBytes> MemoryBlockstore::get(const Cid& cid) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(cid);
  // Absence is a successful result that holds null, not an error.
  if (it == blocks_.end()) return SharedBytes{};
  return it->second;
}

Result<void> MemoryBlockstore::put_unverified(const Cid& cid, Bytes bytes) {
  auto shared = std::make_shared<const Bytes>(std::move(bytes));
  std::lock_guard lock(mu_);
  blocks_.insert_or_assign(cid, std::move(shared));
  return {};
}

Result<void> MemoryBlockstore::delete_block(const Cid& cid) {
  SharedBytes dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = blocks_.find(cid); it != blocks_.end()) {
    dropped = std::move(it->second);
    blocks_.erase(it);
  }
  return {};
}

std::string MemoryOpHeadsStore::debug_string() const {
  size_t n;
  {
    std::lock_guard lock(mu_);
    n = heads_.size();
  }
  return cat("MemoryOpHeadsStore { n_heads: ", n, " }");
}

Result<std::vector<Cid>> MemoryOpHeadsStore::heads() const {
  std::vector<Cid> out;
  {
    std::lock_guard lock(mu_);
    out.assign(heads_.begin(), heads_.end());
  }
  // The set has no useful order; sorting the copy needs no lock.
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> MemoryOpHeadsStore::update(const Cid& new_head, std::span<const Cid> old_heads) {
  std::lock_guard lock(mu_);
  // Both steps share one lock, so heads() cannot see the new head beside the ones it replaces.
  heads_.insert(new_head);
  for (const Cid& old : old_heads) heads_.erase(old);
  return {};
}

}  // namespace tavo
