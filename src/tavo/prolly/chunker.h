// The content-defined boundary rule shared by every level of a Prolly tree:
// items arrive in ascending key order and the chunker tells after each one
// whether the current chunk ends there. Only keys matter, never values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavo/base/blake3.h"
#include "tavo/base/ids.h"

namespace tavo {

// The boundary rule's constants; part of the stored format (they fix every
// tree's shape and so every chunk CID).
inline constexpr size_t kMinChunkItems = 16;
inline constexpr size_t kMaxChunkItems = 512;
inline constexpr size_t kWindowItems = 4;
inline constexpr size_t kWindowBytes = kWindowItems * 16;
// A window cuts when its hash is at most this (probability 1/48).
inline constexpr uint64_t kBoundaryThreshold = 0x0555555555555554;
// "tavo-prolly-rh-1" followed by 16 zero bytes.
inline constexpr Blake3Key kBoundaryHashKey = {'t', 'a', 'v', 'o', '-', 'p', 'r', 'o',
                                               'l', 'l', 'y', '-', 'r', 'h', '-', '1'};

// The first 8 bytes of the keyed BLAKE3 of a window, little-endian.
uint64_t window_hash(std::span<const uint8_t, kWindowBytes> window);
// window_hash of each window, into `out`; faster per window than one by one.
void window_hashes(std::span<const std::array<uint8_t, kWindowBytes>> windows,
                   std::span<uint64_t> out);

class Chunker {
 public:
  // Adds the next item; true when the current chunk ends after it. The next
  // item then starts a new chunk with a fresh window.
  bool push(const ProllyKey& key);
  // The same, with the hash of the window the item completes (its key and
  // the three before it) given.
  bool push(const ProllyKey& key, uint64_t window_hash);
  // Adds an item known not to end the chunk, because an earlier cut of the
  // same chunk from the same start went on past it; spares the hash.
  void push_inside(const ProllyKey& key);
  // Items in the current, unfinished chunk.
  size_t size() const { return count_; }
  // The keys of the last four items pushed, oldest first (zeros before the
  // first four), whatever chunk they went into.
  std::span<const uint8_t, kWindowBytes> last_keys() const { return window_; }
  // Drops the current chunk and starts afresh.
  void reset() { count_ = 0; }

 private:
  // The last four keys, oldest first; the window once count_ >= 4.
  std::array<uint8_t, kWindowBytes> window_{};
  size_t count_ = 0;
};

}  // namespace tavo
