// Prints where the bytes of a database file go: per table, entries, key and value
// bytes, pages by order, fill and rounding; then the file's free space.
//
//   lode_stats FILE
//
// The file must not be open elsewhere (the engine locks it).
#include <cstdio>

#include "lode/database.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto db = lode::Database::open(argv[1]);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", argv[1], db.error().message().c_str());
    return 1;
  }
  auto stats = (*db)->stats();
  if (!stats) {
    std::fprintf(stderr, "%s: %s\n", argv[1], stats.error().message().c_str());
    return 1;
  }
  std::fputs(lode::format_stats(*stats).c_str(), stdout);
  return 0;
}
