/*
 * Exercises the block store and the op-heads store that share one database file, using real files
 * in a directory of each test's own. A typical test opens both stores on a path, puts blocks,
 * publishes a head, then drops the stores and looks at the file again, through new stores or
 * through the bare engine. The file stays locked while either store is alive, so handles must be
 * released before the path is opened again. Blocks may wait in staging after a put; a head update
 * or closing the stores brings them into the file.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lode/database.h"
#include "tavo/base/cbor.h"
#include "tavo/store/lode_open.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

class LodeStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keep tests apart when several processes run them at once.
    dir_ = fs::temp_directory_path() /
           ("lode_stores_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files here, and many tests expect to
    // start without a database.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "repo.lode") const { return (dir_ / name).string(); }

  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result. After a failure, value() has nothing to return and the test cannot go on.
  static LodeStores open(const std::string& p) {
    auto s = open_or_init(p);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(s).value();
  }
  // Stores that open against expectation are destroyed on return, so they do not keep the file
  // locked for the rest of the test.
  static std::string open_error(const std::string& p) {
    auto s = open_or_init(p);
    EXPECT_FALSE(s.has_value());
    return s ? "" : s.error().message();
  }
  static std::string file_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces earlier contents. The temporary stream closes at the end of the statement, so the
  // bytes are in the file when the function returns.
  static void write_file(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

// A DAG-CBOR block; distinct `n` give distinct blocks.
std::pair<Cid, Bytes> block(int n, size_t padding = 0) {
  // The bytes depend only on the arguments, so calling block(999) twice gives the same CID and the
  // same contents. Tests rely on this when they take .first and .second from separate calls.
  Bytes b = encode_value(Value(ValueMap{{"n", Value::integer(n)},
                                        {"pad", Value(std::string(padding, 'x'))}}))
                .value();
  return {Cid::mint(b), b};
}

TEST_F(LodeStoresTest, BlockstoreContract) {
  LodeStores s = open(path());
  Blockstore& store = *s.blocks;
  EXPECT_EQ(store.debug_string(), "LodeBlockstore { .. }");
  EXPECT_EQ(s.op_heads->debug_string(), "LodeOpHeadsStore { .. }");

  auto [cid, bytes] = block(1);
  // Absence is an ordinary result, not an error: has gives false and get gives a null pointer.
  EXPECT_FALSE(store.has(cid).value());
  EXPECT_EQ(store.get(cid).value(), nullptr);

  // Verified put: a mismatch stores nothing.
  auto [other, other_bytes] = block(2);
  auto bad = store.put(cid, other_bytes);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "store: cid mismatch: claimed " + cid.to_string() + ", computed " + other.to_string());
  EXPECT_FALSE(store.has(cid).value());

  ASSERT_TRUE(store.put(cid, bytes).has_value());
  EXPECT_TRUE(store.has(cid).value());
  EXPECT_EQ(*store.get(cid).value(), bytes);

  // Unverified put keeps whatever it is given, and replaces.
  ASSERT_TRUE(store.put_unverified(cid, other_bytes).has_value());
  EXPECT_EQ(*store.get(cid).value(), other_bytes);

  // Delete is durable and reaches blocks that are still staged.
  ASSERT_TRUE(store.delete_block(cid).has_value());
  EXPECT_FALSE(store.has(cid).value());
  EXPECT_EQ(store.get(cid).value(), nullptr);
  ASSERT_TRUE(store.delete_block(other).has_value());  // never stored

  // Put, commit, then delete: gone from the file too.
  ASSERT_TRUE(store.put(other, other_bytes).has_value());
  // The head update is what commits the staged block, so the delete that follows has to remove it
  // from the file and not just from staging.
  ASSERT_TRUE(s.op_heads->update(other, {}).has_value());
  ASSERT_TRUE(store.delete_block(other).has_value());
  EXPECT_FALSE(store.has(other).value());
  // Drops both stores, and with them the file lock, so that the path can be opened again. The
  // reference named store must not be used after this.
  s = {};
  LodeStores again = open(path());
  EXPECT_FALSE(again.blocks->has(other).value());
  // Deleting a block leaves the heads alone: the CID is still listed although its block is gone.
  EXPECT_EQ(again.op_heads->heads().value(), std::vector<Cid>{other});
}

TEST_F(LodeStoresTest, OpHeadsUpdates) {
  LodeStores s = open(path());
  OpHeadsStore& heads = *s.op_heads;
  // Only the CIDs are used and no block is put, so update must accept heads whose blocks are not
  // stored.
  Cid a = block(1).first, b = block(2).first, x = block(3).first;
  std::vector<Cid> sorted = {a, b};
  // Heads are returned in CID order, which follows the digests and not the numbers given to block.
  std::sort(sorted.begin(), sorted.end());

  EXPECT_TRUE(heads.heads().value().empty());
  ASSERT_TRUE(heads.update(a, {}).has_value());
  ASSERT_TRUE(heads.update(b, {}).has_value());
  EXPECT_EQ(heads.heads().value(), sorted);
  ASSERT_TRUE(heads.update(b, std::vector<Cid>{a}).has_value());
  EXPECT_EQ(heads.heads().value(), std::vector<Cid>{b});
  // An old head that is not there is ignored.
  ASSERT_TRUE(heads.update(a, std::vector<Cid>{x}).has_value());
  EXPECT_EQ(heads.heads().value(), sorted);
  // Insertion comes first: the new head listed among the old ones goes.
  ASSERT_TRUE(heads.update(a, std::vector<Cid>{a, b}).has_value());
  // The heads were a and b: inserting a changes nothing, then removing a and b leaves none.
  EXPECT_TRUE(heads.heads().value().empty());
}

TEST_F(LodeStoresTest, TablesAndKeysAsStored) {
  auto [cid, bytes] = block(7);
  {
    // The scope closes the stores first; while they are open the bare engine could not get the
    // lock.
    LodeStores s = open(path());
    ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
    ASSERT_TRUE(s.op_heads->update(cid, {}).has_value());
  }
  // Read back with the bare engine: nothing else is in the file.
  auto db = lode::Database::open(path()).value();
  auto r = db->begin_read().value();
  auto tables = r.list_tables().value();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].name, "tavo_objects");
  EXPECT_EQ(tables[0].value_type, lode::ValueType::kBytes);
  EXPECT_EQ(tables[1].name, "tavo_op_heads");
  EXPECT_EQ(tables[1].value_type, lode::ValueType::kUnit);

  // The key is 01 71 12 20 followed by the SHA2-256 digest of the block.
  std::string key("\x01\x71\x12\x20", 4);
  // Makes room for 4 prefix bytes and a 32-byte digest, so SHA256 can write straight into the
  // string at offset 4.
  key.resize(36);
  SHA256(bytes.data(), bytes.size(), reinterpret_cast<uint8_t*>(key.data() + 4));
  std::vector<std::pair<std::string, std::string>> objects, heads;
  // Builds a callback that copies each entry into the given vector as owned strings. It holds the
  // vector by reference, so the vector must outlive the iteration.
  auto collect = [](auto& out) {
    return [&out](lode::Bytes k, lode::Bytes v) {
      out.emplace_back(lode::to_string(k), lode::to_string(v));
      return true;
    };
  };
  ASSERT_TRUE(r.open_table(kObjectsTable).value().for_each(collect(objects)).has_value());
  ASSERT_TRUE(r.open_table(kOpHeadsTable).value().for_each(collect(heads)).has_value());
  // Comparing whole tables also catches surplus entries, which a lookup of the one key would miss.
  EXPECT_EQ(objects, (std::vector<std::pair<std::string, std::string>>{
                         {key, std::string(bytes.begin(), bytes.end())}}));
  EXPECT_EQ(heads, (std::vector<std::pair<std::string, std::string>>{{key, ""}}));
}

TEST_F(LodeStoresTest, DerivedDataLivesInItsOwnTable) {
  auto [cid, bytes] = block(7);
  auto key = [](std::string_view k) { return Bytes(k.begin(), k.end()); };
  {
    LodeStores s = open(path());
    ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
    // A file without the table reads as empty.
    EXPECT_EQ(s.blocks->read_derived(key("a")).value(), std::nullopt);
    std::vector<DerivedData::Change> set{{key("a"), key("one")}, {key("b"), key("two")}};
    ASSERT_TRUE(s.blocks->write_derived(set).has_value());
    // A change without a value removes its key.
    std::vector<DerivedData::Change> drop{{key("b"), std::nullopt}};
    ASSERT_TRUE(s.blocks->write_derived(drop).has_value());
  }
  LodeStores s = open(path());
  EXPECT_EQ(s.blocks->read_derived(key("a")).value(), key("one"));
  EXPECT_EQ(s.blocks->read_derived(key("b")).value(), std::nullopt);
  // No head was ever updated here, yet the block is in the file and the derived entries have not
  // disturbed it.
  EXPECT_EQ(*s.blocks->get(cid).value(), bytes);
}

TEST_F(LodeStoresTest, BadOpHeadKey) {
  {
    auto db = lode::Database::open(path()).value();
    auto w = db->begin_write().value();
    // A key that ends after the version and codec bytes, before any hash. Opening does not look at
    // it; the error appears when heads() parses the keys.
    ASSERT_TRUE(w.open_table(kOpHeadsTable).value()->insert(lode::as_bytes("\x01\x71")));
    ASSERT_TRUE(w.commit().has_value());
  }
  LodeStores s = open(path());
  auto heads = s.op_heads->heads();
  ASSERT_FALSE(heads.has_value());
  // Taken from the CID parser itself, so the test checks how the error is wrapped and not the
  // parser's wording.
  std::string expected = "store: io: parse op-head key: " +
                         Cid::from_bytes(as_bytes("\x01\x71")).error().inner_message();
  EXPECT_EQ(heads.error().message(), expected);
}

TEST_F(LodeStoresTest, PersistsAcrossReopen) {
  std::vector<std::pair<Cid, Bytes>> blocks;
  // Padding grows from 0 to 4900 bytes, giving blocks of many sizes.
  for (int i = 0; i < 50; ++i) blocks.push_back(block(i, i * 100));
  Cid staged_only = block(999).first;
  {
    // Neither deep nor deep/er exists yet; opening has to create them.
    LodeStores s = open(path("deep/er/repo.lode"));
    for (auto& [cid, bytes] : blocks) ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
    ASSERT_TRUE(s.op_heads->update(blocks[0].first, {}).has_value());
    // Written after the last head update: it reaches the file when the stores close.
    ASSERT_TRUE(s.blocks->put(staged_only, block(999).second).has_value());
  }
  LodeStores s = open(path("deep/er/repo.lode"));
  for (auto& [cid, bytes] : blocks) EXPECT_EQ(*s.blocks->get(cid).value(), bytes);
  EXPECT_TRUE(s.blocks->has(staged_only).value());
  EXPECT_EQ(s.op_heads->heads().value(), std::vector<Cid>{blocks[0].first});
}

TEST_F(LodeStoresTest, FileStaysLockedWhileAnyHolderLives) {
  std::string lock_message = "store: io: lode: Database already open. Cannot acquire lock.";
  LodeStores s = open(path());
  EXPECT_EQ(open_error(path()), lock_message);
  // Either store alone keeps the file.
  std::shared_ptr<Blockstore> blocks = s.blocks;
  std::shared_ptr<OpHeadsStore> heads = s.op_heads;
  // Gives up one reference to each store, but the two copies above still hold them, so the lock
  // remains until both are reset.
  s = {};
  EXPECT_EQ(open_error(path()), lock_message);
  blocks.reset();
  EXPECT_EQ(open_error(path()), lock_message);
  heads.reset();
  LodeStores again = open(path());
  EXPECT_TRUE(again.op_heads->heads().value().empty());
}

TEST_F(LodeStoresTest, OpenCreatesAndRefuses) {
  // A zero-length file is a new database; the tables exist afterwards.
  write_file(path("empty.lode"), "");
  {
    LodeStores s = open(path("empty.lode"));
    EXPECT_TRUE(s.op_heads->heads().value().empty());
    EXPECT_EQ(s.blocks->get(block(1).first).value(), nullptr);
  }
  EXPECT_GT(fs::file_size(path("empty.lode")), 0u);

  // A regular file where a parent directory should be.
  write_file(path("plain"), "x");
  EXPECT_EQ(open_error(path("plain/sub/repo.lode")),
            "store: io: create parent dir: " +
                std::make_error_code(std::errc::not_a_directory).message());

  // Files that are not databases, or damaged ones, are refused and left alone.
  std::string valid = file_bytes(path("empty.lode"));
  std::string damaged = valid;
  // Both commit slots' checksums (slots at 64 and 192, checksum at 112 within).
  for (size_t slot : {64, 192}) damaged[slot + 112] = static_cast<char>(damaged[slot + 112] ^ 1);
  struct Case {
    std::string name, contents, message;
  } cases[] = {
      {"text", "hello, this is not a database\n",
       "store: io: lode: DB corrupted: not a lode database file (bad magic)"},
      {"damaged", damaged, "store: io: lode: DB corrupted: Both commit slots are corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(c.name), c.contents);
    EXPECT_EQ(open_error(path(c.name)), c.message);
    // A refused open must not have written to the file.
    EXPECT_EQ(file_bytes(path(c.name)), c.contents);
  }

  fs::create_directories(path("a_directory"));
  EXPECT_EQ(
      open_error(path("a_directory")),
      "store: io: lode: I/O error: " + std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_empty(path("a_directory")));
}

}  // namespace
}  // namespace tavo
