// Bench mode: whether caller-supplied `ntype` and `label` arguments are used.
// Decided by the TAVO_BENCH environment variable, read afresh on every call.
#pragma once

#include <string_view>

namespace tavo::py {

// The line written to standard error at import when bench mode is on (its
// line feed is added when it is written).
inline constexpr std::string_view kBenchLine =
    "zudeda: TAVO_BENCH set; caller-supplied `ntype` / `label` kwargs will be honoured on "
    "add_node, retrieve, and query.";

// Off when TAVO_BENCH is unset, not valid UTF-8, or, once Unicode white space
// is trimmed and ASCII letters are lowered, one of "", "0", "no", "off",
// "false"; on otherwise. Never cached.
bool bench_mode();

}  // namespace tavo::py
