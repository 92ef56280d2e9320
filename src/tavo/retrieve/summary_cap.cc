/*
 * Parses the cap setting strictly, holds the result for the process, and shortens UTF-8 text
 * without splitting a character. Zero is a valid cap and leaves only the marker of non-empty text.
 */
#include "tavo/retrieve/summary_cap.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "tavo/base/strings.h"

namespace tavo {
namespace {

bool is_continuation(char c) {
  return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

}  // namespace

size_t parse_summary_cap(std::optional<std::string_view> setting) {
  if (!setting) return kDefaultSummaryCap;
  std::string_view s = *setting;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultSummaryCap;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSummaryCap;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. At value
    // 1844674407370955161 a next digit 5 gives exactly the maximum, while 6 is refused.
    if (value > (kMax - digit) / 10) return kDefaultSummaryCap;
    value = value * 10 + digit;
  }
  return static_cast<size_t>(value);
}

size_t summary_cap() {
  static const size_t cap = [] {
    const char* raw = std::getenv("TAVO_RENDER_SUMMARY_CAP_CHARS");
    return parse_summary_cap(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return cap;
}

std::string cap_text(std::string_view text, size_t cap) {
  // One pass: count scalar values and note where the kept prefix ends.
  size_t chars = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Holds at most once, at the lead byte of the first character beyond the cap. "héllo" with cap
    // 2 cuts at byte 3, after the two-byte é, and ends in " <...+3 chars>".
    if (chars == cap) cut = i;
    ++chars;
  }
  if (chars <= cap) return std::string(text);
  return cat(text.substr(0, cut), " <...+", chars - cap, " chars>");
}

}  // namespace tavo
