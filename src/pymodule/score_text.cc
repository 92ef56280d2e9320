#include "pymodule/score_text.h"

#include <charconv>
#include <cmath>

namespace tavo::py {

std::string score_text(float score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  char buf[64];  // a float's largest value has 39 integer digits
  std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(score), std::chars_format::fixed, 4);
  return std::string(buf, r.ptr);
}

}  // namespace tavo::py
