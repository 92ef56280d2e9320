#include "tavo/retrieve/token_estimator.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace tavo {
namespace {

// Below 0 and NaN give 0, above the 32-bit range gives its maximum.
uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t HeuristicEstimator::estimate(std::string_view text) const {
  size_t ascii = 0;
  size_t other = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++ascii;
    } else if ((byte & 0xC0) != 0x80) {
      ++other;  // a lead byte starts one non-ASCII character
    }
  }
  uint32_t a = saturate_u32(std::ceil(static_cast<float>(ascii) * 0.25f));
  uint32_t b = saturate_u32(std::ceil(static_cast<float>(other) / 1.5f));
  uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<uint32_t>::max() : sum;
}

}  // namespace tavo
