/*
 * Computes XXH3-128 checksums, through AVX2 code where the processor has it, and serializes them.
 */
#include "lode/checksum.h"

#include <xxhash.h>

#include "lode/bytes.h"

namespace lode {

Checksum checksum_of(std::span<const uint8_t> bytes) {
  // Probed once, on the first call; AVX2 instructions would fault on processors without them.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) return checksum_of_avx2(bytes);
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

void store_checksum(uint8_t* out, Checksum c) {
  // Low half first, as load_checksum reads it.
  store_u64(out, c.low);
  store_u64(out + 8, c.high);
}

Checksum load_checksum(const uint8_t* in) {
  return Checksum{load_u64(in), load_u64(in + 8)};
}

}  // namespace lode
