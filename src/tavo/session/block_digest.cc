/*
 * Asks the processor about AVX2 on the first call and keeps the answer for every later one.
 */
#include "tavo/session/block_digest.h"

#include <xxhash.h>

namespace tavo {

uint64_t block_digest(const uint8_t* data, size_t size) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 ? block_digest_avx2(data, size) : XXH3_64bits(data, size);
}

}  // namespace tavo
