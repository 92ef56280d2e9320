/*
 * Builds sets of fixed-size blocks, extends them by a tail, and compares blocks with their digests
 * on first use. A set starts with every block unchecked; check() records each outcome in state_
 * and raises damaged_, which is never lowered. with_tail() leaves its source as it is and returns
 * a new set that shares the kept pieces and copies their outcomes.
 */
#include "tavo/retrieve/kept_blocks.h"

#include <algorithm>

#include "tavo/base/error.h"

namespace tavo {
namespace {

// How far ahead of the block being checked the next one is fetched.
constexpr size_t kAheadBytes = size_t{16} << 10;

}  // namespace

// Member order matters: owned_from_ and state_ take their sizes from the members pieces_ and
// digests_, which are already moved into by then.
KeptBlocks::KeptBlocks(std::shared_ptr<const void> owner, std::vector<const uint8_t*> pieces,
                       size_t per_piece, size_t block_bytes, std::vector<uint64_t> digests,
                       Digest digest)
    : owner_(std::move(owner)),
      pieces_(std::move(pieces)),
      owned_from_(pieces_.size()),
      per_piece_(per_piece),
      block_bytes_(block_bytes),
      digests_(std::move(digests)),
      digest_(digest),
      state_(std::make_unique<std::atomic<uint8_t>[]>(digests_.size())) {
  // Rounds up: 10 blocks at 4 per piece need 3 pieces.
  TAVO_ASSERT(per_piece_ > 0 && pieces_.size() == (digests_.size() + per_piece_ - 1) / per_piece_,
              "kept blocks: pieces hold the blocks");
}

std::shared_ptr<const KeptBlocks> KeptBlocks::with_tail(
    const KeptBlocks& from, size_t first, size_t total,
    const std::function<void(size_t, uint8_t*)>& fill) {
  TAVO_ASSERT(first % from.per_piece_ == 0 && first <= from.size() && first <= total,
              "kept blocks: a tail starts at a piece");
  const size_t keep = first / from.per_piece_;
  std::vector<const uint8_t*> pieces(from.pieces_.begin(),
                                     from.pieces_.begin() + static_cast<ptrdiff_t>(keep));
  std::vector<uint64_t> digests(from.digests_.begin(),
                                from.digests_.begin() + static_cast<ptrdiff_t>(first));
  // With owned_from_ 3 and keep 4, one owned piece is shared; with keep 2 none is, and owned
  // pieces start at 2.
  const size_t owned_from = std::min(from.owned_from_, keep);
  std::vector<std::shared_ptr<const float[]>> owned(
      from.owned_.begin(), from.owned_.begin() + static_cast<ptrdiff_t>(keep - owned_from));
  for (size_t b = first; b < total; b += from.per_piece_) {
    const size_t blocks = std::min(from.per_piece_, total - b);
    const size_t bytes = blocks * from.block_bytes_;
    // Allocated as floats so that the block bytes are aligned for them, rounded up to whole
    // floats.
    std::shared_ptr<float[]> piece(new float[(bytes + sizeof(float) - 1) / sizeof(float)]());
    auto* at = reinterpret_cast<uint8_t*>(piece.get());
    for (size_t k = 0; k < blocks; ++k) {
      uint8_t* out = at + k * from.block_bytes_;
      fill(b + k, out);
      digests.push_back(from.digest_(out, from.block_bytes_));
    }
    pieces.push_back(at);
    owned.push_back(std::move(piece));
  }
  auto out = std::make_shared<KeptBlocks>(from.owner_, std::move(pieces), from.per_piece_,
                                          from.block_bytes_, std::move(digests), from.digest_);
  // The constructor took every piece as lying outside, so the split is set here.
  out->owned_from_ = owned_from;
  out->owned_ = std::move(owned);
  for (size_t b = 0; b < first; ++b) {
    out->state_[b].store(from.state_[b].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // Damage carries over even if the broken block lies past `first`.
  if (from.damaged()) out->damaged_.store(true, std::memory_order_release);
  return out;
}

size_t KeptBlocks::run(size_t first) const {
  // With 10 blocks, 4 per piece, run(5) is 3 and run(9) is 1.
  return std::max<size_t>(1, std::min(size(), (first / per_piece_ + 1) * per_piece_) - first);
}

void KeptBlocks::check(size_t first, size_t count) const {
  for (size_t b = first; b < first + count; ++b) {
    // The blocks never change: a check raced by another thread's comes to
    // the same answer, so plain relaxed stores of it suffice.
    uint8_t s = state_[b].load(std::memory_order_relaxed);
    if (s == kUnchecked) {
      // The blocks may lie in pages of their own, which the hardware does
      // not read ahead across: a block further on in the run is asked for
      // while this one is hashed.
      if (size_t ahead = b + std::max<size_t>(1, kAheadBytes / block_bytes_);
          ahead < first + count) {
        const uint8_t* next = block(ahead);
        for (size_t at = 0; at < block_bytes_; at += 64) __builtin_prefetch(next + at);
      }
      s = digest_(block(b), block_bytes_) == digests_[b] ? kWhole : kBroken;
      state_[b].store(s, std::memory_order_relaxed);
    }
    // Also reached for a remembered failure, so a copied kBroken marks the new set too.
    if (s == kBroken) damaged_.store(true, std::memory_order_release);
  }
}

}  // namespace tavo
