// Where pages go: free pages are used before the file grows, scattered inserts
// leave full leaves, and commits into freed pages stay crash-safe.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "fault_file.h"
#include "format_reader.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;
using lode::Durability;

State tables_only(const std::map<std::string, ReadTableResult>& read) {
  State out;
  for (const auto& [name, t] : read) out[name] = t.entries;
  return out;
}

std::string random_key(std::mt19937_64& rng) {
  std::string key(36, '\0');
  for (char& ch : key) ch = static_cast<char>(rng());
  return key;
}

// One commit of `count` random keys with values of 20-200 bytes; returns their bytes.
uint64_t insert_random(Database& db, std::mt19937_64& rng, int count, Durability d) {
  uint64_t bytes = 0;
  auto w = must(db.begin_write());
  auto* t = must(w.open_table(kObjects));
  for (int i = 0; i < count; ++i) {
    std::string value(20 + rng() % 180, static_cast<char>('a' + i % 26));
    std::string key = random_key(rng);
    bytes += key.size() + value.size();
    must(t->insert(as_bytes(key), as_bytes(value)));
  }
  must(w.commit(d));
  return bytes;
}

TEST(Placement, FreePagesAreUsedBeforeTheFileGrows) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  std::mt19937_64 rng(3);
  std::vector<std::string> keys;
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < 4000; ++i) {
      keys.push_back(random_key(rng));
      must(t->insert(as_bytes(keys.back()), as_bytes(std::string(100, 'x'))));
    }
    must(w.commit());
  }
  {
    // Most of it goes: its pages are free once the next commit is durable.
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i % 4) must(t->remove(as_bytes(keys[i])));
    }
    must(w.commit());
  }
  insert_random(*db, rng, 1, Durability::kImmediate);
  auto stats = must(db->stats());
  uint64_t length = disk.contents().size();
  ASSERT_GT(stats.free_bytes, length / 2);
  // Small commits whose pages fit in the free space never grow the file; a value
  // that needs a larger page than the scattered free space has grows it by that
  // page alone, not by a growth step.
  uint64_t added = 0, large = 0;
  for (int c = 0; added < stats.free_bytes / 8; ++c) {
    added += insert_random(*db, rng, 3, Durability::kImmediate);
    if (c % 4 == 3) {
      auto w = must(db->begin_write());
      must(must(w.open_table(kObjects))
               ->insert(as_bytes(random_key(rng)), as_bytes(std::string(700, 'L'))));
      must(w.commit());
      large += 1024;
    }
    ASSERT_LE(disk.contents().size(), length + large) << "after " << added << " bytes";
  }
  must(db->verify());
}

TEST(Placement, ScatteredInsertsLeaveFullLeaves) {
  for (int per_commit : {1, 20, 500}) {
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file()));
    std::mt19937_64 rng(per_commit);
    for (int inserted = 0; inserted < 30000; inserted += per_commit) {
      insert_random(*db, rng, per_commit, Durability::kNone);
    }
    auto stats = must(db->stats());
    const auto& leaves = stats.tables.at(0).tree.leaves;
    // Splitting in halves alone leaves about 69% (ln 2).
    EXPECT_GT(static_cast<double>(leaves.used_bytes) / static_cast<double>(leaves.page_bytes), 0.75)
        << per_commit << " per commit";
    must(db->verify());
  }
}

// Leaves of large entries take several pages, which packs them densely; a value
// too large for such a leaf takes a page of its own order, and the entries after
// it fill what the rounding up leaves over.
TEST(Placement, LargeEntriesPackDensely) {
  struct Case {
    const char* what;
    size_t large_from, large_spread;
    int large_every;
    double fill;
  };
  // 512-byte pages, so leaves of up to 2 KiB.
  for (const Case& c : {Case{"two fifths of a page each", 200, 40, 1, 0.7},
                        Case{"one in four just over a leaf", 2100, 100, 4, 0.57}}) {
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file(), small_pages()));
    std::mt19937_64 rng(9);
    for (int commit = 0; commit < 20; ++commit) {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (int i = 0; i < 30; ++i) {
        size_t len =
            i % c.large_every == 0 ? c.large_from + rng() % c.large_spread : 20 + rng() % 120;
        must(t->insert(as_bytes(random_key(rng)), as_bytes(std::string(len, 'v'))));
      }
      must(w.commit(Durability::kNone));
    }
    auto stats = must(db->stats());
    const auto& leaves = stats.tables.at(0).tree.leaves;
    EXPECT_GT(static_cast<double>(leaves.used_bytes) / static_cast<double>(leaves.page_bytes),
              c.fill)
        << c.what;
    must(db->verify());
  }
}

// The pages past the free space that a session's commits left below them move
// into it when the file closes, and the file ends after them; a session that
// wrote nothing moves nothing.
TEST(Placement, CloseMovesThePagesPastTheFreeSpaceIntoIt) {
  FaultDisk disk;
  std::vector<std::string> keys;
  std::mt19937_64 rng(4);
  State want;
  uint64_t before_close;
  std::vector<uint8_t> open_image;
  {
    auto db = must(Database::open(disk.open_file(), small_pages()));
    for (int i = 0; i < 3000; ++i) keys.push_back(random_key(rng));
    // Every value replaced: the first versions' pages are free once the second
    // commit is durable, and the second versions lie past them.
    for (char fill : {'a', 'b'}) {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (const std::string& k : keys)
        must(t->insert(as_bytes(k), as_bytes(std::string(90, fill))));
      must(w.commit());
    }
    // Small commits go to the journal; the close puts them into the trees first.
    for (int i = 0; i < 5; ++i) insert_random(*db, rng, 2, Durability::kImmediate);
    want = must(read_state(*db));
    auto stats = must(db->stats());
    ASSERT_GT(stats.free_bytes + stats.waiting_bytes, disk.contents().size() / 3);
    before_close = disk.contents().size();
    open_image = disk.crash_image(CrashMode::kKeepAll, 0);
  }
  EXPECT_LT(disk.contents().size(), before_close * 3 / 4);
  EXPECT_EQ(tables_only(read_all_tables(disk.contents())), want);
  {
    auto db = must(Database::open(disk.open_file(), small_pages()));
    EXPECT_EQ(must(read_state(*db)), want);
    must(db->verify());
  }
  // Left open, then opened and closed without a commit.
  FaultDisk left(open_image);
  must(Database::open(left.open_file(), small_pages())).reset();
  EXPECT_GE(left.contents().size(), before_close * 3 / 4);
  EXPECT_EQ(tables_only(read_all_tables(left.contents())), want);
}

// The disk crashes, or fails once, at every I/O step of small commits that
// write into the pages earlier commits freed and take in neighbouring leaves:
// whatever it kept opens with a committed state and takes new commits.
TEST(Placement, CrashOrFailureAtEveryStepOfCommitsIntoFreedPages) {
  lode::Options options = small_pages();
  FaultDisk base;
  {
    auto db = must(Database::open(base.open_file(), options));
    std::mt19937_64 rng(5);
    insert_random(*db, rng, 600, Durability::kImmediate);
    insert_random(*db, rng, 300, Durability::kImmediate);
  }
  std::vector<uint8_t> image = base.contents();
  // Every state a reader may find: the one before and the one after each commit.
  std::vector<State> states;
  auto session = [&](Database& db, bool record) {
    std::mt19937_64 rng(6);
    if (record) states.push_back(must(read_state(db)));
    for (int c = 0; c < 4; ++c) {
      insert_random(db, rng, 5, Durability::kImmediate);
      if (record) states.push_back(must(read_state(db)));
    }
  };
  uint64_t total;
  {
    FaultDisk disk(image);
    auto db = must(Database::open(disk.open_file(), options));
    uint64_t length = disk.contents().size();
    uint64_t before = disk.steps();
    session(*db, true);
    total = disk.steps() - before;
    ASSERT_GT(total, 8u);
    ASSERT_EQ(disk.contents().size(), length);  // the pages went into freed ones
  }
  auto check = [&](std::vector<uint8_t> after, const std::string& what) {
    FaultDisk disk(std::move(after));
    auto db = Database::open(disk.open_file(), options);
    ASSERT_TRUE(db) << what << ": " << db.error().message();
    State got = must(read_state(**db));
    EXPECT_NE(std::find(states.begin(), states.end(), got), states.end()) << what;
    must((*db)->verify());
    auto w = must((*db)->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("next"), as_bytes("commit")));
    must(w.commit());
    must((*db)->verify());
  };
  for (uint64_t step = 0; step < total; ++step) {
    for (bool crash : {true, false}) {
      FaultDisk disk(image);
      {
        auto db = must(Database::open(disk.open_file(), options));
        uint64_t at = disk.steps() + step;
        crash ? disk.crash_at(at) : disk.fail_at(at);
        try {
          session(*db, false);
        } catch (const std::runtime_error&) {
          // The failed commit; the database refuses work until reopened.
        }
      }
      std::string what = (crash ? "crash" : "failure") + std::string(" at step ") +
                         std::to_string(step) + " of " + std::to_string(total);
      for (auto mode : {CrashMode::kLoseUnsynced, CrashMode::kKeepSome, CrashMode::kKeepAll}) {
        check(disk.crash_image(mode, step),
              what + ", mode " + std::to_string(static_cast<int>(mode)));
      }
      check(disk.contents(), what + ", as left");
    }
  }
}

}  // namespace
}  // namespace lode_test
