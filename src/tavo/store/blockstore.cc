/*
 * Implements the block store operations that rest on the virtual get and put_unverified, and the
 * walk that follows links from one or more roots. The walk keeps a stack of blocks still to read
 * and a set of those ever pushed; a call to next pops one block, pushes its unseen links and
 * returns it. The first read or decode error, or a missing block, ends the walk for good.
 */
#include "tavo/store/blockstore.h"

#include <algorithm>

#include "tavo/base/links.h"
#include "tavo/base/strings.h"

namespace tavo {

Result<void> Blockstore::put(const Cid& claimed, Bytes bytes) {
  // Hashing happens here, before any store lock is taken.
  if (std::optional<Cid> computed = claimed.recompute(bytes)) {
    if (*computed != claimed) return std::unexpected(Error::cid_mismatch(claimed, *computed));
  }
  return put_unverified(claimed, std::move(bytes));
}

Result<SharedBytes> Blockstore::get_required(const Cid& cid) const {
  SharedBytes b = TAVO_TRY(get(cid));
  if (!b) return std::unexpected(Error::not_found(cid));
  return b;
}

Result<std::vector<SharedBytes>> Blockstore::get_many(std::span<const Cid> cids) const {
  std::vector<SharedBytes> out;
  out.reserve(cids.size());
  for (const Cid& cid : cids) out.push_back(TAVO_TRY(get(cid)));
  return out;
}

BlockWalk Blockstore::walk(const Cid& root) const {
  // shared_from_this gives the walk its own share of the store, so the store must already be held
  // by a shared_ptr.
  return BlockWalk(shared_from_this(), root);
}

BlockWalk Blockstore::walk(std::span<const Cid> roots) const {
  return BlockWalk(shared_from_this(), roots);
}

BlockWalk::BlockWalk(std::shared_ptr<const Blockstore> store, const Cid& root)
    : store_(std::move(store)), stack_{root}, visited_{root} {}

BlockWalk::BlockWalk(std::shared_ptr<const Blockstore> store, std::span<const Cid> roots)
    : store_(std::move(store)) {
  // With roots A, B, A the stack is filled as A, B and then reversed to B, A, so A is popped
  // first.
  for (const Cid& root : roots) {
    if (visited_.insert(root).second) stack_.push_back(root);
  }
  // The stack pops from the back.
  std::reverse(stack_.begin(), stack_.end());
}

std::optional<Result<BlockWalk::Item>> BlockWalk::next() {
  if (finished_ || stack_.empty()) return std::nullopt;
  Cid cid = stack_.back();
  stack_.pop_back();
  auto got = store_->get(cid);
  if (!got) {
    finished_ = true;
    return std::unexpected(std::move(got).error());
  }
  if (!*got) {
    finished_ = true;
    return std::unexpected(Error::not_found(cid));
  }
  if (cid.codec() == Cid::kDagCbor) {
    auto links = block_links(**got);
    if (!links) {
      finished_ = true;
      // The codec error's own message, without the "codec: " category prefix.
      return std::unexpected(Error::io(
          cat("decode links for ", cid.to_string(), ": ", links.error().inner_message())));
    }
    // Pushed last to first so that children are visited in document order.
    for (auto it = links->rbegin(); it != links->rend(); ++it) {
      // Marked when pushed, not when popped, so a block linked from several places is put on the
      // stack only once.
      if (visited_.insert(*it).second) stack_.push_back(*it);
    }
  }
  return Item{cid, std::move(*got)};
}

Result<Cid> put_block(Blockstore& store, Result<Block> block) {
  if (!block) return std::unexpected(std::move(block).error());
  TAVO_TRY(store.put_unverified(block->cid, std::move(block->bytes)));
  return block->cid;
}

}  // namespace tavo
