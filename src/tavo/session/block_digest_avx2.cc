// The digest of kept blocks compiled for processors with 256-bit vectors: it
// runs about three times as fast as the library's build for any x86-64.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2")
#define XXH_INLINE_ALL
#define XXH_VECTOR 2  // the library's name for its 256-bit code
#include <xxhash.h>
#pragma GCC pop_options

#include "tavo/session/block_digest.h"

namespace tavo {

__attribute__((target("avx2"))) uint64_t block_digest_avx2(const uint8_t* data, size_t size) {
  return XXH3_64bits(data, size);
}

}  // namespace tavo
