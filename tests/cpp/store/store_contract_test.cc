// The contract every Blockstore and OpHeadsStore keeps, run against the
// in-memory stores, a repository file and a repository in a PostgreSQL
// database (when the test runner started a server, see testing/pg_server.h).
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "tavo/base/cbor.h"
#include "tavo/base/strings.h"
#include "tavo/store/lode_open.h"
#include "tavo/store/memory_stores.h"
#include "tavo/store/pg_open.h"
#include "testing/pg_server.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;

struct Stores {
  std::shared_ptr<Blockstore> blocks;
  std::shared_ptr<OpHeadsStore> op_heads;
};

struct Backend {
  const char* name;
  // Whether stores opened again under the same name see what was written.
  bool persistent;
  // Whether put_unverified under a stored CID replaces its bytes (a shared
  // database keeps the first bytes, which other processes may hold).
  bool replaces;
};

const Backend kBackends[] = {
    {"memory", false, true},
    {"file", true, true},
    {"postgres", true, false},
};

// A DAG-CBOR block; distinct `n` give distinct blocks.
std::pair<Cid, Bytes> block(int n, size_t padding = 0) {
  Bytes b = encode_value(Value(ValueMap{{"n", Value::integer(n)},
                                        {"pad", Value(std::string(padding, 'x'))}}))
                .value();
  return {Cid::mint(b), b};
}

class StoreContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    name_ = testing::pg_repo_name();
    std::replace(name_.begin(), name_.end(), '/', '_');
    if (backend().name == std::string_view("postgres")) {
      if (std::optional<std::string> skip = testing::pg_skip_reason()) GTEST_SKIP() << *skip;
    }
    if (backend().name == std::string_view("file")) {
      dir_ = fs::temp_directory_path() / ("store_contract." + name_);
      fs::remove_all(dir_);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const Backend& backend() const { return GetParam(); }

  // The stores of this test's repository; opened again, the same one.
  Stores open() {
    std::string_view kind = backend().name;
    if (kind == "memory")
      return {std::make_shared<MemoryBlockstore>(), std::make_shared<MemoryOpHeadsStore>()};
    if (kind == "file") {
      LodeStores s = open_or_init((dir_ / "repo.lode").string()).value();
      return {s.blocks, s.op_heads};
    }
    auto s = open_pg_stores(testing::pg_url(name_));
    if (!s) throw std::runtime_error(s.error().message());
    return {s->blocks, s->op_heads};
  }

  std::string name_;
  fs::path dir_;
};

TEST_P(StoreContractTest, AbsentBlocksAreNotErrors) {
  Stores s = open();
  Cid never = block(1).first;
  EXPECT_FALSE(s.blocks->has(never).value());
  EXPECT_EQ(s.blocks->get(never).value(), nullptr);
  auto required = s.blocks->get_required(never);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().message(), "store: not found: " + never.to_string());
  ASSERT_TRUE(s.blocks->delete_block(never).has_value());
  EXPECT_TRUE(s.op_heads->heads().value().empty());
}

TEST_P(StoreContractTest, PutVerifiesAndStoresNothingOnMismatch) {
  Stores s = open();
  auto [cid, bytes] = block(1);
  auto [other, other_bytes] = block(2);
  auto bad = s.blocks->put(cid, other_bytes);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "store: cid mismatch: claimed " + cid.to_string() + ", computed " + other.to_string());
  EXPECT_FALSE(s.blocks->has(cid).value());

  ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
  EXPECT_TRUE(s.blocks->has(cid).value());
  EXPECT_EQ(*s.blocks->get(cid).value(), bytes);
}

// put_unverified stores whatever it is given; a second write under the same
// CID replaces the bytes or keeps the first ones, before and after the blocks
// reached storage (an op-heads update publishes them).
TEST_P(StoreContractTest, PutUnverifiedStoresAnyBytes) {
  Stores s = open();
  auto [cid, bytes] = block(1);
  Bytes first = block(2).second, second = block(3).second;
  for (bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "staged");
    Cid key = published ? block(4).first : cid;
    ASSERT_TRUE(s.blocks->put_unverified(key, first).has_value());
    EXPECT_EQ(*s.blocks->get(key).value(), first);
    if (published) {
      ASSERT_TRUE(s.op_heads->update(key, {}).has_value());
    }
    ASSERT_TRUE(s.blocks->put_unverified(key, second).has_value());
    EXPECT_EQ(*s.blocks->get(key).value(), backend().replaces ? second : first);
  }
}

TEST_P(StoreContractTest, DeleteReachesStagedAndStoredBlocks) {
  Stores s = open();
  auto [staged, staged_bytes] = block(1);
  auto [stored, stored_bytes] = block(2);
  ASSERT_TRUE(s.blocks->put(staged, staged_bytes).has_value());
  ASSERT_TRUE(s.blocks->put(stored, stored_bytes).has_value());
  ASSERT_TRUE(s.op_heads->update(stored, {}).has_value());
  ASSERT_TRUE(s.blocks->put(staged, staged_bytes).has_value());
  for (const Cid& cid : {staged, stored}) {
    ASSERT_TRUE(s.blocks->delete_block(cid).has_value());
    EXPECT_FALSE(s.blocks->has(cid).value());
    EXPECT_EQ(s.blocks->get(cid).value(), nullptr);
  }
  if (!backend().persistent) return;
  s = {};
  Stores again = open();
  EXPECT_FALSE(again.blocks->has(stored).value());
  EXPECT_FALSE(again.blocks->has(staged).value());
  EXPECT_EQ(again.op_heads->heads().value(), std::vector<Cid>{stored});
}

// A batch read answers as one get per CID: stored, staged, absent and
// repeated CIDs alike, in the order asked.
TEST_P(StoreContractTest, GetManyAnswersAsGetDoes) {
  Stores s = open();
  auto [stored, stored_bytes] = block(1);
  auto [staged, staged_bytes] = block(2);
  Cid absent = block(3).first;
  ASSERT_TRUE(s.blocks->put(stored, stored_bytes).has_value());
  ASSERT_TRUE(s.op_heads->update(stored, {}).has_value());
  ASSERT_TRUE(s.blocks->put(staged, staged_bytes).has_value());
  Stores reader = backend().name == std::string_view("postgres") ? open() : s;
  const std::vector<Cid> asked = {absent, stored, staged, stored};
  std::vector<SharedBytes> got = s.blocks->get_many(asked).value();
  ASSERT_EQ(got.size(), asked.size());
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(*got[1], stored_bytes);
  EXPECT_EQ(*got[2], staged_bytes);
  EXPECT_EQ(*got[3], stored_bytes);
  // Another handle (for a shared database) reads what was stored, in batches
  // larger than one request takes.
  std::vector<Cid> many;
  std::vector<Bytes> many_bytes;
  for (int i = 0; i < 1500; ++i) {
    auto [cid, bytes] = block(100 + i);
    ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
    many.push_back(cid);
    many_bytes.push_back(bytes);
  }
  ASSERT_TRUE(s.op_heads->update(many.back(), {}).has_value());
  many.push_back(absent);
  got = reader.blocks->get_many(many).value();
  ASSERT_EQ(got.size(), many.size());
  for (size_t i = 0; i + 1 < many.size(); ++i) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(*got[i], many_bytes[i]);
  }
  EXPECT_EQ(got.back(), nullptr);
}

// Blocks put before an op-heads update are stored with it: stores opened
// afterwards (another process, say) find them and the head.
TEST_P(StoreContractTest, UpdatePublishesTheBlocksWrittenBefore) {
  if (!backend().persistent) GTEST_SKIP() << "nothing outlives the memory stores";
  std::vector<std::pair<Cid, Bytes>> blocks;
  for (int i = 0; i < 50; ++i) blocks.push_back(block(i, static_cast<size_t>(i) * 97));
  Stores s = open();
  for (const auto& [cid, bytes] : blocks) ASSERT_TRUE(s.blocks->put(cid, bytes).has_value());
  ASSERT_TRUE(s.op_heads->update(blocks.back().first, {}).has_value());
  // A file admits one open at a time; the others stay open, so that nothing
  // but the update can have published the blocks.
  if (backend().name == std::string_view("file")) s = {};
  Stores other = open();
  EXPECT_EQ(other.op_heads->heads().value(), std::vector<Cid>{blocks.back().first});
  for (const auto& [cid, bytes] : blocks) {
    SharedBytes got = other.blocks->get(cid).value();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, bytes);
  }
}

TEST_P(StoreContractTest, OpHeadsUpdates) {
  Stores s = open();
  Cid a = block(1).first, b = block(2).first, x = block(3).first;
  std::vector<Cid> both = {a, b};
  std::sort(both.begin(), both.end());
  // Each step: the update, then the heads expected.
  struct Step {
    Cid head;
    std::vector<Cid> old;
    std::vector<Cid> expect;
  };
  const Step steps[] = {
      {a, {}, {a}},    {b, {}, both},   // racing writers both land
      {b, {}, both},                    // already a head: no change
      {b, {a}, {b}},   {a, {x}, both},  // an old head that is not there is ignored
      {a, {a, b}, {}},                  // insertion comes first: the new head listed as old goes
      {x, {x}, {}},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(s.op_heads->update(step.head, step.old).has_value());
    EXPECT_EQ(s.op_heads->heads().value(), step.expect);
  }
  // Foreign CIDs order by version first, whatever the stored key order.
  Cid v0(0, Cid::kDagPb, Cid::kSha256, Bytes(32, 0xff));
  ASSERT_TRUE(s.op_heads->update(a, {}).has_value());
  ASSERT_TRUE(s.op_heads->update(v0, {}).has_value());
  EXPECT_EQ(s.op_heads->heads().value(), (std::vector<Cid>{v0, a}));
}

// A reader never sees the new head added without the old one removed, and
// writers racing from their own heads never lose one.
TEST_P(StoreContractTest, UpdatesAreIndivisible) {
  const int steps = backend().name == std::string_view("memory") ? 2000 : 200;
  Stores s = open();
  constexpr int kWriters = 3;
  std::vector<Cid> last(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    last[w] = block(-1 - w).first;
    ASSERT_TRUE(s.op_heads->update(last[w], {}).has_value());
  }
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto heads = s.op_heads->heads();
      if (!heads || heads->size() != kWriters) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < steps; ++i) {
        Cid next = block(w * 100000 + i).first;
        if (!s.op_heads->update(next, std::vector<Cid>{last[w]})) ++bad;
        last[w] = next;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  std::sort(last.begin(), last.end());
  EXPECT_EQ(s.op_heads->heads().value(), last);
}

TEST_P(StoreContractTest, ConcurrentWritersAndReaders) {
  Stores s = open();
  constexpr int kThreads = 4, kPerThread = 100;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto [cid, bytes] = block(t * 1000 + i, 64);
        if (!s.blocks->put(cid, bytes)) ++bad;
        auto got = s.blocks->get(cid);
        if (!got || !*got || **got != bytes) ++bad;
        if (i % 10 == 9 && !s.op_heads->update(cid, {})) ++bad;
        if (i % 2 == 1 && !s.blocks->delete_block(cid)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      EXPECT_EQ(s.blocks->has(block(t * 1000 + i, 64).first).value(), i % 2 == 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContractTest, ::testing::ValuesIn(kBackends),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavo
