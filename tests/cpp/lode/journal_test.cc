// Small durable commits go to the journal: one write and one sync each, readers
// see them as if they were in the trees, a crash keeps them, and a close or a
// larger commit puts them into the trees in order.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "fault_file.h"
#include "format_reader.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;
using lode::Durability;

void put(Database& db, const std::string& key, const std::string& value,
         Durability durability = Durability::kImmediate) {
  auto w = must(db.begin_write());
  must(must(w.open_table(kObjects))->put(as_bytes(key), as_bytes(value)));
  must(w.commit(durability));
}

std::optional<std::string> get(Database& db, const std::string& key) {
  auto r = must(db.begin_read());
  auto v = must(must(r.open_table(kObjects)).get(as_bytes(key)));
  if (!v) return std::nullopt;
  return v->str();
}

// A file whose first commits made the tables and the first checkpoint, which
// names a journal.
std::shared_ptr<Database> opened(FaultDisk& disk, State& want) {
  auto db = must(Database::open(disk.open_file()));
  auto w = must(db->begin_write());
  auto* t = must(w.open_table(kObjects));
  for (int i = 0; i < 200; ++i) {
    std::string k = "stored-" + std::to_string(i);
    must(t->insert(as_bytes(k), as_bytes(std::string(100, 's'))));
    want[kObjects.name][k] = std::string(100, 's');
  }
  must(w.commit());
  return db;
}

TEST(Journal, SmallDurableCommitIsOneWriteAndOneSync) {
  FaultDisk disk;
  State want;
  auto db = opened(disk, want);
  // A small file's journal holds sixteen such records; the writer that finds it
  // full checkpoints first, and its commit is the fresh journal's first record.
  for (int i = 0; i < 40; ++i) {
    uint64_t before = disk.steps();
    put(*db, "k" + std::to_string(i), std::string(300, 'v'));
    if (i > 0 && i % 16 == 0) {
      EXPECT_GT(disk.steps() - before, 2u) << i;
    } else {
      EXPECT_EQ(disk.steps() - before, 2u) << i;
    }
  }
}

TEST(Journal, ReadersSeeJournalledChangesOverTheStoredEntries) {
  FaultDisk disk;
  State want;
  auto db = opened(disk, want);
  auto& table = want[kObjects.name];
  auto early = must(db->begin_read());
  // Replacements and removals of stored entries, new keys before, between and
  // after them, and keys changed twice.
  std::mt19937_64 rng(3);
  std::optional<lode::ReadTransaction> midway;
  State at_midway;
  for (int c = 0; c < 60; ++c) {
    if (c == 30) {
      midway = must(db->begin_read());
      at_midway = want;
    }
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < 3; ++i) {
      int n = static_cast<int>(rng() % 260);
      std::string k = n < 200 ? "stored-" + std::to_string(n) : "new-" + std::to_string(n);
      if (rng() % 3 == 0) {
        EXPECT_EQ(must(t->remove(as_bytes(k))), table.erase(k) == 1) << k;
      } else {
        std::string v = "v" + std::to_string(c);
        EXPECT_EQ(must(t->insert(as_bytes(k), as_bytes(v))), table.count(k) == 1) << k;
        table[k] = v;
      }
    }
    must(w.commit());
  }
  EXPECT_EQ(must(read_state(*db)), want);
  auto r = must(db->begin_read());
  auto t = must(r.open_table(kObjects));
  EXPECT_EQ(must(t.len()), table.size());
  for (const auto& [k, v] : table) EXPECT_EQ(must(t.get(as_bytes(k)))->str(), v);
  EXPECT_FALSE(must(t.get(as_bytes("stored-x"))));
  // A reader from before the changes still sees the stored entries alone.
  auto old = must(early.open_table(kObjects));
  EXPECT_EQ(must(old.len()), 200u);
  EXPECT_EQ(must(old.get(as_bytes("stored-7")))->str(), std::string(100, 's'));
  EXPECT_FALSE(must(old.get(as_bytes("new-230"))));
  // One from midway keeps its view once the changes went into the trees.
  must(db->checkpoint());
  State seen;
  for (const auto& def : must(midway->list_tables())) {
    must(must(midway->open_table(def)).for_each([&](lode::Bytes k, lode::Bytes v) {
      seen[def.name][lode::to_string(k)] = lode::to_string(v);
      return true;
    }));
  }
  EXPECT_EQ(seen, at_midway);
  EXPECT_EQ(must(read_state(*db)), want);
}

TEST(Journal, CrashKeepsEveryJournalledCommit) {
  FaultDisk disk;
  State want;
  auto db = opened(disk, want);
  for (int i = 0; i < 40; ++i) {
    std::string k = i % 2 ? "stored-" + std::to_string(i) : "k" + std::to_string(i);
    put(*db, k, "journalled " + std::to_string(i));
    want[kObjects.name][k] = "journalled " + std::to_string(i);
  }
  // The process dies: only what was synced is on the disk.
  FaultDisk after(disk.crash_image(CrashMode::kLoseUnsynced, 0));
  db.reset();
  auto reopened = must(Database::open(after.open_file()));
  EXPECT_TRUE(reopened->recovered());
  EXPECT_EQ(must(read_state(*reopened)), want);
  must(reopened->verify());
  // Opening put them into the trees, where a reader of the format alone finds them.
  reopened.reset();
  EXPECT_EQ(read_all_tables(after.contents()).at(kObjects.name).entries, want[kObjects.name]);
}

// A clean close keeps the journal's page: reopened, the file takes its next
// commits into the same place without growing.
TEST(Journal, ReopenedFileKeepsItsJournalPage) {
  FaultDisk disk;
  State want;
  auto db = opened(disk, want);
  put(*db, "a", "1");
  db.reset();
  const uint64_t closed = disk.contents().size();
  for (int session = 0; session < 3; ++session) {
    db = must(Database::open(disk.open_file()));
    EXPECT_FALSE(db->recovered());
    EXPECT_GT(must(db->stats()).journal_bytes, 0u);
    put(*db, "a", std::to_string(session));  // the checkpoint that opens the journal
    uint64_t before = disk.steps();
    put(*db, "b", std::to_string(session));
    EXPECT_EQ(disk.steps() - before, 2u);
    db.reset();
    EXPECT_EQ(disk.contents().size(), closed) << session;
  }
  db = must(Database::open(disk.open_file()));
  EXPECT_EQ(get(*db, "a"), "2");
  EXPECT_EQ(get(*db, "b"), "2");
  must(db->verify());
}

// A checkpoint starts the journal afresh in the same place; the records an earlier
// journal left further on must not be taken for the new one's.
TEST(Journal, RecordsOfAnEarlierJournalAreNotApplied) {
  FaultDisk disk;
  State want;
  auto db = opened(disk, want);
  put(*db, "key", "first");
  put(*db, "key", "second");
  put(*db, "other", "x");
  must(db->checkpoint());
  put(*db, "key", "third");
  FaultDisk after(disk.crash_image(CrashMode::kLoseUnsynced, 0));
  db.reset();
  auto reopened = must(Database::open(after.open_file()));
  EXPECT_EQ(get(*reopened, "key"), "third");
  EXPECT_EQ(get(*reopened, "other"), "x");
}

// Commits that go into the trees (large, or not durable) come after the journalled
// ones before them, and the other way round.
TEST(Journal, CommitsApplyInOrderWhateverPathTheyTake) {
  for (bool reopen : {false, true}) {
    FaultDisk disk;
    State want;
    auto db = opened(disk, want);
    put(*db, "a", "journalled");
    {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      must(t->put(as_bytes("a"), as_bytes("large")));
      must(t->put(as_bytes("b"), as_bytes("large")));
      for (int i = 0; i < 5000; ++i) {
        must(t->put(as_bytes("bulk-" + std::to_string(i)), as_bytes(std::string(200, 'b'))));
      }
      must(w.commit());
    }
    put(*db, "b", "journalled again");
    put(*db, "c", "not durable", Durability::kNone);
    put(*db, "c", "durable");
    if (reopen) {
      db.reset();
      db = must(Database::open(disk.open_file()));
    }
    EXPECT_EQ(get(*db, "a"), "large");
    EXPECT_EQ(get(*db, "b"), "journalled again");
    EXPECT_EQ(get(*db, "c"), "durable");
    EXPECT_EQ(get(*db, "bulk-4999"), std::string(200, 'b'));
  }
}

TEST(Journal, DisabledWritesEveryDurableCommitThroughASlot) {
  FaultDisk disk;
  lode::Options options;
  options.journal_bytes = 0;
  auto db = must(Database::open(disk.open_file(), options));
  put(*db, "a", "1");
  uint64_t before = disk.steps();
  put(*db, "a", "2");
  // The changed pages, the header and the sync.
  EXPECT_GT(disk.steps() - before, 2u);
  EXPECT_EQ(read_all_tables(disk.contents()).at(kObjects.name).entries.at("a"), "2");
}

// Readers on other threads see whole commits while journalled commits and the
// checkpoints that put them into the trees follow each other.
TEST(Journal, ConcurrentReadersSeeWholeJournalledCommits) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  constexpr int kKeys = 12;
  auto write_all = [&](int version) {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < kKeys; ++i) {
      must(t->put(as_bytes("k" + std::to_string(i)), as_bytes(std::to_string(version))));
    }
    must(w.commit());
  };
  write_all(0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto t = must(must(db->begin_read()).open_table(kObjects));
        std::set<std::string> versions;
        must(t.for_each([&](lode::Bytes, lode::Bytes v) {
          versions.insert(lode::to_string(v));
          return true;
        }));
        if (versions.size() != 1 || !must(t.get(as_bytes("k3")))) ++torn;
        ++reads;
      }
    });
  }
  // On a loaded machine the readers may start late: write until they have read
  // during the commits, not only for a fixed count.
  for (int v = 1; v <= 200 || (reads < 100 && v <= 100000); ++v) write_all(v);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  must(db->verify());
}

}  // namespace
}  // namespace lode_test
