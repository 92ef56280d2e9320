// The page checksum compiled for processors with 256-bit vectors: about three
// times as fast as the library's build for any x86-64 over a journal record.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// Every function of the library's header is compiled for those processors.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define XXH_INLINE_ALL
#define XXH_VECTOR 2  // the library's name for its 256-bit code
#include <xxhash.h>
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#include "lode/checksum.h"

namespace lode {

__attribute__((target("avx2"))) Checksum checksum_of_avx2(std::span<const uint8_t> bytes) {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

}  // namespace lode
