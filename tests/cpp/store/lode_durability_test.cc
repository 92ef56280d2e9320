// What the file-backed stores promise about syncs and crashes, checked over an
// in-memory file that records what was on stable storage at every sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "lode/database.h"
#include "tavo/base/cbor.h"
#include "tavo/store/lode_database.h"
#include "tavo/store/lode_open.h"

namespace tavo {
namespace {

// The disk behind MemFile: its current bytes and a copy taken at every sync,
// which is what a power failure right after that sync would leave.
struct MemDisk {
  std::mutex mu;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> synced;
};

class MemFile final : public lode::File {
 public:
  explicit MemFile(MemDisk& disk) : disk_(disk) {}
  lode::Result<size_t> read(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(disk_.mu);
    if (offset >= disk_.bytes.size()) return 0;
    size_t n = std::min<size_t>(out.size(), disk_.bytes.size() - offset);
    std::memcpy(out.data(), disk_.bytes.data() + offset, n);
    return n;
  }
  lode::Result<void> write(uint64_t offset, lode::Bytes data) override {
    std::lock_guard lock(disk_.mu);
    if (disk_.bytes.size() < offset + data.size()) disk_.bytes.resize(offset + data.size());
    std::memcpy(disk_.bytes.data() + offset, data.data(), data.size());
    return {};
  }
  lode::Result<void> sync() override {
    std::lock_guard lock(disk_.mu);
    disk_.synced.push_back(disk_.bytes);
    return {};
  }
  lode::Result<uint64_t> size() override {
    std::lock_guard lock(disk_.mu);
    return disk_.bytes.size();
  }
  lode::Result<void> set_length(uint64_t length) override {
    std::lock_guard lock(disk_.mu);
    disk_.bytes.resize(length);
    return {};
  }

 private:
  MemDisk& disk_;
};

LodeStores open_on(MemDisk& disk) {
  auto db = lode::Database::open(std::make_unique<MemFile>(disk));
  EXPECT_TRUE(db.has_value()) << db.error().message();
  auto stores = open_stores(std::move(*db));
  EXPECT_TRUE(stores.has_value()) << stores.error().message();
  return std::move(*stores);
}

// Stores a DAG-CBOR block {"n": n, "pad": ..., "links": links} and returns its CID.
Cid put_block(Blockstore& store, int64_t n, std::vector<Cid> links = {}, size_t padding = 16) {
  ValueList l;
  for (const Cid& c : links) l.push_back(Value(c));
  Bytes b = encode_value(Value(ValueMap{{"n", Value::integer(n)},
                                        {"pad", Value(std::string(padding, 'p'))},
                                        {"links", Value(std::move(l))}}))
                .value();
  Cid cid = Cid::mint(b);
  EXPECT_TRUE(store.put_unverified(cid, std::move(b)).has_value());
  return cid;
}

size_t syncs(MemDisk& disk) {
  std::lock_guard lock(disk.mu);
  return disk.synced.size();
}

TEST(LodeDurabilityTest, OneHeadUpdateCostsTheSameSyncsWhateverTheBlocks) {
  MemDisk disk;
  LodeStores s = open_on(disk);
  Cid head = put_block(*s.blocks, -1);
  ASSERT_TRUE(s.op_heads->update(head, {}).has_value());
  std::vector<size_t> per_update;
  // The 320 blocks are larger than the staging limit, so part of them is
  // committed before the head update, still without a sync; the last batch
  // goes into the file in several parts.
  for (size_t blocks :
       {size_t{0}, size_t{1}, size_t{500}, size_t{320}, 2 * LodeDatabase::kPartBlocks + 5}) {
    size_t padding = blocks == 320 ? size_t{64} << 10 : 16;
    size_t before = syncs(disk);
    std::vector<Cid> written;
    for (size_t i = 0; i < blocks; ++i) {
      written.push_back(put_block(*s.blocks, static_cast<int64_t>(i + blocks * 1000), {}, padding));
    }
    EXPECT_EQ(syncs(disk), before) << "block writes must not sync";
    Cid next = put_block(*s.blocks, static_cast<int64_t>(blocks), written);
    ASSERT_TRUE(s.op_heads->update(next, std::vector<Cid>{head}).has_value());
    head = next;
    per_update.push_back(syncs(disk) - before);
  }
  EXPECT_GE(per_update[0], 1u) << "a head update is durable when it returns";
  EXPECT_LE(per_update[0], 2u);
  for (size_t n : per_update) EXPECT_EQ(n, per_update[0]);
}

// Every state a power failure could leave (the disk as of each sync) opens with
// heads whose reachable blocks are all present and intact, and the heads only
// move forward through the published sequence.
TEST(LodeDurabilityTest, EverySyncedStateHasCompleteHeads) {
  MemDisk disk;
  std::vector<Cid> published;
  {
    LodeStores s = open_on(disk);
    std::mt19937 rng(7);
    Cid head = put_block(*s.blocks, -1);
    ASSERT_TRUE(s.op_heads->update(head, {}).has_value());
    published.push_back(head);
    for (int commit = 0; commit < 30; ++commit) {
      std::vector<Cid> links = {head};
      // One commit stores its blocks in several parts.
      int blocks = commit == 12 ? static_cast<int>(LodeDatabase::kPartBlocks) + 100
                                : static_cast<int>(rng() % 40);
      for (int i = 0; i < blocks; ++i) {
        links.push_back(put_block(*s.blocks, commit * 10000 + i, {}, rng() % 3000));
      }
      Cid next = put_block(*s.blocks, commit, links);
      ASSERT_TRUE(s.op_heads->update(next, std::vector<Cid>{head}).has_value());
      head = next;
      published.push_back(head);
      // Blocks no head names yet, left behind as by a failed commit.
      if (commit % 7 == 3) put_block(*s.blocks, -commit - 100);
    }
  }
  std::vector<std::vector<uint8_t>> images;
  {
    std::lock_guard lock(disk.mu);
    images = disk.synced;
  }
  ASSERT_GE(images.size(), published.size());
  size_t last_seen = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    MemDisk copy;
    copy.bytes = images[i];
    LodeStores s = open_on(copy);
    std::vector<Cid> heads = s.op_heads->heads().value();
    if (heads.empty()) continue;  // before the first head update
    ASSERT_EQ(heads.size(), 1u);
    auto at = std::find(published.begin(), published.end(), heads[0]);
    ASSERT_NE(at, published.end());
    size_t index = static_cast<size_t>(at - published.begin());
    EXPECT_GE(index, last_seen);
    last_seen = index;
    size_t walked = 0;
    BlockWalk walk = s.blocks->walk(heads[0]);
    while (auto item = walk.next()) {
      ASSERT_TRUE(item->has_value()) << item->error().message();
      EXPECT_EQ((*item)->cid, Cid::mint(*(*item)->bytes));
      ++walked;
    }
    EXPECT_GT(walked, index);  // the chain of every earlier head
  }
  EXPECT_EQ(last_seen, published.size() - 1);
}

// A block moves from staging into the file while readers look it up; none of
// them may find it missing in between. The small commits each move one batch;
// the last moves one that goes into the file in several parts, each of which
// leaves staging as soon as it is in.
TEST(LodeDurabilityTest, ReadersNeverMissAWrittenBlock) {
  MemDisk disk;
  LodeStores s = open_on(disk);
  constexpr int kSmall = 1500;
  constexpr int kBlocks = kSmall + 2 * static_cast<int>(LodeDatabase::kPartBlocks) + 5;
  std::vector<Cid> cids(kBlocks);
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  auto write_all = [&] {
    Cid head = put_block(*s.blocks, -1);
    for (int i = 0; i < kBlocks; ++i) {
      cids[i] = put_block(*s.blocks, i);
      written.store(i + 1, std::memory_order_release);
      if (i % 25 == 24 && i < kSmall) {
        Cid next = put_block(*s.blocks, -2 - i);
        ASSERT_TRUE(s.op_heads->update(next, std::vector<Cid>{head}).has_value());
        head = next;
      }
    }
    Cid next = put_block(*s.blocks, -2 - kBlocks);
    ASSERT_TRUE(s.op_heads->update(next, std::vector<Cid>{head}).has_value());
  };
  std::thread writer([&] {
    write_all();
    done.store(true, std::memory_order_release);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load(std::memory_order_acquire)) {
        int n = written.load(std::memory_order_acquire);
        if (n == 0) continue;
        // The newest block is the one most likely to be in transit.
        int i = rng() % 2 ? n - 1 : static_cast<int>(rng() % n);
        auto got = s.blocks->get(cids[i]);
        if (!got || *got == nullptr || !s.blocks->has(cids[i]).value_or(false)) ++missing;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(missing.load(), 0);
  for (const Cid& cid : cids) EXPECT_TRUE(s.blocks->has(cid).value_or(false));
}

}  // namespace
}  // namespace tavo
