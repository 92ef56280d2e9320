/*
 * Checks the vector conversions and normalization against results worked out independently: a
 * formula for each half value, the compiler's own double-to-float cast, and hand-written tables.
 * Float results are mostly compared by bit pattern, because plain equality treats -0.0 and 0.0 as
 * the same and a NaN as unequal to itself. The `embedding` helper packs numbers into raw element
 * bytes, which `embedding_to_f32` must then decode for each dtype.
 */
#include "tavo/retrieve/vector_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "retrieve/test_ids.h"

namespace tavo {
namespace {

using testing::bits;

// Every half value against its value computed from the format's definition
// with ldexp in double precision.
TEST(HalfToFloat, AllValuesExact) {
  // The counter is wider than 16 bits because a `uint16_t` would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    int sign = h >> 15;
    int exponent = (h >> 10) & 0x1F;
    int mantissa = h & 0x3FF;
    float got = half_to_float(static_cast<uint16_t>(h));
    if (exponent == 0x1F) {
      if (mantissa == 0) {
        EXPECT_TRUE(std::isinf(got)) << h;
      } else {
        ASSERT_TRUE(std::isnan(got)) << h;
        // A float has 23 mantissa bits and a half has 10, so the payload sits 13 bits up. It must
        // survive unchanged: 0x7C01 has to give 1, while setting the quiet bit would give 0x201.
        EXPECT_EQ((bits(got) >> 13) & 0x3FF, static_cast<uint32_t>(mantissa)) << "payload " << h;
      }
      EXPECT_EQ(std::signbit(got), sign == 1) << h;
      continue;
    }
    // Exponent 0 has no implicit leading bit. Otherwise 1024 supplies it: 0x3C00 has exponent 15
    // and mantissa 0, giving 1024 * 2^-10 = 1.
    double magnitude =
        exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    double want = sign ? -magnitude : magnitude;
    EXPECT_EQ(static_cast<double>(got), want) << h;
    EXPECT_EQ(std::signbit(got), sign == 1) << h;
  }
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
}

TEST(DoubleToFloat, RoundsToNearestAndOverflowsToInfinity) {
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    double in;
    float out;
  };
  // In the third case 1 + 3 * 2^-24 lies midway between 1 + 2^-23 and 1 + 2^-22, and the tie goes
  // up to the even mantissa.
  const Case cases[] = {
      {0.1, 0.1f},
      {1.0 + std::ldexp(1.0, -24), 1.0f},  // a tie goes to even
      {1.0 + 3 * std::ldexp(1.0, -24), 1.0f + std::ldexp(1.0f, -22)},
      {0x1.fffffep127, kMax},
      {0x1.fffffefffffffp127, kMax},  // just below the rounding midpoint
      {0x1.ffffffp127, kInf},         // the midpoint: ties to even, i.e. up
      {1e300, kInf},
      {-1e300, -kInf},
      {1e-50, 0.0f},
      {-1e-50, -0.0f},
      {std::numeric_limits<double>::infinity(), kInf},
  };
  for (const Case& c : cases) {
    float got = double_to_float(c.in);
    EXPECT_EQ(bits(got), bits(c.out)) << c.in;
  }
  EXPECT_TRUE(std::isnan(double_to_float(std::nan(""))));
  std::mt19937_64 rng(3);
  for (int i = 0; i < 10000; ++i) {
    // The factor runs from -0.9 to about 0.94 and the exponent from -100 to 99, so the reference
    // cast stays within float range, where it is defined.
    double v =
        std::ldexp(static_cast<double>(rng()) / 1e19 - 0.9, static_cast<int>(rng() % 200) - 100);
    EXPECT_EQ(bits(double_to_float(v)), bits(static_cast<float>(v))) << v;
  }
}

Embedding embedding(DType dtype, std::initializer_list<double> values) {
  Embedding e;
  e.model = "m";
  e.dtype = dtype;
  e.dim = static_cast<uint32_t>(values.size());
  for (double v : values) {
    uint8_t buf[8];
    size_t n = element_size(dtype);
    switch (dtype) {
      case DType::kF16: {  // values are half bit patterns here
        auto h = static_cast<uint16_t>(v);
        std::memcpy(buf, &h, 2);
        break;
      }
      case DType::kF32: {
        float f = static_cast<float>(v);
        std::memcpy(buf, &f, 4);
        break;
      }
      case DType::kF64:
        std::memcpy(buf, &v, 8);
        break;
      case DType::kI8:
        // Going through `int8_t` keeps negatives defined, since a negative double cannot be
        // converted directly to an unsigned type; -128 becomes byte 0x80.
        buf[0] = static_cast<uint8_t>(static_cast<int8_t>(v));
        break;
    }
    e.vector.insert(e.vector.end(), buf, buf + n);
  }
  return e;
}

TEST(EmbeddingToF32, EachDType) {
  struct Case {
    Embedding e;
    std::vector<float> want;
  };
  const Case cases[] = {
      {embedding(DType::kF16, {0x3C00, 0x8000, 0xC000, 0x7C00}),
       {1.0f, -0.0f, -2.0f, std::numeric_limits<float>::infinity()}},
      {embedding(DType::kF32, {0.1, -3.5}), {0.1f, -3.5f}},
      {embedding(DType::kF64, {0.1, 1e300}), {0.1f, std::numeric_limits<float>::infinity()}},
      {embedding(DType::kI8, {-128, -1, 0, 127}), {-128.0f, -1.0f, 0.0f, 127.0f}},
      {embedding(DType::kF32, {}), {}},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.e.dim);
    embedding_to_f32(c.e, out);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bits(out[i]), bits(c.want[i])) << i;
  }
}

TEST(Normalize, UnitLengthOrUnchanged) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> in;
    std::vector<float> want;
  };
  // Vectors whose squared length is zero or not finite must come back as they were. The 1e30 case
  // also requires the squares to be summed in float, as a double would hold 2e60 and scale the
  // vector.
  const Case cases[] = {
      {{3, 4}, {0.6f, 0.8f}},
      {{0, 0, 0}, {0, 0, 0}},
      {{1, kInf}, {1, kInf}},
      {{1e30f, 1e30f}, {1e30f, 1e30f}},  // the sum of squares overflows
      {{1e-30f, 0}, {1e-30f, 0}},        // underflows to 0
      {{-2}, {-1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.in;
    normalize(v);
    EXPECT_EQ(v, c.want);
  }
  // Kept out of the table because a NaN element would make the vector comparison fail even when
  // nothing changed.
  std::vector<float> nan{1, kNaN};
  normalize(nan);
  EXPECT_EQ(nan[0], 1.0f);
}

}  // namespace
}  // namespace tavo
