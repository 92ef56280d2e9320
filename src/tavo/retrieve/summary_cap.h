// The character cap of summaries and context sentences in rendered text. It
// comes from TAVO_RENDER_SUMMARY_CAP_CHARS, read once per process.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

inline constexpr size_t kDefaultSummaryCap = 8192;

// The cap a setting gives: an optional "+" then ASCII digits whose value fits
// in 64 bits; anything else (unset, empty, a sign alone, "-", other
// characters, overflow) gives the default.
size_t parse_summary_cap(std::optional<std::string_view> setting);

// The process-wide cap, read from the environment on first use (thread-safe)
// and fixed from then on.
size_t summary_cap();

// `text` cut to `cap` Unicode scalar values, the cut marked as
// " <...+" + number cut + " chars>"; unchanged when it fits.
std::string cap_text(std::string_view text, size_t cap);

}  // namespace tavo
