// Decimal text of a 64-bit float: the shortest digits that read back to the
// same value, written positionally (no exponent), as rendered prompts show it.
#pragma once

#include <string>

namespace tavo {

// 2.0 -> "2", 0.5 -> "0.5", 1e-7 -> "0.0000001", 1e21 -> "1" and 21 zeros,
// -0.0 -> "-0". Non-finite values (never stored) print as "NaN", "inf", "-inf".
std::string float_text(double v);

}  // namespace tavo
