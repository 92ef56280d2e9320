/*
 * Widens or narrows an embedding's stored elements to 32-bit floats, and scales float vectors to
 * unit length. Conversion picks a loader by element type, with halves and doubles going through
 * their own converters. Normalising is a separate step that divides by the length computed here,
 * where 0 means the vector stays untouched.
 */
#include "tavo/retrieve/vector_math.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tavo/base/error.h"

namespace tavo {
namespace {

// The smallest magnitude a double needs to round to infinity as a single:
// the single maximum plus half its last unit (a tie, which goes to even,
// and the maximum's last bit is odd).
constexpr double kFloatOverflow = 0x1.ffffffp127;

template <class T>
T load_le(const uint8_t* p) {
  static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
  T v;
  // Copying the bytes avoids a misaligned read, as p need not be aligned for T.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

float half_to_float(uint16_t half) {
  uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Rebias from 15 to 127: half 0x3C00 has exponent 15, which becomes 127 and gives 1.0f.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: shift the mantissa up until its leading 1 is implicit.
    uint32_t e = 113;
    // The smallest subnormal, mantissa 1, shifts ten times, so e ends at 103 and the result is
    // 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

float double_to_float(double v) {
  // NaN and infinities skip this branch, since the cast below handles them.
  if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    float big = std::fabs(v) >= kFloatOverflow ? std::numeric_limits<float>::infinity()
                                               : std::numeric_limits<float>::max();
    return std::signbit(v) ? -big : big;
  }
  return static_cast<float>(v);
}

void embedding_to_f32(const Embedding& e, std::span<float> out) {
  TAVO_ASSERT(out.size() == e.dim && e.vector.size() == e.dim * element_size(e.dtype),
              "embedding_to_f32: size-checked embedding");
  const uint8_t* p = e.vector.data();
  for (size_t i = 0; i < out.size(); ++i) {
    switch (e.dtype) {
      case DType::kF16:
        out[i] = half_to_float(load_le<uint16_t>(p + 2 * i));
        break;
      case DType::kF32:
        out[i] = load_le<float>(p + 4 * i);
        break;
      case DType::kF64:
        out[i] = double_to_float(load_le<double>(p + 8 * i));
        break;
      case DType::kI8:
        // The inner cast keeps the sign: byte 0xFF becomes -1, not 255.
        out[i] = static_cast<float>(static_cast<int8_t>(p[i]));
        break;
    }
  }
}

float normalizing_length(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  float length = std::sqrt(sum);
  // The negated test also catches a NaN sum; elements of 1e20 overflow the sum to infinity and
  // give 0 too.
  if (!(sum > 0.0f) || !std::isfinite(length)) return 0.0f;
  return length;
}

void normalize(std::span<float> v) {
  float length = normalizing_length(v);
  if (length == 0.0f) return;
  for (float& x : v) x /= length;
}

}  // namespace tavo
