#include "tavo/retrieve/kept_blocks.h"

#include <algorithm>

#include "tavo/base/error.h"

namespace tavo {
namespace {

// How far ahead of the block being checked the next one is fetched.
constexpr size_t kAheadBytes = size_t{16} << 10;

}  // namespace

KeptBlocks::KeptBlocks(std::shared_ptr<const void> owner, std::vector<const uint8_t*> pieces,
                       size_t per_piece, size_t block_bytes, std::vector<uint64_t> digests,
                       Digest digest)
    : owner_(std::move(owner)),
      pieces_(std::move(pieces)),
      per_piece_(per_piece),
      block_bytes_(block_bytes),
      digests_(std::move(digests)),
      digest_(digest),
      state_(std::make_unique<std::atomic<uint8_t>[]>(digests_.size())) {
  TAVO_ASSERT(per_piece_ > 0 && pieces_.size() == (digests_.size() + per_piece_ - 1) / per_piece_,
              "kept blocks: pieces hold the blocks");
}

size_t KeptBlocks::run(size_t first) const {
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
    if (s == kBroken) damaged_.store(true, std::memory_order_release);
  }
}

}  // namespace tavo
