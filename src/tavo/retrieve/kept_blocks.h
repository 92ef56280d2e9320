// Fixed-size blocks of a vector index that lie outside it, in pieces of
// whole blocks (mapped from a repository file, say), each checked against its
// saved digest the first time it is used. A block that fails its check marks
// the whole set damaged: whoever used it must then drop what it computed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavo {

// Immutable but for the memo of checks; safe to share between threads.
class KeptBlocks {
 public:
  using Digest = uint64_t (*)(const uint8_t* data, size_t size);

  // `pieces` hold `per_piece` blocks each (the last one the rest), readable
  // while `owner` lives; `digests` holds one per block, as `digest` computes.
  KeptBlocks(std::shared_ptr<const void> owner, std::vector<const uint8_t*> pieces,
             size_t per_piece, size_t block_bytes, std::vector<uint64_t> digests, Digest digest);
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  size_t size() const { return digests_.size(); }
  size_t block_bytes() const { return block_bytes_; }
  // Block b, not yet checked.
  const uint8_t* block(size_t b) const {
    return pieces_[b / per_piece_] + (b % per_piece_) * block_bytes_;
  }
  // How many blocks from `first` on (at least one) lie one after another in
  // memory.
  size_t run(size_t first) const;
  // Checks blocks [first, first + count) that are not checked yet; one that
  // does not hold what was saved marks the set damaged().
  void check(size_t first, size_t count = 1) const;
  // Whether any check failed.
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }

 private:
  enum : uint8_t { kUnchecked, kWhole, kBroken };

  std::shared_ptr<const void> owner_;
  std::vector<const uint8_t*> pieces_;
  size_t per_piece_;
  size_t block_bytes_;
  std::vector<uint64_t> digests_;
  Digest digest_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  mutable std::atomic<bool> damaged_{false};
};

}  // namespace tavo
