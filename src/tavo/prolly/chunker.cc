/*
 * Slides each key into a window of the last four and cuts a chunk where the window's keyed hash is
 * at most the threshold, within the size limits. A cut resets only the count, leaving old keys in
 * the window.
 */
#include "tavo/prolly/chunker.h"

#include <cstring>

namespace tavo {

uint64_t window_hash(std::span<const uint8_t, kWindowBytes> window) {
  Blake3Digest d = blake3_keyed(kBoundaryHashKey, window);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  return v;
}

void Chunker::push_inside(const ProllyKey& key) {
  std::memmove(window_.data(), window_.data() + 16, kWindowBytes - 16);
  std::memcpy(window_.data() + kWindowBytes - 16, key.bytes().data(), 16);
  ++count_;
}

void window_hashes(std::span<const std::array<uint8_t, kWindowBytes>> windows,
                   std::span<uint64_t> out) {
  blake3_keyed_64_prefixes(kBoundaryHashKey, windows, out);
}

bool Chunker::push(const ProllyKey& key) {
  push_inside(key);
  // Short-circuiting skips the hash for items 1 to 15 and 512; by item 16 the window holds only
  // this chunk's keys.
  bool ends = count_ >= kMaxChunkItems ||
              (count_ >= kMinChunkItems && window_hash(window_) <= kBoundaryThreshold);
  if (ends) count_ = 0;
  return ends;
}

bool Chunker::push(const ProllyKey& key, uint64_t hash) {
  push_inside(key);
  bool ends = count_ >= kMaxChunkItems || (count_ >= kMinChunkItems && hash <= kBoundaryThreshold);
  if (ends) count_ = 0;
  return ends;
}

}  // namespace tavo
