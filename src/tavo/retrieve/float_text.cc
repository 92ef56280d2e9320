/*
 * Builds positional text from the scientific output of std::to_chars by collecting its digits and
 * placing the decimal point according to the exponent.
 */
#include "tavo/retrieve/float_text.h"

#include <charconv>
#include <cmath>

#include "tavo/base/error.h"

namespace tavo {

std::string float_text(double v) {
  // Non-finite values must leave here, because their text has no exponent for the parsing below to
  // find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Scientific form gives the shortest round-trip digits and the exponent:
  // "-d.ddde-XX" or "de+XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  TAVO_ASSERT(ec == std::errc(), "float_text: to_chars has room for any double");
  std::string_view sci(buf, end);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // std::from_chars accepts a minus sign but not a plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // Digits before the decimal point.
  long whole = static_cast<long>(exponent) + 1;
  long n = static_cast<long>(digits.size());
  // 0.05 arrives as "5e-02", so whole is -1 and one zero goes between "0." and "5". 1500 has
  // digits "15" and whole 4, so two zeros follow; 12.5 has whole 2 and splits its digits.
  if (whole <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-whole), '0');
    out.append(digits);
  } else if (whole >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(whole - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(whole));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(whole));
  }
  return out;
}

}  // namespace tavo
