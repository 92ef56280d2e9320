// A value larger than a page keeps a leaf of its own: commits of keys beside it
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

}  // namespace
}  // namespace lode_test
