// Small helpers of the retrieval tests: readable ids and float bit patterns.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "tavo/base/ids.h"
#include "testing/fixtures.h"

namespace tavo::testing {

// An id that sorts by `n` (big-endian in the last two bytes).
inline StableId id_of(unsigned n) {
  Id16 b{};
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return StableId(b);
}

inline StableId id_from_hex(const std::string& hex) {
  Bytes b = from_hex(hex);
  Id16 id{};
  EXPECT_EQ(b.size(), id.size()) << hex;
  for (size_t i = 0; i < id.size() && i < b.size(); ++i) id[i] = b[i];
  return StableId(id);
}

inline float float_from_bits_hex(const std::string& hex) {
  return std::bit_cast<float>(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
}

inline uint32_t bits(float f) {
  return std::bit_cast<uint32_t>(f);
}

}  // namespace tavo::testing
