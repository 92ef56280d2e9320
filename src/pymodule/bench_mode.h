// Bench mode: whether caller-supplied `ntype` and `label` arguments are used.
// Decided by the TAVO_BENCH environment variable, read afresh on every call.
#pragma once

#include <optional>
#include <string_view>

namespace tavo::py {

// The line written to standard error at import when bench mode is on.
inline constexpr std::string_view kBenchLine =
    "zudeda: TAVO_BENCH set; caller-supplied `ntype` / `label` kwargs will be honoured on "
    "add_node, retrieve, and query.\n";

// The meaning of a TAVO_BENCH value (nullopt: unset). Off when unset, not
// valid UTF-8, or, once Unicode white space is trimmed and ASCII letters are
// lowered, one of "", "0", "no", "off", "false"; on otherwise.
bool bench_value_is_on(std::optional<std::string_view> value);

// Reads TAVO_BENCH now; never cached.
bool bench_mode();

}  // namespace tavo::py
