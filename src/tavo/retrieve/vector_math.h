// Element conversion of stored embeddings to 32-bit floats, and the unit
// normalisation shared by stored vectors and queries.
#pragma once

#include <cstdint>
#include <span>

#include "tavo/model/embedding.h"

namespace tavo {

// Exact IEEE half to single: subnormals, infinities and NaN payloads kept.
float half_to_float(uint16_t half);

// Rounds to the nearest single (ties to even); beyond the single range it
// gives an infinity like any IEEE conversion, without relying on the cast.
float double_to_float(double v);

// Writes the embedding's elements as floats into `out` (dim of them): f16 and
// f64 converted as above, f32 as is, i8 as the signed integer value. The
// vector must hold exactly dim elements.
void embedding_to_f32(const Embedding& e, std::span<float> out);

// Divides every element by the vector's length when the sum of squares is
// above 0 and its square root finite; otherwise leaves the vector as it is.
void normalize(std::span<float> v);

// The length normalize(v) divides every element by, or 0 when it leaves the
// vector as it is.
float normalizing_length(std::span<const float> v);

}  // namespace tavo
