// BLAKE3, plain and keyed, with extendable output. Portable implementation;
// our inputs are short (chunk windows, CIDs, property values).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo {

using Blake3Key = std::array<uint8_t, 32>;
using Blake3Digest = std::array<uint8_t, 32>;

class Blake3 {
 public:
  // Hash mode.
  Blake3();
  // Keyed-hash mode.
  explicit Blake3(const Blake3Key& key);

  void update(std::span<const uint8_t> data);
  // The first 32 output bytes; the hasher may keep absorbing afterwards.
  Blake3Digest finalize() const;
  // Any number of output bytes (extendable output).
  void finalize_xof(std::span<uint8_t> out) const;

 private:
  struct Output {
    std::array<uint32_t, 8> cv;
    std::array<uint32_t, 16> block;
    uint64_t counter;
    uint32_t block_len;
    uint32_t flags;
  };
  Output chunk_output() const;
  void compress_full_block();
  void push_chunk_cv(std::array<uint32_t, 8> cv);

  std::array<uint32_t, 8> key_words_;
  uint32_t base_flags_;
  // Current chunk.
  std::array<uint32_t, 8> chunk_cv_;
  uint64_t chunk_counter_ = 0;
  std::array<uint8_t, 64> block_{};
  uint32_t block_len_ = 0;
  uint32_t blocks_compressed_ = 0;
  // Chaining values of completed subtrees, one per set bit of chunk_counter_.
  std::vector<std::array<uint32_t, 8>> cv_stack_;
};

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data);

// For each 64-byte message of `inputs`, the first 8 bytes of its keyed
// BLAKE3 digest read as a little-endian integer, into `out` (as long as
// `inputs`). Eight messages are compressed side by side.
void blake3_keyed_64_prefixes(const Blake3Key& key, std::span<const std::array<uint8_t, 64>> inputs,
                              std::span<uint64_t> out);

}  // namespace tavo
