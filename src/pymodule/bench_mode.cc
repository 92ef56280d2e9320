#include "pymodule/bench_mode.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavo::py {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct CodePoint {
  char32_t value;
  size_t begin;  // byte offsets in the text
  size_t end;
};

// Strict UTF-8 decoding (no overlong forms, surrogates or values past
// U+10FFFF); nullopt when the text is not valid.
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view s) {
  std::vector<CodePoint> out;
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
    out.push_back({c, i, i + len});
    i += len;
  }
  return out;
}

}  // namespace

bool bench_value_is_on(std::optional<std::string_view> value) {
  if (!value) return false;
  auto points = decode_utf8(*value);
  if (!points) return false;
  size_t first = 0;
  size_t last = points->size();
  while (first < last && is_white_space((*points)[first].value)) ++first;
  while (last > first && is_white_space((*points)[last - 1].value)) --last;
  if (first == last) return false;
  std::string word(
      value->substr((*points)[first].begin, (*points)[last - 1].end - (*points)[first].begin));
  for (char& ch : word) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return word != "0" && word != "no" && word != "off" && word != "false";
}

bool bench_mode() {
  const char* raw = std::getenv("TAVO_BENCH");
  return bench_value_is_on(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace tavo::py
