// Behaviour of the engine through its public API: tables, transactions, limits,
// errors, reopening, free-space reuse and concurrency.
#include "lode/database.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "fault_file.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Bytes;
using lode::Database;
using lode::Durability;
using lode::ErrorKind;
using lode::Options;

// About one byte in seven is forced to 0xFF, the highest value, so random keys and data often
// contain the byte that a signed comparison would put first. The generator is drawn from once or
// twice per byte, and n = 0 gives an empty string.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 7 == 0 ? 0xFF : rng() % 256);
  return s;
}

// Random inserts, replaces and removes over three tables, in transactions that
// commit durably, non-durably or not at all; the database must match a model at
// every step, across reopenings, and pass verification.
TEST(Database, RandomOperationsMatchModel) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  // The fixed seed repeats the same operations on each run, so the transaction number in a failure
  // message can be reproduced.
  std::mt19937_64 rng(7);
  State model;
  const lode::TableDefinition tables[] = {{"a", lode::ValueType::kBytes},
                                          {"b", lode::ValueType::kBytes},
                                          {"heads", lode::ValueType::kUnit}};
  for (int txn = 0; txn < (kSanitized ? 150 : 300); ++txn) {
    // The operations below are mirrored in this copy. It replaces the model only after a commit,
    // so a dropped transaction leaves the expected state untouched.
    State next = model;
    bool committed = false;
    {
      auto w = must(db->begin_write());
      int ops = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < ops; ++i) {
        const auto& def = tables[rng() % 3];
        auto* t = must(w.open_table(def));
        // Opening a table for writing creates it, and indexing the map does the same in the model.
        // A table that was opened but received no entry must therefore show up as empty after the
        // commit.
        auto& m = next[def.name];
        // Keys share prefixes often, so that order by length matters.
        std::string key = random_bytes(rng, rng() % 4 == 0 ? rng() % 3 : 1 + rng() % 24);
        // Random keys would rarely hit an existing entry, so a third of the time one is picked
        // from the model, either as it is (a replace or a real remove) or with "x" appended, as
        // "ab" becomes "abx". The check for an empty map also keeps the modulo below from dividing
        // by zero.
        if (rng() % 3 == 0 && !m.empty()) {
          auto it = m.begin();
          std::advance(it, static_cast<long>(rng() % m.size()));
          key = rng() % 2 ? it->first : it->first + "x";
        }
        if (rng() % 4 == 0) {
          bool had = m.erase(key) > 0;
          EXPECT_EQ(must(t->remove(as_bytes(key))), had);
        } else {
          // A kUnit table refuses a value that is not empty, so its length is 0. In the other
          // tables one value in ten has 2000 to 21999 bytes and the rest at most 299.
          size_t len = def.value_type == lode::ValueType::kUnit ? 0
                       : rng() % 10 == 0                        ? 2000 + rng() % 20000
                                                                : rng() % 300;
          std::string value = random_bytes(rng, len);
          // This must be read before the assignment below, which adds the key to the model. The
          // insert has to return the same answer: whether the key was already there.
          bool had = m.count(key) > 0;
          m[key] = value;
          EXPECT_EQ(must(t->insert(as_bytes(key), as_bytes(value))), had);
        }
        auto got = must(t->get(as_bytes(key)));
        ASSERT_EQ(got.has_value(), m.count(key) > 0);
        if (got) {
          ASSERT_EQ(got->str(), m[key]);
        }
        // Checked after each operation because a replace must not raise the count, nor removing an
        // absent key lower it.
        ASSERT_EQ(must(t->len()), m.size());
      }
      // The transaction sees its own writes in order.
      for (const auto& def : tables) {
        // A table absent from the model must not be opened here: that would create it in this
        // transaction, and the committed state would then hold a table the model lacks.
        if (!next.count(def.name)) continue;
        std::map<std::string, std::string> seen;
        must(must(w.open_table(def))->for_each([&](Bytes k, Bytes v) {
          // The last entry of the map is the greatest key so far, so the scan must rise strictly,
          // which also rules out duplicates. std::string compares bytes as unsigned, the order the
          // engine is held to.
          EXPECT_TRUE(seen.empty() || seen.rbegin()->first < lode::to_string(k));
          seen.emplace(lode::to_string(k), lode::to_string(v));
          return true;
        }));
        ASSERT_EQ(seen, next[def.name]);
      }
      // Out of five equally likely values, 0 drops the transaction, 1 commits durably, and 2 to 4
      // commit without durability.
      int fate = static_cast<int>(rng() % 5);
      if (fate != 0) {  // else dropped: no effect
        must(w.commit(fate == 1 ? Durability::kImmediate : Durability::kNone));
        committed = true;
      }
    }
    // After a drop the model is unchanged and the next transaction starts from it, so anything
    // that leaked from the dropped one shows up in the comparisons there.
    if (!committed) continue;
    model = next;
    ASSERT_EQ(must(read_state(*db)), model) << "after transaction " << txn;
    if (txn % 25 == 0) must(db->verify());
    // Reached after transactions 59, 119 and so on, if that one committed. Closing cleanly must
    // keep the non-durable commits too, since the model includes them, and the next open must need
    // no recovery.
    if (txn % 60 == 59) {
      db.reset();
      db = must(Database::open(disk.open_file(), small_pages()));
      EXPECT_FALSE(db->recovered());
      ASSERT_EQ(must(read_state(*db)), model);
    }
  }
  must(db->verify());
}

TEST(Database, KeysAreOrderedBytewiseShorterFirst) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  // Inserted out of order. The keys with a zero byte are built with an explicit length, since a
  // plain literal would end at that byte. "\xff" has to come after the letters, which fails if
  // bytes are compared as signed.
  std::vector<std::string> keys = {"",         std::string("\0", 1),  "a", "ab", "b", "\xff",
                                   "\xff\xff", std::string("a\0", 2), "aa"};
  auto w = must(db->begin_write());
  auto* t = must(w.open_table(kObjects));
  // The value is derived from the key, so the scan can tell whether a value ended up under the
  // wrong key.
  for (const auto& k : keys) must(t->insert(as_bytes(k), as_bytes("v" + k)));
  must(w.commit());
  std::vector<std::string> seen;
  auto r = must(db->begin_read());
  must(must(r.open_table(kObjects)).for_each([&](Bytes k, Bytes v) {
    seen.push_back(lode::to_string(k));
    EXPECT_EQ(lode::to_string(v), "v" + lode::to_string(k));
    return true;
  }));
  std::vector<std::string> want = {
      "", std::string("\0", 1), "a", std::string("a\0", 2), "aa", "ab", "b", "\xff", "\xff\xff"};
  EXPECT_EQ(seen, want);
}

TEST(Database, LargeValuesSpanPagesOfHigherOrder) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  std::mt19937_64 rng(3);
  std::string big = random_bytes(rng, 5 << 20);
  std::string mid = random_bytes(rng, 70000);
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    must(t->insert(as_bytes("big"), as_bytes(big)));
    must(t->insert(as_bytes("mid"), as_bytes(mid)));
    must(t->insert(as_bytes("small"), as_bytes("x")));
    must(w.commit());
  }
  // Closing and opening again makes the reads below come from the stored file and not from
  // anything the writer held in memory.
  db.reset();
  db = must(Database::open(disk.open_file()));
  // The read transaction is a temporary that ends with this statement, so the table must keep its
  // snapshot alive by itself for the reads that follow.
  auto t = must(must(db->begin_read()).open_table(kObjects));
  EXPECT_EQ(must(t.get(as_bytes("big")))->str(), big);
  EXPECT_EQ(must(t.get(as_bytes("mid")))->str(), mid);
  EXPECT_EQ(must(t.get(as_bytes("small")))->str(), "x");
  must(db->verify());
}

// Keys and values over 3 GiB are refused before any byte is read; the memory
// behind the span is reserved but never touched.
TEST(Database, KeysAndValuesOver3GiBAreRefused) {
  // One byte over the limit: 3 * 2^30 + 1 = 3221225473, the length the message below must quote.
  // The size_t operand keeps the shift from overflowing an int.
  const size_t len = (size_t{3} << 30) + 1;
  void* mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Bytes huge(static_cast<const uint8_t*>(mem), len);
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  auto w = must(db->begin_write());
  auto* t = must(w.open_table(kObjects));
  // Both inserts run before the loop body starts, one with an oversized value and one with an
  // oversized key. The same error text is expected for both.
  for (auto r : {t->insert(as_bytes("k"), huge), t->insert(huge, as_bytes("v"))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kValueTooLarge);
    EXPECT_EQ(r.error().message(),
              "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  }
  munmap(mem, len);
}

TEST(Database, TableErrorsUseTheEngineTexts) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  // Opening a table in a read transaction does not create it, unlike in a write transaction, so a
  // new database reports it as missing.
  auto missing = must(db->begin_read()).open_table(kObjects);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Table 'tavo_objects' does not exist");
  {
    auto w = must(db->begin_write());
    must(w.open_table(kObjects));
    auto* heads = must(w.open_table(kHeads));
    // The refused insert must not spoil the transaction: the commit below still succeeds, and the
    // table is found empty at the end of the test.
    auto r = heads->insert(as_bytes("k"), as_bytes("not empty"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tavo_op_heads is of type Table<&[u8], ()>");
    must(w.commit());
  }
  struct Case {
    const char* table;
    lode::ValueType wrong_type;
    const char* message;
  };
  // The message names the type the table was created with, not the one asked for: requesting
  // tavo_objects as kUnit is answered with its byte-valued type.
  const Case cases[] = {
      {"tavo_objects", lode::ValueType::kUnit, "tavo_objects is of type Table<&[u8], &[u8]>"},
      {"tavo_op_heads", lode::ValueType::kBytes, "tavo_op_heads is of type Table<&[u8], ()>"},
  };
  for (const auto& c : cases) {
    const lode::TableDefinition def{c.table, c.wrong_type};
    auto r = must(db->begin_read()).open_table(def);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kTableTypeMismatch);
    EXPECT_EQ(r.error().message(), c.message);
    // Dropped uncommitted at the end of the iteration, which lets the next iteration begin its own
    // write transaction without waiting.
    auto w = must(db->begin_write());
    auto rw = w.open_table(def);
    ASSERT_FALSE(rw);
    EXPECT_EQ(rw.error().message(), c.message);
  }
  // Both tables exist and are empty after that first commit.
  auto r = must(db->begin_read());
  EXPECT_EQ(must(must(r.open_table(kObjects)).len()), 0u);
  EXPECT_EQ(must(must(r.open_table(kHeads)).len()), 0u);
}

TEST(Database, OpensByPathWithAnExclusiveLock) {
  TempDir dir;
  std::string path = dir.file("repo.lode");
  auto db = must(Database::open(path));
  {
    auto w = must(db->begin_write());
    must(must(w.open_table(kHeads))->insert(as_bytes("head")));
    must(w.commit());
  }
  // The lock also excludes a second open within the same process, not only one from another
  // process.
  auto second = Database::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::kAlreadyOpen);
  EXPECT_EQ(second.error().message(), "Database already open. Cannot acquire lock.");
  // A reader keeps the database (and the lock) alive after the last owner is gone.
  auto reader = must(db->begin_read());
  db.reset();
  EXPECT_FALSE(Database::open(path));
  EXPECT_TRUE(must(must(reader.open_table(kHeads)).get(as_bytes("head"))).has_value());
  // Moves the reader into a temporary and assigns it back, exercising both move operations. If
  // either left an extra hold on the database, the lock would outlive the drop below and the next
  // open would fail.
  reader = lode::ReadTransaction(std::move(reader));
  { auto drop = std::move(reader); }
  db = must(Database::open(path));
  // The last owner was a reader, and its release must close the file as cleanly as dropping the
  // database handle does.
  EXPECT_FALSE(db->recovered());
  EXPECT_TRUE(must(must(must(db->begin_read()).open_table(kHeads)).get(as_bytes("head"))));
}

TEST(Database, CreatesOnlyMissingOrEmptyFiles) {
  TempDir dir;
  // An empty file becomes a database.
  std::ofstream(dir.file("empty")).close();
  EXPECT_TRUE(Database::open(dir.file("empty")));
  // A missing directory is an I/O error.
  auto r = Database::open(dir.file("no/such/dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: No such file or directory");
  // Other content fails and stays as it was.
  for (std::string content :
       {std::string("hello"), std::string(5000, 'x'), std::string("lode\x1a\n\xa9\r\n", 9)}) {
    std::string path = dir.file("other");
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the open. It also truncates, so the path can be reused for the next content.
    std::ofstream(path, std::ios::binary) << content;
    auto other = Database::open(path);
    ASSERT_FALSE(other) << content.size();
    EXPECT_EQ(other.error().kind(), ErrorKind::kCorrupted);
    EXPECT_EQ(other.error().message().rfind("DB corrupted: ", 0), 0u);
    std::ifstream in(path, std::ios::binary);
    // The refused open must not have written to the file, for example by setting it up as a new
    // database.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  }
}

TEST(Database, DroppedTransactionChangesNothing) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  {
    auto w = must(db->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("kept"), as_bytes("1")));
    must(w.commit());
  }
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    must(t->insert(as_bytes("lost"), as_bytes("2")));
    must(t->remove(as_bytes("kept")));
    must(w.open_table({"new_table", lode::ValueType::kBytes}));
  }
  // The comparison covers the whole state, so it catches a surviving "lost" key, a missing "kept"
  // key and a leftover new_table alike.
  State want = {{"tavo_objects", {{"kept", "1"}}}};
  EXPECT_EQ(must(read_state(*db)), want);
}

// Crashes that lose everything unsynced: durable commits survive, non-durable ones
// after them vanish entirely, and the file reopens through recovery.
TEST(Database, NonDurableCommitsVanishAtomicallyInACrash) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  auto put = [&](int from, int to, Durability d) {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = from; i < to; ++i)
      must(t->insert(as_bytes("k" + std::to_string(i)), as_bytes("v")));
    must(w.commit(d));
  };
  put(0, 50, Durability::kImmediate);
  put(50, 100, Durability::kNone);
  put(100, 150, Durability::kNone);
  EXPECT_EQ(must(read_state(*db))["tavo_objects"].size(), 150u);
  // The crash image is opened as a separate disk, so the original database stays open and is used
  // again below.
  FaultDisk after(disk.crash_image(CrashMode::kLoseUnsynced, 0));
  auto reopened = must(Database::open(after.open_file(), small_pages()));
  EXPECT_TRUE(reopened->recovered());
  // The count must be exactly 50: 100 would mean that the first non-durable commit survived, and a
  // number in between that one was applied in part.
  EXPECT_EQ(must(read_state(*reopened))["tavo_objects"].size(), 50u);
  must(reopened->verify());
  // A durable commit with no changes of its own makes the earlier ones durable.
  auto w = must(db->begin_write());
  must(w.commit());
  FaultDisk later(disk.crash_image(CrashMode::kLoseUnsynced, 0));
  auto again = must(Database::open(later.open_file(), small_pages()));
  EXPECT_EQ(must(read_state(*again))["tavo_objects"].size(), 150u);
}

// Overwriting the same keys for a long time reuses freed pages.
TEST(Database, FileStaysBoundedUnderOverwrites) {
  TempDir dir;
  std::string path = dir.file("bounded");
  auto db = must(Database::open(path));
  std::mt19937_64 rng(11);
  auto file_size = [&] { return std::filesystem::file_size(path); };
  uint64_t after_warmup = 0;
  for (int round = 0; round < 400; ++round) {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    // Values average about 2000 bytes, so 400 rounds of 20 write some 16 MB, while 200 keys of at
    // most 3499 bytes hold under 700 KB. Without reuse of freed pages the file would pass the 8
    // MiB limit below.
    for (int i = 0; i < 20; ++i) {
      std::string key = "key" + std::to_string(rng() % 200);
      must(t->insert(as_bytes(key), as_bytes(random_bytes(rng, 500 + rng() % 3000))));
    }
    must(w.commit(round % 10 == 0 ? Durability::kImmediate : Durability::kNone));
    // By now 51 rounds have made 1020 inserts over 200 keys, so nearly every key exists and later
    // growth comes mainly from overwriting. Round 50 is also a durable one.
    if (round == 50) after_warmup = file_size();
  }
  // Closed before measuring, so that the final size includes whatever closing writes.
  db.reset();
  EXPECT_LE(file_size(), after_warmup * 2);
  EXPECT_LT(file_size(), 8u << 20);
}

// A reader keeps seeing its snapshot while commits rewrite (and free) the pages it
// reads; the pages are reused only after it is gone.
TEST(Database, ReadersKeepTheirSnapshotAcrossCommits) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_pages()));
  auto write_version = [&](int version) {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < 200; ++i) {
      must(t->insert(as_bytes("k" + std::to_string(i)),
                     as_bytes(std::string(40, 'a' + version % 26))));
    }
    must(w.commit(version % 4 == 0 ? Durability::kImmediate : Durability::kNone));
  };
  write_version(0);
  // This snapshot is taken at version 0, whose values are all "a", and stays open until the end of
  // the test.
  auto old_reader = must(db->begin_read());
  auto old_table = must(old_reader.open_table(kObjects));
  for (int v = 1; v < 60; ++v) write_version(v);
  int n = 0;
  must(old_table.for_each([&](Bytes, Bytes v) {
    EXPECT_EQ(lode::to_string(v), std::string(40, 'a'));
    ++n;
    return true;
  }));
  EXPECT_EQ(n, 200);
  // A new reader must see the last version instead: 59 % 26 = 7, so the values consist of the
  // letter "h".
  EXPECT_EQ(must(must(must(db->begin_read()).open_table(kObjects)).get(as_bytes("k7")))->str(),
            std::string(40, 'a' + 59 % 26));
  must(db->verify());
}

// Readers on other threads see whole commits only; a second writer waits for the first.
TEST(Database, ConcurrentReadersAndASingleWriter) {
  TempDir dir;
  auto db = must(Database::open(dir.file("concurrent"), small_pages()));
  constexpr int kKeys = 100;
  // A version is written to all keys in one transaction, so a reader that finds two different
  // values in a scan has seen part of a commit.
  auto write_all = [&](int version, Durability d) {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < kKeys; ++i) {
      must(t->insert(as_bytes("k" + std::to_string(i)), as_bytes(std::to_string(version))));
    }
    must(w.commit(d));
  };
  // Must come before the readers start, because they open the table and would fail if it did not
  // exist yet.
  write_all(0, Durability::kImmediate);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto t = must(must(db->begin_read()).open_table(kObjects));
        std::set<std::string> versions;
        must(t.for_each([&](Bytes, Bytes v) {
          versions.insert(lode::to_string(v));
          return true;
        }));
        // An empty scan counts as torn as well, since the keys are present from version 0 on.
        if (versions.size() != 1) ++torn;
        ++reads;
      }
    });
  }
  for (int v = 1; v <= 60; ++v)
    write_all(v, v % 10 == 0 ? Durability::kImmediate : Durability::kNone);
  // The second writer blocks until the first is dropped.
  auto first = must(db->begin_write());
  std::atomic<bool> second_began{false};
  std::thread second([&] {
    auto w = must(db->begin_write());
    second_began = true;
  });
  // Gives the second thread time to reach begin_write. If it starts late, the flag is still false,
  // so a slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_began);
  { auto drop = std::move(first); }
  // Joining first makes the check below definite: the thread ends only after its begin_write has
  // returned.
  second.join();
  EXPECT_TRUE(second_began);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  must(db->verify());
}

// After an I/O failure in a commit the database refuses work until reopened.
TEST(Database, FailedCommitPoisonsUntilReopen) {
  for (bool fail_sync : {false, true}) {
    FaultDisk disk;
    auto db = must(Database::open(disk.open_file()));
    // Opening has already used some I/O steps, so this is the number of the first step of the
    // commit. Failing base hits its page write, and base + 2 its sync, with the header write
    // between them.
    uint64_t base = disk.steps();
    // The durable commit writes its pages, then the header, then syncs.
    disk.fail_at(fail_sync ? base + 2 : base);
    auto w = must(db->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("k"), as_bytes("v")));
    auto r = w.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(r.error().message(), "I/O error: Input/output error");
    // The three calls cover writing, reading and verifying. The failed transaction is still in
    // scope, so begin_write must return the error and not wait for it.
    for (auto again : {db->begin_write().error(), db->begin_read().error(), db->verify().error()}) {
      EXPECT_EQ(again.message(),
                "Previous I/O error occurred. Please close and re-open the database.");
    }
    db.reset();
    db = must(Database::open(disk.open_file()));
    // Closing after the failure must not mark the file as clean, so the reopen goes through
    // recovery and the trees must then verify.
    EXPECT_TRUE(db->recovered());
    must(db->verify());
  }
}

}  // namespace
}  // namespace lode_test
