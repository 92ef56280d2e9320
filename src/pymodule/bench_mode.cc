#include "pymodule/bench_mode.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace tavo::py {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Strict UTF-8 decoding (no overlong forms, surrogates or values past
// U+10FFFF); nullopt when the text is not valid.
std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = byte(i);
    size_t len = b0 < 0x80                  ? 1
                 : b0 >= 0xC2 && b0 <= 0xDF ? 2
                 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                 : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                            : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (byte(i + k) & 0x3F);
    }
    bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += len;
  }
  return out;
}

bool value_is_on(std::string_view raw) {
  std::optional<std::u32string> text = decode_utf8(raw);
  if (!text) return false;
  size_t first = 0;
  size_t last = text->size();
  while (first < last && is_white_space((*text)[first])) ++first;
  while (last > first && is_white_space((*text)[last - 1])) --last;
  std::string word;
  for (size_t i = first; i < last; ++i) {
    char32_t c = (*text)[i];
    if (c >= 0x80) return true;  // no off word has a non-ASCII character
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    word.push_back(static_cast<char>(c));
  }
  return word != "" && word != "0" && word != "no" && word != "off" && word != "false";
}

}  // namespace

bool bench_mode() {
  const char* raw = std::getenv("TAVO_BENCH");
  return raw != nullptr && value_is_on(raw);
}

}  // namespace tavo::py
