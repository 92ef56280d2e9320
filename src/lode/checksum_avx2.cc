// The page checksum compiled for processors with 256-bit vectors.
#include <cstddef>
#include <cstdint>

#include "lode/xxh3_avx2.h"

#include "lode/checksum.h"

namespace lode {

__attribute__((target("avx2"))) Checksum checksum_of_avx2(std::span<const uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

}  // namespace lode
