// Small text helpers: concatenation of strings and numbers, hexadecimal.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo {

namespace strings_detail {
inline void append(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append(std::string& out, char c) {
  out.push_back(c);
}
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace strings_detail

// Concatenates strings, characters and integers (in decimal).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (strings_detail::append(out, parts), ...);
  return out;
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the length of the valid prefix of `s`, s.size() when all of it is valid;
// otherwise `bad_len` is the length of the invalid sequence found there.
size_t utf8_valid_up_to(std::string_view s, size_t& bad_len);
inline bool is_utf8(std::string_view s) {
  size_t bad_len = 0;
  return utf8_valid_up_to(s, bad_len) == s.size();
}
// The code points of strict UTF-8 text; nullopt when it is not valid.
std::optional<std::u32string> decode_utf8(std::string_view s);

// Lower-case hexadecimal of an unsigned value, no leading zeros ("0" for 0).
std::string hex_u64(uint64_t v);
// Lower-case hexadecimal of bytes, two digits per byte.
std::string hex_bytes(std::span<const uint8_t> bytes);

}  // namespace tavo
