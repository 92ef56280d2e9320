/*
 * Range-checked integer conversion, decimal text, and equality of values by kind, then content.
 */
#include "tavo/base/value.h"

#include <cmath>

#include "tavo/base/strings.h"

namespace tavo {

std::optional<int64_t> Integer::to_i64() const {
  if (!negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Negating before subtracting keeps INT64_MIN reachable: magnitude 2^63-1 gives -(2^63-1) - 1.
  return -static_cast<int64_t>(magnitude) - 1;
}

std::string Integer::to_string() const {
  if (!negative) return cat(magnitude);
  // Here magnitude + 1 would wrap to 0, so -2^64 is spelled out.
  if (magnitude == UINT64_MAX) return "-18446744073709551616";
  return cat("-", magnitude + 1);
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // Compared apart, because the variant's own equality would make NaN unequal to NaN.
  if (const double* x = a.get_if<double>()) {
    double y = *b.get_if<double>();
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a.v_ == b.v_;
}

}  // namespace tavo
