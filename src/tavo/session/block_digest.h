// The digest each block of a kept index is checked against: XXH3-64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo {

// By the fastest code the processor runs; the same value whichever runs.
uint64_t block_digest(const uint8_t* data, size_t size);

// The same for processors with 256-bit vectors only (block_digest_avx2.cc).
uint64_t block_digest_avx2(const uint8_t* data, size_t size);

}  // namespace tavo
