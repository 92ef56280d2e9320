// The structured query over committed repositories: its three paths, value
// equality, limits and result order.
#include "tavo/query/query.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::add_ok;
using testing::commit_ok;
using testing::id_of;
using testing::make_node;

// Keeps the result order, so callers compare order as well as membership. A failed query records a
// test failure and then gives an empty list, so a check for an empty result cannot hide an error.
std::vector<StableId> ids(const Result<std::vector<std::shared_ptr<const Node>>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<StableId> out;
  if (r) {
    for (const auto& n : *r) out.push_back(n->id);
  }
  return out;
}

std::pair<std::string, Value> eq(std::string key, Value v) {
  return {std::move(key), std::move(v)};
}

// Which fields are set decides the path: no label scans all nodes, a label alone walks that label,
// and a label with `where_eq` asks the property index. The separate `where` filter stays at its
// default here.
StructuredQuery query(std::optional<std::string> label,
                      std::optional<std::pair<std::string, Value>> where_eq,
                      std::optional<size_t> limit) {
  StructuredQuery q;
  q.label = std::move(label);
  q.where_eq = std::move(where_eq);
  q.limit = limit;
  return q;
}

// A repository without a commit is expected to give an error rather than an empty result, with or
// without a label.
TEST(Query, NeedsACommit) {
  testing::MemoryRepo m;
  for (auto label : {std::optional<std::string>(), std::optional<std::string>("Memory")}) {
    auto r = run_query(m.repo, query(label, std::nullopt, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "repo: repository not initialized (op-heads store is empty)");
  }
}

// Five Memory nodes (ids 10..14, topic "t" on all, rank = id) and two Person
// nodes (ids 1 and 20), committed in shuffled order.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Transaction tx(m.repo);
    // The shuffled order keeps insertion order from passing for id order. The two Person ids lie
    // on either side of the Memory range, so a label walk that let one through would show it at an
    // end of the result.
    for (uint64_t n : {13, 20, 10, 14, 1, 12, 11}) {
      bool person = n == 1 || n == 20;
      // `rank` differs on each node and so selects one, while `topic` matches all seven.
      ValueMap props{{"rank", Value::integer(static_cast<int64_t>(n))}, {"topic", "t"}};
      add_ok(tx, make_node(id_of(n), person ? "Person" : "Memory", props));
    }
    repo = commit_ok(std::move(tx));
  }
  testing::MemoryRepo m;
  // Initialised from `m`, so it must be declared after it. SetUp then replaces it with the
  // repository that holds the commit.
  ReadonlyRepo repo = m.repo;
};

TEST_F(QueryTest, LabelPathInIdOrderWithLimits) {
  std::vector<StableId> all = {id_of(10), id_of(11), id_of(12), id_of(13), id_of(14)};
  struct Case {
    std::optional<size_t> limit;
    size_t expected;
  };
  // Limit 0 means no results, not "unlimited", and limit 9 is more than the five matches, so all
  // five come back. `expected` must stay at or below 5, as it is used as an offset into `all`.
  for (Case c : {Case{std::nullopt, 5}, Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{9, 5}}) {
    auto got = ids(run_query(repo, query("Memory", std::nullopt, c.limit)));
    EXPECT_EQ(got, std::vector<StableId>(all.begin(), all.begin() + c.expected))
        << "limit " << c.limit.value_or(99);
  }
  // An unknown label is an empty result and not an error, on the label walk and on the property
  // path alike.
  EXPECT_TRUE(ids(run_query(repo, query("Nobody", std::nullopt, std::nullopt))).empty());
  EXPECT_TRUE(ids(run_query(repo, query("Nobody", eq("topic", "t"), std::nullopt))).empty());
}

TEST_F(QueryTest, ScanPathFiltersEveryNode) {
  EXPECT_EQ(ids(run_query(repo, StructuredQuery{})).size(), 7u);
  EXPECT_EQ(ids(run_query(repo, query(std::nullopt, eq("rank", Value::integer(20)), std::nullopt))),
            std::vector<StableId>{id_of(20)});
  // The limit counts matches in id order across labels: Person 1 comes first, then Memory 10 and
  // 11.
  EXPECT_EQ(ids(run_query(repo, query(std::nullopt, eq("topic", "t"), 3))),
            (std::vector<StableId>{id_of(1), id_of(10), id_of(11)}));
  EXPECT_TRUE(ids(run_query(repo, query(std::nullopt, eq("topic", "t"), 0))).empty());
  EXPECT_TRUE(ids(run_query(repo, query(std::nullopt, eq("missing", "t"), std::nullopt))).empty());
}

TEST_F(QueryTest, PropertyPathYieldsTheIndexedNodeOnly) {
  // All five Memory nodes share topic "t": the index holds the greatest id,
  // while the scan path finds every one of them.
  EXPECT_EQ(ids(run_query(repo, query("Memory", eq("topic", "t"), std::nullopt))),
            std::vector<StableId>{id_of(14)});
  EXPECT_EQ(ids(run_query(repo, query("Memory", eq("rank", Value::integer(12)), std::nullopt))),
            std::vector<StableId>{id_of(12)});
  // Rank 20 exists, but on a Person node, so the lookup must take the label into account as well
  // as the value.
  EXPECT_TRUE(
      ids(run_query(repo, query("Memory", eq("rank", Value::integer(20)), std::nullopt))).empty());
  EXPECT_TRUE(ids(run_query(repo, query("Memory", eq("nope", "t"), std::nullopt))).empty());
  // A limit holds on this path too.
  EXPECT_TRUE(ids(run_query(repo, query("Memory", eq("topic", "t"), 0))).empty());
  EXPECT_EQ(ids(run_query(repo, query("Memory", eq("topic", "t"), 1))).size(), 1u);
}

// `where` narrows every path: the scan, the label walk, and the one node of
// the property path.
TEST_F(QueryTest, WhereNarrowsEveryPath) {
  // The bound is a float while the stored ranks are integers. Node 12 is expected to pass, so
  // `kGte` compares the two by numeric value, unlike the equality of `where_eq`.
  Filter high{{{Condition{"rank", FilterOp::kGte, {12.0}}}}};
  auto with_where = [&](StructuredQuery q) {
    q.where = high;
    return ids(run_query(repo, q));
  };
  EXPECT_EQ(with_where(query(std::nullopt, std::nullopt, std::nullopt)),
            (std::vector<StableId>{id_of(12), id_of(13), id_of(14), id_of(20)}));
  // The limit counts only nodes that pass the filter: 1, 10 and 11 are rejected without using it
  // up, so limit 2 still yields 12 and 13.
  EXPECT_EQ(with_where(query(std::nullopt, std::nullopt, 2)),
            (std::vector<StableId>{id_of(12), id_of(13)}));
  EXPECT_EQ(with_where(query("Memory", std::nullopt, std::nullopt)),
            (std::vector<StableId>{id_of(12), id_of(13), id_of(14)}));
  EXPECT_EQ(with_where(query("Memory", eq("topic", "t"), std::nullopt)),
            std::vector<StableId>{id_of(14)});
  // The index yields node 11, whose rank is below 12. The filter drops it and no other node takes
  // its place.
  EXPECT_TRUE(with_where(query("Memory", eq("rank", Value::integer(11)), std::nullopt)).empty());
}

// Three nodes hold `v` as float 1.0, integer 1 and string "1". Each wanted value must find only
// the node of its own type, on both the scan and the property path.
TEST(Query, IntegerNeverEqualsFloat) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "M", {{"v", 1.0}}));
  add_ok(tx, make_node(id_of(2), "M", {{"v", Value::integer(1)}}));
  add_ok(tx, make_node(id_of(3), "M", {{"v", "1"}}));
  ReadonlyRepo r = commit_ok(std::move(tx));
  struct Case {
    Value wanted;
    StableId found;
  };
  for (const Case& c :
       {Case{1.0, id_of(1)}, Case{Value::integer(1), id_of(2)}, Case{"1", id_of(3)}}) {
    for (auto label : {std::optional<std::string>(), std::optional<std::string>("M")}) {
      EXPECT_EQ(ids(run_query(r, query(label, eq("v", c.wanted), std::nullopt))),
                std::vector<StableId>{c.found})
          << (label ? "property path" : "scan path");
    }
  }
  // -0.0 equals 0.0 numerically but encodes differently: the scan finds it,
  // the property index (keyed by encoding) does not.
  Transaction tx2(r);
  add_ok(tx2, make_node(id_of(4), "Z", {{"v", 0.0}}));
  ReadonlyRepo r2 = commit_ok(std::move(tx2));
  EXPECT_EQ(ids(run_query(r2, query(std::nullopt, eq("v", -0.0), std::nullopt))),
            std::vector<StableId>{id_of(4)});
}

TEST(Query, UnencodableValueOnThePropertyPathIsACodecError) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "M", {{"v", 1.0}}));
  ReadonlyRepo r = commit_ok(std::move(tx));
  // The property path looks a value up by its encoding, and NaN has none, so the query fails
  // before it can find anything. NaN also compares unequal to every number, which is why the scan
  // below is empty.
  auto got = run_query(r, query("M", eq("v", std::nan("")), std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(CodecErrorKind::kEncode)) << got.error().message();
  // The scan path only compares, so it has nothing to encode.
  EXPECT_TRUE(ids(run_query(r, query(std::nullopt, eq("v", std::nan("")), std::nullopt))).empty());
}

TEST(Query, MissingNodeBlockIsNotFound) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "M"));
  Cid gone = add_ok(tx, make_node(id_of(2), "M"));
  ReadonlyRepo r = commit_ok(std::move(tx));
  // The block goes after the commit, so the trees still refer to node 2 and the gap only shows
  // when a query reads that node.
  ASSERT_TRUE(m.blocks->delete_block(gone));
  for (auto label : {std::optional<std::string>(), std::optional<std::string>("M")}) {
    auto got = run_query(r, query(label, std::nullopt, std::nullopt));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "store: not found: " + gone.to_string());
    // A limit that stops the walk before the missing node avoids the error.
    EXPECT_EQ(ids(run_query(r, query(label, std::nullopt, 1))), std::vector<StableId>{id_of(1)});
  }
}

}  // namespace
}  // namespace tavo
