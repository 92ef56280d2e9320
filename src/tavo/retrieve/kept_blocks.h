// Fixed-size blocks of a vector index that lie outside it, in pieces of
// whole blocks (mapped from a repository file, say), each checked against its
// saved digest the first time it is used. A block that fails its check marks
// the whole set damaged: whoever used it must then drop what it computed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  size_t per_piece() const { return per_piece_; }
  uint64_t digest_of(size_t b) const { return digests_[b]; }

  // Where the last piece starts (0 when there are no blocks): what
  // with_tail keeps of these blocks ends there.
  size_t last_piece_start() const {
    return pieces_.empty() ? 0 : (pieces_.size() - 1) * per_piece_;
  }
  // These blocks up to `first` (a piece's start), where they lie and with
  // what was checked of them, then blocks up to `total` in memory of their
  // own, each zeroed and written by `fill(b, out)`; a new block's digest is
  // taken of what fill wrote. Appending to a large set of blocks so costs
  // what one piece and the new blocks do.
  static std::shared_ptr<const KeptBlocks> with_tail(
      const KeptBlocks& from, size_t first, size_t total,
      const std::function<void(size_t, uint8_t*)>& fill);
  // The first block in memory of its own (size() when none): the blocks
  // before it lie where the set was read from.
  size_t first_owned() const { return std::min(size(), owned_from_ * per_piece_); }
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
  // Pieces from owned_from_ on lie in owned_ (one each).
  size_t owned_from_;
  std::vector<std::shared_ptr<const float[]>> owned_;
  size_t per_piece_;
  size_t block_bytes_;
  std::vector<uint64_t> digests_;
  Digest digest_;
  std::unique_ptr<std::atomic<uint8_t>[]> state_;
  mutable std::atomic<bool> damaged_{false};
};

}  // namespace tavo
