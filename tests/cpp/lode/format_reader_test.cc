// Files the engine writes read back through the independent format reader.
#include <gtest/gtest.h>

#include <random>

#include "fault_file.h"
#include "format_reader.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;

// Drops the kind and type names, leaving the shape that read_state() returns, so the two can be
// compared directly.
State tables_only(const std::map<std::string, ReadTableResult>& read) {
  State out;
  for (const auto& [name, t] : read) out[name] = t.entries;
  return out;
}

struct Layout {
  const char* name;
  uint32_t page_size;
  uint64_t region_size;
  bool close_cleanly;
};

TEST(FormatReader, ReadsEveryTableTheEngineWrote) {
  const Layout setups[] = {{"small pages, many regions, closed", 512, 32 << 10, true},
                           {"small pages, left open", 512, 32 << 10, false},
                           {"default geometry, closed", 4096, lode::kDefaultRegionSize, true}};
  for (const auto& setup : setups) {
    lode::Options options;
    options.page_size = setup.page_size;
    options.region_size = setup.region_size;
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file(), options));
    std::mt19937_64 rng(17);
    for (int t = 0; t < 12; ++t) {
      auto w = must(db->begin_write());
      auto* objects = must(w.open_table(kObjects));
      auto* heads = must(w.open_table(kHeads));
      for (int i = 0; i < 120; ++i) {
        // 36-byte keys like the block store's CIDs.
        std::string key = "\x01\x71\x12\x20" + std::string(32, static_cast<char>(rng() % 256));
        // A value of many pages keeps one alone; one a little over a page shares
        // its rounded-up page with the entries after it.
        size_t len = i == 0  ? setup.page_size * 30
                     : i < 8 ? setup.page_size + rng() % setup.page_size
                             : rng() % 1200;
        must(objects->insert(as_bytes(key), as_bytes(std::string(len, static_cast<char>(rng())))));
        if (i % 7 == 0) must(heads->insert(as_bytes(key)));
      }
      must(w.commit(t % 3 == 0 ? lode::Durability::kImmediate : lode::Durability::kNone));
    }
    State want = must(read_state(*db));
    std::vector<uint8_t> image;
    if (setup.close_cleanly) {
      db.reset();
      image = disk.contents();
    } else {
      // Everything written so far, without the close: the file a killed process leaves.
      auto w = must(db->begin_write());
      must(w.commit());
      image = disk.crash_image(CrashMode::kKeepAll, 0);
    }
    auto read = read_all_tables(image);
    EXPECT_EQ(tables_only(read), want) << setup.name;
    for (const auto& [name, value_type] :
         {std::pair{"tavo_objects", "&[u8]"}, std::pair{"tavo_op_heads", "()"}}) {
      ASSERT_TRUE(read.count(name)) << setup.name;
      EXPECT_EQ(read.at(name).kind, 3);
      EXPECT_EQ(read.at(name).key_type, "&[u8]");
      EXPECT_EQ(read.at(name).value_type, value_type);
    }
  }
}

}  // namespace
}  // namespace lode_test
