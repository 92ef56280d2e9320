// One repository shared by several handles (processes, in production): a
// handle follows the others' commits with refresh, merging raced heads, and
// handles that open a new PostgreSQL-backed repository at once initialise it
// once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "tavo/base/strings.h"
#include "tavo/session/open_repo.h"
#include "tavo/session/read_path.h"
#include "tavo/session/refresh.h"
#include "tavo/session/write_path.h"
#include "testing/pg_server.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::f32_entry;
using testing::id_of;
using testing::make_node;

// Commits node `n` with an embedding of model "m".
void add_node_ok(RepoCell& cell, uint64_t n, std::vector<float> vector) {
  SessionResult<std::optional<ReadonlyRepo>> r =
      write(cell, testing::options(), [&](Transaction& txn) -> Result<bool> {
        Cid cid = TAVO_TRY(txn.add_node(make_node(id_of(n), "Memory", {})));
        TAVO_TRY(txn.add_embedding(cid, f32_entry("m", std::move(vector))));
        return true;
      });
  if (!r || !*r) throw std::runtime_error("write failed");
}

std::set<StableId> node_ids(RepoCell& cell) {
  std::set<StableId> out;
  std::vector<std::shared_ptr<const Node>> nodes = query(cell, StructuredQuery{}).value();
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

std::vector<StableId> retrieved(RepoCell& cell) {
  RetrieverOptions o;
  o.model = "m";
  o.vector = {1, 0, 0};
  o.limit = 10;
  RetrievalResult result = retrieve(cell, o, true).value();
  std::vector<StableId> out;
  for (const RetrievedItem& item : result.items) out.push_back(item.node->id);
  return out;
}

// Two handles on the same stores, as two processes on one database.
class RefreshTest : public ::testing::Test {
 protected:
  testing::MemoryRepo m;
  RepoCell a{m.repo};
  RepoCell b{m.repo};
};

TEST_F(RefreshTest, FollowsTheOtherHandlesCommits) {
  EXPECT_FALSE(refresh(b).value());
  add_node_ok(a, 1, {1, 0, 0});
  EXPECT_EQ(b.snapshot()->repo.head_commit_cid(), std::nullopt);
  EXPECT_TRUE(refresh(b).value());
  EXPECT_EQ(b.snapshot()->repo.op_id(), a.snapshot()->repo.op_id());
  EXPECT_EQ(node_ids(b), std::set<StableId>{id_of(1)});
  EXPECT_FALSE(refresh(b).value());
}

// Commits from the same head leave two heads; a refresh merges them, writes
// the merge back, and the other handle's refresh lands on the same operation.
TEST_F(RefreshTest, MergesRacedHeads) {
  add_node_ok(a, 1, {1, 0, 0});
  add_node_ok(b, 2, {0, 1, 0});
  ASSERT_EQ(m.op_heads->heads()->size(), 2u);
  EXPECT_TRUE(refresh(b).value());
  EXPECT_EQ(node_ids(b), (std::set<StableId>{id_of(1), id_of(2)}));
  EXPECT_EQ(m.op_heads->heads().value(), std::vector<Cid>{b.snapshot()->repo.op_id()});
  EXPECT_TRUE(refresh(a).value());
  EXPECT_EQ(a.snapshot()->repo.op_id(), b.snapshot()->repo.op_id());
  // Commits go on from the merge.
  add_node_ok(a, 3, {0, 0, 1});
  EXPECT_TRUE(refresh(b).value());
  EXPECT_EQ(node_ids(b), (std::set<StableId>{id_of(1), id_of(2), id_of(3)}));
}

// The index kept for the old head does not answer for the new one, and the
// one built for the new head is kept for the next retrieval.
TEST_F(RefreshTest, KeptVectorIndexFollowsTheNewHead) {
  add_node_ok(b, 1, {0, 1, 0});
  EXPECT_TRUE(refresh(a).value());
  EXPECT_EQ(retrieved(b), std::vector<StableId>{id_of(1)});
  add_node_ok(a, 2, {1, 0, 0});
  EXPECT_TRUE(refresh(b).value());
  EXPECT_EQ(retrieved(b), (std::vector<StableId>{id_of(2), id_of(1)}));
  auto reused = [&] { return RepoCell::Guard(b).vector_cache().stats().reused; };
  const uint64_t before = reused();
  EXPECT_EQ(retrieved(b), (std::vector<StableId>{id_of(2), id_of(1)}));
  EXPECT_EQ(reused(), before + 1);
}

class PgOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> skip = testing::pg_skip_reason()) GTEST_SKIP() << *skip;
  }
  static std::string url() { return testing::pg_url(testing::pg_repo_name()); }
};

// Handles that find the same new repository empty at once: one initialises
// it, the others open what it made.
TEST_F(PgOpenTest, ConcurrentFirstOpensInitialiseOnce) {
  const std::string where = url();
  constexpr int kOpeners = 4;
  std::vector<std::optional<Cid>> ops(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      auto repo = open_repository(where, OpenOptions{});
      if (repo) ops[i] = repo->op_id();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& op : ops) {
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(*op, *ops[0]);
  }
  auto again = open_repository(where, OpenOptions{}).value();
  EXPECT_EQ(again.op_heads_store()->heads().value(), std::vector<Cid>{*ops[0]});
}

TEST_F(PgOpenTest, CommitsReachOtherHandles) {
  const std::string where = url();
  RepoCell a(open_repository(where, OpenOptions{}).value());
  RepoCell b(open_repository(where, OpenOptions{}).value());
  add_node_ok(a, 1, {1, 0, 0});
  add_node_ok(b, 2, {0, 1, 0});
  RepoCell c(open_repository(where, OpenOptions{}).value());  // merges
  EXPECT_EQ(node_ids(c), (std::set<StableId>{id_of(1), id_of(2)}));
  EXPECT_TRUE(refresh(a).value());
  EXPECT_EQ(a.snapshot()->repo.op_id(), c.snapshot()->repo.op_id());
}

TEST_F(PgOpenTest, FailuresToReachTheServerAreNotLoadFailures) {
  std::string bad = testing::pg_server_url();
  bad.replace(bad.find("tavo@"), 5, "tavo_no_such_role@");
  auto repo = open_repository(bad + "&repo=x", OpenOptions{});
  ASSERT_FALSE(repo.has_value());
  EXPECT_FALSE(repo.error().loading_existing);
  EXPECT_NE(repo.error().error.message().find("role \"tavo_no_such_role\" does not exist"),
            std::string::npos)
      << repo.error().error.message();
}

}  // namespace
}  // namespace tavo
