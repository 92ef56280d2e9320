// Page and slot checksums: XXH3-128 with seed 0.
#pragma once

#include <cstdint>
#include <span>

namespace lode {

struct Checksum {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const Checksum&) const = default;
};

// By the fastest code the processor runs; the same value whichever runs.
Checksum checksum_of(std::span<const uint8_t> bytes);
// The same for processors with 256-bit vectors only (checksum_avx2.cc).
Checksum checksum_of_avx2(std::span<const uint8_t> bytes);

// Stored as a 16-byte little-endian unsigned integer.
void store_checksum(uint8_t* out, Checksum c);
Checksum load_checksum(const uint8_t* in);

}  // namespace lode
