// The digest of kept blocks compiled for processors with 256-bit vectors: it
// runs about three times as fast as the library's build for any x86-64.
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

#include "tavo/session/block_digest.h"

namespace tavo {

__attribute__((target("avx2"))) uint64_t block_digest_avx2(const uint8_t* data, size_t size) {
  return XXH3_64bits(data, size);
}

}  // namespace tavo
