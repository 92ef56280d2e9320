/*
 * Reads the TAVO_BENCH environment variable on each call and turns its text into a yes or no. An
 * unset variable is off; a set one is on unless it holds one of a few off words.
 */
#include "pymodule/bench_mode.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "tavo/base/strings.h"

namespace tavo::py {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool value_is_on(std::string_view raw) {
  std::optional<std::u32string> text = decode_utf8(raw);
  // Text that is not valid UTF-8 counts as off.
  if (!text) return false;
  size_t first = 0;
  size_t last = text->size();
  while (first < last && is_white_space((*text)[first])) ++first;
  while (last > first && is_white_space((*text)[last - 1])) --last;
  std::string word;
  for (size_t i = first; i < last; ++i) {
    char32_t c = (*text)[i];
    if (c >= 0x80) return true;  // no off word has a non-ASCII character
    // Folding ASCII case after trimming makes " Off " compare equal to "off".
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    word.push_back(static_cast<char>(c));
  }
  // A blank value trims to the empty word and is off.
  return word != "" && word != "0" && word != "no" && word != "off" && word != "false";
}

}  // namespace

bool bench_mode() {
  const char* raw = std::getenv("TAVO_BENCH");
  return raw != nullptr && value_is_on(raw);
}

}  // namespace tavo::py
