// A value of many pages keeps a leaf of its own: commits of keys beside it
// neither read nor rewrite it.
#include <gtest/gtest.h>

#include "fault_file.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;

// Counts the bytes read and written through it.
class CountingFile final : public lode::File {
 public:
  CountingFile(std::unique_ptr<lode::File> inner, uint64_t* read, uint64_t* written)
      : inner_(std::move(inner)), read_(read), written_(written) {}
  lode::Result<size_t> read(uint64_t offset, std::span<uint8_t> out) override {
    *read_ += out.size();
    return inner_->read(offset, out);
  }
  lode::Result<void> write(uint64_t offset, lode::Bytes data) override {
    *written_ += data.size();
    return inner_->write(offset, data);
  }
  lode::Result<void> sync() override { return inner_->sync(); }
  lode::Result<uint64_t> size() override { return inner_->size(); }
  lode::Result<void> set_length(uint64_t length) override { return inner_->set_length(length); }

 private:
  std::unique_ptr<lode::File> inner_;
  uint64_t* read_;
  uint64_t* written_;
};

TEST(LargeValue, KeysBesideItNeitherReadNorRewriteIt) {
  FaultDisk disk;
  uint64_t read = 0, written = 0;
  lode::Options options;
  options.cache_bytes = 0;  // every page read comes from the file
  auto db = must(
      Database::open(std::make_unique<CountingFile>(disk.open_file(), &read, &written), options));
  const std::string big(4 << 20, 'v');
  State want;
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    must(t->insert(as_bytes("m"), as_bytes(big)));
    must(w.commit());
  }
  want[kObjects.name]["m"] = big;
  // Keys on both sides of it, inserted, looked up while absent, replaced, removed.
  for (const char* key : {"a", "n", "z", "l", "mm", "m0"}) {
    read = written = 0;
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    EXPECT_FALSE(must(t->get(as_bytes(key))));
    must(t->insert(as_bytes(key), as_bytes(std::string("small ") + key)));
    must(w.commit());
    want[kObjects.name][key] = std::string("small ") + key;
    EXPECT_LT(read, big.size() / 8) << key;
    EXPECT_LT(written, big.size() / 8) << key;
  }
  {
    read = written = 0;
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    EXPECT_TRUE(must(t->remove(as_bytes("n"))));
    EXPECT_FALSE(must(t->remove(as_bytes("n"))));
    must(w.commit());
    want[kObjects.name].erase("n");
    EXPECT_LT(read + written, big.size() / 8);
  }
  EXPECT_EQ(must(read_state(*db)), want);
  must(db->verify());
  // Replacing and removing the large value itself.
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    must(t->insert(as_bytes("m"), as_bytes("now small")));
    must(w.commit());
  }
  want[kObjects.name]["m"] = "now small";
  EXPECT_EQ(must(read_state(*db)), want);
  must(db->verify());
}

// Keys landing beside a large value and the value itself replaced by a small one,
// all in one transaction: the leaves that then fit one page are packed into it,
// and the branches above them that are left with a single child go.
TEST(LargeValue, ReplacedInTheTransactionThatAddsKeysBesideIt) {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file()));
  {
    auto w = must(db->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("m"), as_bytes(std::string(4 << 20, 'v'))));
    must(w.commit());
  }
  State want;
  {
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (const char* key : {"a", "l", "m", "m0", "mm", "z"}) {
      must(t->insert(as_bytes(key), as_bytes(std::string("small ") + key)));
      want[kObjects.name][key] = std::string("small ") + key;
    }
    must(w.commit());
  }
  EXPECT_EQ(must(read_state(*db)), want);
  must(db->verify());
}

// get_into gives what get gives, for small values, large ones read from the
// cache (just written) and large ones read straight from the file; a value of
// another length or a missing key is false and leaves the buffer alone.
TEST(LargeValue, GetIntoReadsEveryValueStraightIntoTheBuffer) {
  FaultDisk disk;
  uint64_t read = 0, written = 0;
  const std::string big(3 << 20, 'v'), small = "a small value";
  std::string patterned(1 << 20, '\0');
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>(i * 7 + i / 4096);
  const std::map<std::string, std::string> values{
      {"big", big}, {"small", small}, {"pat", patterned}};
  for (size_t cache : {size_t{64} << 20, size_t{0}}) {
    lode::Options options;
    options.cache_bytes = cache;
    auto db = must(
        Database::open(std::make_unique<CountingFile>(disk.open_file(), &read, &written), options));
    if (cache != 0) {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (const auto& [k, v] : values) must(t->insert(as_bytes(k), as_bytes(v)));
      must(w.commit());
    }
    auto table = must(must(db->begin_read()).open_table(kObjects));
    for (const auto& [k, v] : values) {
      std::string out(v.size(), '?');
      auto buffer = std::span(reinterpret_cast<uint8_t*>(out.data()), out.size());
      read = 0;
      EXPECT_TRUE(must(table.get_into(as_bytes(k), buffer))) << k;
      EXPECT_EQ(out, v) << k << " cache " << cache;
      if (cache == 0 && v.size() > 4096) {
        EXPECT_LT(read, v.size() + 8192) << k;
      }
      std::string wrong(v.size() + 1, '?');
      EXPECT_FALSE(must(table.get_into(
          as_bytes(k), std::span(reinterpret_cast<uint8_t*>(wrong.data()), wrong.size()))));
      EXPECT_EQ(wrong, std::string(v.size() + 1, '?'));
    }
    std::string none(4, '?');
    EXPECT_FALSE(must(table.get_into(as_bytes("missing"),
                                     std::span(reinterpret_cast<uint8_t*>(none.data()), 4))));
  }
}

// A file opened mappable hands out large values mapped from it: the same
// bytes as a read, also where a page of the file does not start at a page of
// the system, and unchanged while their transaction lives, whatever commits
// follow.
TEST(LargeValue, MappedValuesAreTheFilesBytesWhileTheirTransactionLives) {
  TempDir dir;
  std::string patterned(3 << 20, '\0');
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>(i * 7 + i / 4096);
  const std::map<std::string, std::string> values{
      {"big", patterned}, {"mid", patterned.substr(5, 300 << 10)}, {"small", "a small value"}};
  for (uint32_t page_size : {1024u, 4096u}) {
    const std::string path = dir.file("mapped-" + std::to_string(page_size));
    lode::Options options;
    options.page_size = page_size;
    {
      auto db = must(Database::open(must(lode::open_locked_file(path, true)), options));
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (const auto& [k, v] : values) must(t->insert(as_bytes(k), as_bytes(v)));
      must(w.commit());
    }
    auto db = must(Database::open(must(lode::open_locked_file(path, true)), options));
    auto table = must(must(db->begin_read()).open_table(kObjects));
    std::map<std::string, lode::Value> held;
    for (const auto& [k, v] : values) {
      lode::Value got = must(table.get(as_bytes(k))).value();
      EXPECT_EQ(got.str(), v) << k << " page size " << page_size;
      held.emplace(k, got);
    }
    // Replaced and then removed by later commits, and the file compacted:
    // the pages the table sees stay as they were.
    for (int round = 0; round < 3; ++round) {
      auto w = must(db->begin_write());
      auto* t = must(w.open_table(kObjects));
      for (const auto& [k, v] : values) {
        if (round < 2) {
          must(t->insert(as_bytes(k), as_bytes(std::string(v.size(), 'x'))));
        } else {
          must(t->remove(as_bytes(k)));
        }
      }
      must(w.commit());
    }
    must(db->compact());
    for (const auto& [k, v] : values) EXPECT_EQ(held.at(k).str(), v) << k;
  }
}

}  // namespace
}  // namespace lode_test
