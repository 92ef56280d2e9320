// Diagnostic lines on standard error. Each line goes out in one piece under
// the stream's lock, so lines of concurrent retrievals never interleave.
#pragma once

#include <string_view>

namespace tavo {

// Writes `line` followed by a line feed.
void write_stderr_line(std::string_view line);

}  // namespace tavo
