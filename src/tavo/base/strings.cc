/*
 * Formats hexadecimal and checks or decodes UTF-8. Both UTF-8 entry points step through the text
 * with decode_one, which judges one sequence at a time, and stop at the first invalid one.
 */
#include "tavo/base/strings.h"

#include <algorithm>

namespace tavo {

std::string hex_u64(uint64_t v) {
  // Sixteen digits hold the largest 64-bit value; to_chars writes no terminator, so r.ptr marks
  // the end.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// The length of the strict UTF-8 sequence at s[i] and its code point in
// `cp`; 0 when it is not valid, with the length of the bad part in `bad_len`.
size_t decode_one(std::string_view s, size_t i, char32_t& cp, size_t& bad_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // The smallest code point that needs this length. A lower result is an overlong form: C0 80
  // decodes to 0, below the minimum of 0x80.
  uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    bad_len = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= n || (p[i + k] & 0xc0) != 0x80) break;
    cp = (cp << 6) | (p[i + k] & 0x3f);
  }
  if (k < len || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    // k counts the lead byte and the continuation bytes accepted: E2 82 at the end of the text
    // gives 2, the surrogate ED A0 80 gives 3.
    bad_len = std::max<size_t>(k, 1);
    return 0;
  }
  return len;
}

}  // namespace

size_t utf8_valid_up_to(std::string_view s, size_t& bad_len) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t len = decode_one(s, i, cp, bad_len);
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  size_t bad_len = 0;
  char32_t cp;
  while (i < s.size()) {
    size_t len = decode_one(s, i, cp, bad_len);
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace tavo
