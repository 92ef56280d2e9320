// Prints where the bytes of a database file go: per table, entries, key and value
// bytes, pages by order, fill and rounding; then the file's free space.
//
//   lode_stats [--compact] FILE
//
// With --compact the file is compacted first (Database::compact) and reported after.
// The file must not be open elsewhere (the engine locks it).
#include <cstdio>
#include <string>

#include "lode/database.h"

int main(int argc, char** argv) {
  bool compact = argc == 3 && std::string(argv[1]) == "--compact";
  if (argc != 2 && !compact) {
    std::fprintf(stderr, "usage: %s [--compact] FILE\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  auto db = lode::Database::open(path);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path, db.error().message().c_str());
    return 1;
  }
  if (compact) {
    if (auto done = (*db)->compact(); !done) {
      std::fprintf(stderr, "%s: %s\n", path, done.error().message().c_str());
      return 1;
    }
  }
  auto stats = (*db)->stats();
  if (!stats) {
    std::fprintf(stderr, "%s: %s\n", path, stats.error().message().c_str());
    return 1;
  }
  std::fputs(lode::format_stats(*stats).c_str(), stdout);
  return 0;
}
