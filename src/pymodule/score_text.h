// The score as the result classes' repr texts print it.
#pragma once

#include <string>

namespace tavo::py {

// Fixed-point with exactly four decimals ("0.0164"); NaN as "NaN", the
// infinities as "inf" and "-inf". Independent of the C locale.
std::string score_text(float score);

}  // namespace tavo::py
