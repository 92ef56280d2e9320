// One repository shared by several handles (processes, in production): a
// handle follows the others' commits with refresh, merging raced heads, and
// handles that open a new PostgreSQL-backed repository at once initialise it
// once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "tavo/base/strings.h"
#include "tavo/prolly/lookup.h"
#include "tavo/session/node_writes.h"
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

std::vector<std::pair<StableId, float>> ranked(const RetrievalResult& r) {
  std::vector<std::pair<StableId, float>> out;
  for (const RetrievedItem& item : r.items) out.emplace_back(item.node->id, item.score);
  return out;
}

// Whatever the other handle commits (nodes added, updated, removed, embedded
// or not, embeddings for versions it did not stage), the follower's kept
// index, carried across its refreshes, answers as one built afresh.
TEST_F(RefreshTest, KeptIndexFollowsRefreshesAsAFreshBuild) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<float> unit(-1, 1);
  auto vec = [&] { return std::vector<float>{unit(rng), unit(rng), unit(rng)}; };
  std::vector<StableId> live;
  uint64_t next = 1;
  for (int step = 0; step < 60; ++step) {
    SessionResult<std::optional<ReadonlyRepo>> wrote =
        write(a, testing::options(), [&](Transaction& txn) -> Result<bool> {
          for (int k = 0, ops = 1 + static_cast<int>(rng() % 3); k < ops; ++k) {
            uint64_t what = rng() % 10;
            if (what < 5 || live.empty()) {
              StableId id = id_of(next++);
              Cid cid = TAVO_TRY(txn.add_node(make_node(id, "Memory", {})));
              if (rng() % 4 != 0) TAVO_TRY(txn.add_embedding(cid, f32_entry("m", vec())));
              live.push_back(id);
            } else if (what < 7) {
              StableId id = live[rng() % live.size()];
              Cid cid =
                  TAVO_TRY(txn.add_node(make_node(id, "Memory", {{"v", Value::integer(step)}})));
              if (rng() % 2 == 0) TAVO_TRY(txn.add_embedding(cid, f32_entry("m", vec())));
            } else if (what < 9) {
              size_t at = rng() % live.size();
              txn.remove_node(live[at]);
              live.erase(live.begin() + static_cast<ptrdiff_t>(at));
            } else if (const Commit* head = txn.base().head_commit().get()) {
              // An embedding for a version this commit does not stage.
              StableId id = live[rng() % live.size()];
              std::optional<Cid> version =
                  TAVO_TRY(lookup(*txn.base().blockstore(), head->nodes, ProllyKey(id)));
              if (version) TAVO_TRY(txn.add_embedding(*version, f32_entry("m", vec())));
            }
          }
          return true;
        });
    ASSERT_TRUE(wrote && *wrote);
    if (step % 3 == 0) continue;  // let commits pile up between refreshes
    ASSERT_TRUE(refresh(b).value());
    RetrieverOptions o;
    o.model = "m";
    o.vector = vec();
    o.limit = 20;
    RetrievalResult kept = retrieve(b, o, true).value();
    RetrievalResult fresh = retrieve(b, o, false).value();
    ASSERT_EQ(ranked(kept), ranked(fresh)) << "step " << step;
  }
  RepoCell::Guard guard(b);
  EXPECT_GT(guard.vector_cache().stats().carried, 10u);
  EXPECT_GT(guard.vector_cache().stats().built, 1u);  // after a move it could not follow
}

// A merge commit carries no embeddings: the kept index goes, and the one
// built for the merge answers.
TEST_F(RefreshTest, KeptIndexAfterAMerge) {
  add_node_ok(a, 1, {1, 0, 0});
  ASSERT_TRUE(refresh(b).value());
  EXPECT_EQ(retrieved(b), std::vector<StableId>{id_of(1)});
  add_node_ok(a, 2, {1, 0, 0});
  add_node_ok(b, 3, {0, 1, 0});
  ASSERT_TRUE(refresh(b).value());
  RetrieverOptions o;
  o.model = "m";
  o.vector = {1, 0, 0};
  o.limit = 10;
  EXPECT_EQ(ranked(retrieve(b, o, true).value()), ranked(retrieve(b, o, false).value()));
}

// What the follower knew of a model's vector length at its old head does not
// outlive a refresh: a length the other handle stored since is enforced.
TEST_F(RefreshTest, ModelLengthsFollowRefreshes) {
  const std::vector<float> four{1, 0, 0, 0};
  PendingWrites none;
  ASSERT_EQ(check_embedding(b, none, "m", 4, four).value(), std::nullopt);  // nothing stored yet
  add_node_ok(a, 1, {1, 0, 0});
  ASSERT_TRUE(refresh(b).value());
  std::optional<EmbeddingProblem> problem = check_embedding(b, none, "m", 4, four).value();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->kind, EmbeddingProblem::Kind::kLength);
  EXPECT_EQ(problem->expected, 3u);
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
