// The address of a repository on a PostgreSQL server:
// postgresql://user@host/db?repo=NAME (or postgres://...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tavo/base/error.h"

namespace tavo {

struct PgTarget {
  // The URL without the parameters that are ours, as libpq takes it.
  std::string conninfo;
  // The repository's name inside the database.
  std::string repo;
  // Every form of a password the URL carries; never shown in a message.
  std::vector<std::string> secrets;
};

// True for text that names a PostgreSQL server rather than a file.
bool is_pg_url(std::string_view text);

// Splits the repository name (the "repo" parameter, percent-decoded) off the
// URL. A URL without one, or with a malformed one, fails with the I/O kind,
// "postgres: " + the reason; the message never repeats the URL.
Result<PgTarget> parse_pg_url(std::string_view url);

// `text` with every secret replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace tavo
