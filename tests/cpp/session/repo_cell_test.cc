// One open repository across calls: writes through the cell, kept vector
// indexes carried across commits, failures that leave the head and the one
// that poisons it, and readers that run while a commit lands.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "tavo/prolly/lookup.h"
#include "tavo/query/query.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/read_path.h"
#include "tavo/session/write_path.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::f32_entry;
using testing::id_of;
using testing::make_node;
using testing::now_options;

// Commits `stage` and fails the test on an error; the new head.
ReadonlyRepo write_ok(RepoCell& cell, const StageFn& stage) {
  SessionResult<std::optional<ReadonlyRepo>> r = write(cell, now_options(), stage);
  if (!r || !*r) throw std::runtime_error("write failed");
  return **r;
}

NodeEdit edit_of(std::optional<std::string> summary, std::optional<ValueMap> props) {
  NodeEdit edit;
  edit.summary = std::move(summary);
  edit.props = std::move(props);
  return edit;
}

ReadonlyRepo head(RepoCell& cell) {
  return std::move(cell.snapshot().value().repo);
}

std::set<StableId> node_ids(RepoCell& cell) {
  std::set<StableId> out;
  std::vector<std::shared_ptr<const Node>> nodes = query(cell, StructuredQuery{}).value();
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

class RepoCellTest : public ::testing::Test {
 protected:
  testing::MemoryRepo m;
  RepoCell cell{m.repo};
};

std::vector<std::pair<StableId, float>> ranked(const RetrievalResult& r) {
  std::vector<std::pair<StableId, float>> out;
  for (const RetrievedItem& item : r.items) out.emplace_back(item.node->id, item.score);
  return out;
}

// Whatever way the kept index is obtained (reused, carried across commits
// that add, update, remove and re-embed nodes, or built), retrieval answers
// exactly as with an index built afresh at that head.
TEST_F(RepoCellTest, KeptIndexAnswersAsAFreshBuild) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> unit(-1, 1);
  auto vec = [&] { return std::vector<float>{unit(rng), unit(rng), unit(rng)}; };
  std::vector<StableId> live;
  uint64_t next = 1;
  for (int step = 0; step < 80; ++step) {
    write_ok(cell, [&](Transaction& txn) -> Result<bool> {
      int ops = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < ops; ++k) {
        uint64_t what = rng() % 10;
        if (what < 5 || live.empty()) {
          StableId id = id_of(next++);
          Cid cid = TAVO_TRY(txn.add_node(
              make_node(id, "Memory", {{"n", Value::integer(static_cast<int64_t>(next))}})));
          if (rng() % 4 != 0) TAVO_TRY(txn.add_embedding(cid, f32_entry("m", vec())));
          live.push_back(id);
        } else if (what < 7) {  // a new version, with or without an embedding
          StableId id = live[rng() % live.size()];
          Cid cid = TAVO_TRY(txn.add_node(make_node(id, "Memory", {{"v", Value::integer(step)}})));
          if (rng() % 2 == 0) TAVO_TRY(txn.add_embedding(cid, f32_entry("m", vec())));
        } else if (what < 9) {
          size_t at = rng() % live.size();
          txn.remove_node(live[at]);
          live.erase(live.begin() + static_cast<ptrdiff_t>(at));
        } else {  // an embedding for a version the commit does not stage
          const Commit* base = txn.base().head_commit().get();
          if (base == nullptr) continue;
          StableId id = live[rng() % live.size()];
          std::optional<Cid> version =
              TAVO_TRY(lookup(*txn.base().blockstore(), base->nodes, ProllyKey(id)));
          if (version) TAVO_TRY(txn.add_embedding(*version, f32_entry("m", vec())));
        }
      }
      return true;
    });
    if (step % 3 == 0) continue;  // let commits pile up between retrievals
    RetrieverOptions o;
    o.model = "m";
    o.vector = vec();
    o.limit = 20;
    RetrievalResult kept = retrieve(cell, o, true).value();
    RetrievalResult fresh = retrieve(cell, o, false).value();
    ASSERT_EQ(ranked(kept), ranked(fresh)) << "step " << step;
  }
  RepoCell::Guard guard(cell);
  const VectorCache::Stats& stats = guard.vector_cache().stats();
  EXPECT_GT(stats.carried, 10u);
  EXPECT_GT(stats.built, 0u);  // after a commit it could not follow
}

// A filtered retrieval answers as when the caller lists the matching nodes,
// whether the catalog lists them, a vector lane alone checks a broad filter
// as it ranks, or the check finds a broad filter's matches rare among the
// best-ranked nodes (the 500 nearest the query do not meet "far") and ranks
// the catalog's list instead; and so after nodes were revised and deleted,
// which the catalog follows (the retriever then reads nodes by the versions
// it keeps).
TEST_F(RepoCellTest, FilteredRetrievalsAnswerAsTheListedMatches) {
  write_ok(cell, [&](Transaction& txn) -> Result<bool> {
    for (uint64_t i = 1; i <= 5000; ++i) {
      const bool near = i <= 500;
      Cid cid = TAVO_TRY(txn.add_node(make_node(
          id_of(i), "Memory",
          {{"p", Value::integer(static_cast<int64_t>(i % 10))}, {"far", Value(!near)}})));
      std::vector<float> v = {float(i % 13), float(i % 7) - 3.0f, float((i * 31) % 17)};
      if (near) v = {0.5f, -1.0f, 0.25f + 0.001f * float(i % 7)};
      TAVO_TRY(txn.add_embedding(cid, f32_entry("m", v)));
    }
    return true;
  });
  auto where = [](std::string key, FilterOp op, Value v) {
    return Filter{{{Condition{std::move(key), op, {std::move(v)}}}}};
  };
  const Filter filters[] = {
      where("p", FilterOp::kLt, Value::integer(9)),  // 90%
      where("p", FilterOp::kEq, Value::integer(9)),  // 10%
      where("p", FilterOp::kNe, Value::integer(9)),  // the catalog cannot list it
      where("far", FilterOp::kEq, Value(true)),      // 90%, none near the query
  };
  auto expect_listed_answers = [&] {
    ReadonlyRepo repo = head(cell);
    for (size_t f = 0; f < std::size(filters); ++f) {
      SCOPED_TRACE(f);
      RetrieverOptions o;
      o.model = "m";
      o.vector = {0.5f, -1.0f, 0.25f};
      o.where = filters[f];
      RetrievalResult served = retrieve(cell, o, true).value();
      Retriever listing(repo);
      listing.options() = o;
      listing.options().lane_ids = std::make_shared<const std::vector<StableId>>(
          scan_matching_ids(repo, filters[f]).value());
      RetrievalResult listed = std::move(listing).execute().value();
      EXPECT_EQ(ranked(served), ranked(listed));
      ASSERT_EQ(served.items.size(), 256u);
      for (size_t i = 0; i < served.items.size(); ++i) {
        EXPECT_EQ(*served.items[i].node, *listed.items[i].node);
      }
    }
  };
  expect_listed_answers();
  for (uint64_t i = 1; i <= 700; i += 3) {
    ValueMap props{{"p", Value::integer(static_cast<int64_t>(9 - i % 10))}, {"far", i % 2 == 0}};
    ASSERT_TRUE(update_node(cell, now_options(), id_of(i), edit_of("revised", props)).value());
  }
  for (uint64_t i = 2; i <= 700; i += 7) {
    ASSERT_TRUE(delete_node(cell, now_options(), id_of(i)).value());
  }
  expect_listed_answers();
}

TEST_F(RepoCellTest, NodeWritesReportWhatTheyFound) {
  ReadonlyRepo first = write_ok(cell, [&](Transaction& txn) -> Result<bool> {
    Node n = make_node(id_of(1), "Memory", {{"a", Value::integer(1)}, {"b", "x"}});
    n.summary = "old";
    n.content = Bytes{1, 2};
    TAVO_TRY(txn.add_node(n));
    return true;
  });

  // An update of a missing node commits nothing.
  SessionResult<bool> missing =
      update_node(cell, now_options(), id_of(9), edit_of("s", std::nullopt));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  EXPECT_EQ(head(cell).op_id(), first.op_id());

  // Given fields replace, absent ones stay, an empty summary clears.
  ASSERT_TRUE(
      update_node(cell, now_options(), id_of(1), edit_of(std::nullopt, ValueMap{{"c", true}}))
          .value());
  auto got = query(cell, StructuredQuery{}).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->summary, "old");
  EXPECT_EQ(got[0]->props, (ValueMap{{"c", true}}));
  EXPECT_EQ(got[0]->content, (Bytes{1, 2}));
  ASSERT_TRUE(update_node(cell, now_options(), id_of(1), edit_of("", std::nullopt)).value());
  EXPECT_FALSE(query(cell, StructuredQuery{}).value()[0]->summary.has_value());

  // A delete commits either way and says whether the node was there.
  Cid before = head(cell).op_id();
  EXPECT_FALSE(delete_node(cell, now_options(), id_of(9)).value());
  EXPECT_NE(head(cell).op_id(), before);
  EXPECT_TRUE(delete_node(cell, now_options(), id_of(1)).value());
  EXPECT_TRUE(node_ids(cell).empty());
}

// An engine error, a declined stage and an allocation failure leave the head
// and the cell usable; only an internal fault poisons it.
TEST_F(RepoCellTest, OnlyAnInternalFaultPoisons) {
  ReadonlyRepo base = write_ok(cell, [](Transaction& txn) -> Result<bool> {
    TAVO_TRY(txn.add_node(make_node(id_of(1), "Memory")));
    return true;
  });
  auto failed = write(cell, now_options(), [](Transaction&) -> Result<bool> {
    return std::unexpected(Error::io("disk on fire"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(std::get<Error>(failed.error()).message(), "store: io: disk on fire");
  auto declined = write(cell, now_options(), [](Transaction&) -> Result<bool> { return false; });
  ASSERT_TRUE(declined.has_value());
  EXPECT_FALSE(declined->has_value());
  EXPECT_THROW(
      write(cell, now_options(), [](Transaction&) -> Result<bool> { throw std::bad_alloc(); }),
      std::bad_alloc);
  EXPECT_EQ(head(cell).op_id(), base.op_id());
  write_ok(cell, [](Transaction& txn) -> Result<bool> {
    TAVO_TRY(txn.add_node(make_node(id_of(2), "Memory")));
    return true;
  });
  EXPECT_EQ(node_ids(cell), (std::set<StableId>{id_of(1), id_of(2)}));

  EXPECT_THROW(write(cell, now_options(),
                     [](Transaction&) -> Result<bool> { internal_fault("broken invariant"); }),
               InternalFault);
  auto refused = [](const auto& r) {
    return !r.has_value() && std::holds_alternative<HandleState>(r.error()) &&
           std::get<HandleState>(r.error()) == HandleState::kPoisoned;
  };
  EXPECT_TRUE(refused(cell.snapshot()));
  EXPECT_TRUE(refused(query(cell, StructuredQuery{})));
  EXPECT_TRUE(
      refused(write(cell, now_options(), [](Transaction&) -> Result<bool> { return true; })));
  RetrieverOptions o;
  o.label = "Memory";
  EXPECT_TRUE(refused(retrieve(cell, o, true)));
}

// Readers take the head while a commit is running and see the state before
// it; once it landed, they see it whole.
TEST_F(RepoCellTest, ReadersRunWhileACommitLands) {
  write_ok(cell, [](Transaction& txn) -> Result<bool> {
    TAVO_TRY(txn.add_node(make_node(id_of(1), "Memory")));
    return true;
  });
  std::promise<void> staged, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread writer([&] {
    write_ok(cell, [&](Transaction& txn) -> Result<bool> {
      TAVO_TRY(txn.add_node(make_node(id_of(2), "Memory")));
      staged.set_value();
      go.wait();
      return true;
    });
  });
  staged.get_future().wait();
  EXPECT_EQ(node_ids(cell), std::set<StableId>{id_of(1)});  // does not wait for the commit
  release.set_value();
  writer.join();
  EXPECT_EQ(node_ids(cell), (std::set<StableId>{id_of(1), id_of(2)}));

  // Many readers against a stream of commits: each sees a whole commit.
  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::set<StableId> ids = node_ids(cell);
        // Commit k adds nodes 3k and 3k+1 together.
        for (const StableId& id : ids) {
          uint64_t n = id.bytes()[15];
          if (n >= 3 && !ids.contains(id_of(n % 3 == 0 ? n + 1 : n - 1))) ++bad;
        }
      }
    });
  }
  for (uint64_t k = 1; k <= 40; ++k) {
    write_ok(cell, [&](Transaction& txn) -> Result<bool> {
      TAVO_TRY(txn.add_node(make_node(id_of(3 * k), "Memory")));
      TAVO_TRY(txn.add_node(make_node(id_of(3 * k + 1), "Memory")));
      return true;
    });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(node_ids(cell).size(), 82u);
}

}  // namespace
}  // namespace tavo
