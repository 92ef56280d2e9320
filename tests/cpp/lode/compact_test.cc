// Compaction: the file shrinks to about what a fresh load of its contents takes,
// no contents change, and a crash or failure at any step leaves a working file.
#include <gtest/gtest.h>

#include <random>

#include "fault_file.h"
#include "format_reader.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;
using lode::Durability;

// Many commits of scattered inserts, overwrites and removals with 36-byte random
// keys, then most of the keys removed: leaves half empty and free pages all over.
void churn(Database& db, uint64_t seed, int commits) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  for (int c = 0; c < commits; ++c) {
    auto w = must(db.begin_write());
    auto* t = must(w.open_table(kObjects));
    auto* heads = must(w.open_table(kHeads));
    for (int i = 0; i < 40; ++i) {
      if (!keys.empty() && rng() % 4 == 0) {
        size_t k = rng() % keys.size();
        must(t->remove(as_bytes(keys[k])));
        keys.erase(keys.begin() + static_cast<long>(k));
        continue;
      }
      std::string key(36, '\0');
      for (char& ch : key) ch = static_cast<char>(rng());
      size_t len = rng() % 8 == 0 ? 700 + rng() % 2000 : 20 + rng() % 300;
      must(t->insert(as_bytes(key), as_bytes(std::string(len, static_cast<char>('a' + c % 26)))));
      keys.push_back(key);
    }
    must(heads->insert(as_bytes("head-" + std::to_string(c))));
    if (c > 0) must(heads->remove(as_bytes("head-" + std::to_string(c - 1))));
    must(w.commit(c % 5 == 4 ? Durability::kImmediate : Durability::kNone));
  }
  // Drop two thirds of what is left.
  auto w = must(db.begin_write());
  auto* t = must(w.open_table(kObjects));
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k % 3) must(t->remove(as_bytes(keys[k])));
  }
  must(w.commit());
}

// The same contents loaded into a new file in one transaction, closed.
uint64_t fresh_load_size(const State& state, const lode::Options& options) {
  FaultDisk disk;
  {
    auto db = must(Database::open(disk.open_file(), options));
    auto w = must(db->begin_write());
    for (const auto& [name, entries] : state) {
      lode::TableDefinition def{
          name, name == kHeads.name ? lode::ValueType::kUnit : lode::ValueType::kBytes};
      auto* t = must(w.open_table(def));
      for (const auto& [k, v] : entries) must(t->insert(as_bytes(k), as_bytes(v)));
    }
    must(w.commit());
  }
  return disk.contents().size();
}

TEST(Compact, ShrinksToAboutAFreshLoadAndKeepsEveryEntry) {
  for (const auto& [name, options] :
       {std::pair{"small pages", small_pages()}, std::pair{"default pages", lode::Options{}}}) {
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file(), options));
    churn(*db, 5, 150);
    State before = must(read_state(*db));
    uint64_t churned = disk.contents().size();
    must(db->compact());
    EXPECT_EQ(must(read_state(*db)), before) << name;
    must(db->verify());
    // Still a working database: commit, close, reopen, read the format independently.
    {
      auto w = must(db->begin_write());
      must(must(w.open_table(kObjects))->insert(as_bytes("after"), as_bytes("compaction")));
      must(w.commit());
    }
    before[kObjects.name]["after"] = "compaction";
    db.reset();
    uint64_t compacted = disk.contents().size();
    uint64_t fresh = fresh_load_size(before, options);
    EXPECT_LE(compacted, fresh * 12 / 10) << name << ": churned " << churned;
    EXPECT_LT(compacted, churned / 2) << name;
    auto read = read_all_tables(disk.contents());
    EXPECT_EQ(read.at(kObjects.name).entries, before[kObjects.name]) << name;
    db = must(Database::open(disk.open_file(), options));
    EXPECT_FALSE(db->recovered());
    EXPECT_EQ(must(read_state(*db)), before) << name;
    must(db->verify());
  }
}

// A file with little to give back (random-key leaves part full, nothing removed)
// comes out no longer than it went in, whatever the tables' layout.
TEST(Compact, NeverLengthensTheFile) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file(), small_pages()));
    std::mt19937_64 rng(seed);
    for (int c = 0; c < 4 + static_cast<int>(seed % 5); ++c) {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (int i = 0; i < 60; ++i) {
        std::string key(36, '\0');
        for (char& ch : key) ch = static_cast<char>(rng());
        must(t->insert(as_bytes(key), as_bytes(std::string(20 + rng() % 200, 'v'))));
      }
      must(w.commit());
    }
    State before = must(read_state(*db));
    // Journalled commits are not in the trees yet, and so not in the file's length.
    must(db->checkpoint());
    uint64_t length = disk.contents().size();
    must(db->compact());
    EXPECT_LE(disk.contents().size(), length) << "seed " << seed;
    EXPECT_EQ(must(read_state(*db)), before) << "seed " << seed;
  }
}

// A reader that began before the compaction still reads its snapshot whole after
// it; the pages it sees are given back once it is gone.
TEST(Compact, ReadersKeepTheirSnapshot) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  churn(*db, 9, 60);
  State before = must(read_state(*db));
  {
    auto r = must(db->begin_read());
    must(db->compact());
    auto t = must(r.open_table(kObjects));
    std::map<std::string, std::string> seen;
    must(t.for_each([&](lode::Bytes k, lode::Bytes v) {
      seen.emplace(lode::to_string(k), lode::to_string(v));
      return true;
    }));
    EXPECT_EQ(seen, before[kObjects.name]);
  }
  uint64_t with_reader = disk.contents().size();
  must(db->compact());
  EXPECT_LE(disk.contents().size(), with_reader);
  EXPECT_EQ(must(read_state(*db)), before);
  must(db->verify());
}

// The disk fails for good (a crash) or once at every I/O step of a compaction:
// whatever it kept opens with the same contents, verifies and takes new commits.
TEST(Compact, CrashOrFailureAtEveryStepKeepsTheContents) {
  lode::Options options = small_pages();
  FaultDisk base;
  State want;
  {
    auto db = must(Database::open(base.open_file(), options));
    churn(*db, 21, 40);
    want = must(read_state(*db));
  }
  std::vector<uint8_t> image = base.contents();
  uint64_t total;
  {
    FaultDisk disk(image);
    auto db = must(Database::open(disk.open_file(), options));
    uint64_t before = disk.steps();
    must(db->compact());
    total = disk.steps() - before;
    ASSERT_GT(total, 4u);
  }
  auto check = [&](std::vector<uint8_t> after, const std::string& what) {
    FaultDisk disk(std::move(after));
    auto db = Database::open(disk.open_file(), options);
    ASSERT_TRUE(db) << what << ": " << db.error().message();
    EXPECT_EQ(must(read_state(**db)), want) << what;
    must((*db)->verify());
    auto w = must((*db)->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("next"), as_bytes("commit")));
    must(w.commit());
    must((*db)->compact());
    must((*db)->verify());
  };
  for (uint64_t step = 0; step < total; ++step) {
    for (bool crash : {true, false}) {
      FaultDisk disk(image);
      auto db = must(Database::open(disk.open_file(), options));
      uint64_t at = disk.steps() + step;
      crash ? disk.crash_at(at) : disk.fail_at(at);
      EXPECT_FALSE(db->compact()) << step;
      // A failed compaction leaves the database refusing work until reopened.
      EXPECT_FALSE(db->begin_write());
      for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepSome, CrashMode::kKeepAll}) {
        check(disk.crash_image(mode, step), (crash ? "crash" : "failure") +
                                                std::string(" at step ") + std::to_string(step) +
                                                " of " + std::to_string(total) + ", mode " +
                                                std::to_string(static_cast<int>(mode)));
      }
      db.reset();
      check(disk.contents(), "closed after step " + std::to_string(step));
    }
  }
}

}  // namespace
}  // namespace lode_test
