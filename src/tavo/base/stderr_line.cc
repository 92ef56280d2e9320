/*
 * Joins the text and its line feed in one buffer, then writes and flushes it while holding
 * stderr's lock.
 */
#include "tavo/base/stderr_line.h"

#include <cstdio>
#include <string>

namespace tavo {

void write_stderr_line(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  flockfile(stderr);
  fwrite(whole.data(), 1, whole.size(), stderr);
  fflush(stderr);
  funlockfile(stderr);
}

}  // namespace tavo
