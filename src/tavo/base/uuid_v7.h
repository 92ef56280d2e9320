// The UUID version 7 generator behind StableId::mint, split from the process-wide
// instance so that clock and randomness can be driven in tests.
#pragma once

#include <cstdint>
#include <functional>

#include "tavo/base/ids.h"

namespace tavo {

struct UuidV7State {
  uint64_t last_ms = 0;
  uint64_t counter = 0;  // 42 bits
  bool started = false;
};

// Supplies random bits; must abort (internal fault) when the source fails.
struct UuidRandom {
  std::function<uint64_t()> counter_seed;  // 41 random bits
  std::function<uint32_t()> tail;          // 32 random bits
};

// Advances the generator and lays out the id: 48-bit millisecond time, version
// 7, the 42-bit counter around the variant bits, then 32 random bits. Ids come
// out strictly increasing, also when the clock stalls or goes backwards.
Id16 uuid_v7_next(UuidV7State& state, uint64_t unix_ms, const UuidRandom& random);

// The operating system's random source; failure is an internal fault.
void os_random_bytes(void* out, size_t len);

}  // namespace tavo
