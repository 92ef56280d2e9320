// The digest of kept blocks compiled for processors with 256-bit vectors.
#include <cstddef>
#include <cstdint>

#include "lode/xxh3_avx2.h"

#include "tavo/session/block_digest.h"

namespace tavo {

__attribute__((target("avx2"))) uint64_t block_digest_avx2(const uint8_t* data, size_t size) {
  return XXH3_64bits(data, size);
}

}  // namespace tavo
