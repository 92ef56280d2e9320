// The graph stage over committed repositories: PageRank addition from a
// caller's edge source and hop expansion over the adjacency indexes, with the
// filters added nodes pass and the fallbacks.
#include "tavo/retrieve/graph_stage.h"

#include <gtest/gtest.h>

#include "retrieve/list_edges.h"
#include "retrieve/retrieve_fixture.h"
#include "tavo/query/node_lookup.h"
#include "tavo/retrieve/retriever.h"

namespace tavo {
namespace {

using testing::add_ok;
using testing::commit_ok;
using testing::id_of;
using testing::make_edge;
using testing::make_node;

using Hits = std::vector<std::pair<StableId, float>>;

using testing::ListEdges;

// Nodes 1..8 (4 is a Person, 8 was created at 50, node 9 does not exist) and
// the edges
//   1 -knows-> 2, 1 -likes-> 3, 1 -knows-> 4, 5 -knows-> 1,
//   2 -knows-> 6, 3 -knows-> 2, 7 -knows-> 6, 6 -knows-> 8.
class GraphStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Transaction tx(m.repo);
    for (uint64_t n = 1; n <= 8; ++n) {
      ValueMap props{{"topic", n <= 2 ? "x" : "y"}};
      if (n == 8) props.emplace("tavo:created_at", Value::integer(50));
      add_ok(tx, make_node(id_of(n), n == 4 ? "Person" : "Memory", props));
    }
    const std::tuple<uint64_t, const char*, uint64_t, uint64_t> edges[] = {
        {10, "knows", 1, 2}, {11, "likes", 1, 3}, {12, "knows", 1, 4}, {13, "knows", 5, 1},
        {14, "knows", 2, 6}, {15, "knows", 3, 2}, {16, "knows", 7, 6}, {17, "knows", 6, 8},
    };
    for (const auto& [e, etype, src, dst] : edges) {
      add_ok(tx, make_edge(id_of(e), etype, id_of(src), id_of(dst)));
    }
    repo = commit_ok(std::move(tx));
  }

  std::vector<Candidate> candidates(std::initializer_list<std::pair<uint64_t, float>> list) {
    std::vector<Candidate> out;
    for (auto [n, score] : list) out.push_back({id_of(n), score, *find_node(repo, id_of(n))});
    return out;
  }

  // Runs the stage on the candidates and returns them with the flag.
  Hits run(std::vector<Candidate> cs, const RetrieverOptions& o, bool* too_large = nullptr) {
    auto flag = graph_stage(cs, lanes, o, repo);
    EXPECT_TRUE(flag.has_value()) << flag.error().message();
    if (too_large && flag) *too_large = *flag;
    Hits out;
    for (const Candidate& c : cs) {
      EXPECT_EQ(c.node->id, c.id);
      out.emplace_back(c.id, c.score);
    }
    return out;
  }

  static RetrieverOptions hops(size_t n, HopDirection direction) {
    RetrieverOptions o;
    o.graph_expand = GraphExpand{};
    o.graph_expand->hops = n;
    o.graph_expand->direction = direction;
    o.graph_expand->hop_decay = 0.5f;
    return o;
  }

  testing::MemoryRepo m;
  ReadonlyRepo repo = m.repo;
  LaneScoreMap lanes;
};

TEST_F(GraphStageTest, HopExpansionDirectionsAndDepth) {
  struct Case {
    size_t hops;
    HopDirection direction;
    Hits expected;
  };
  const Case cases[] = {
      {0, HopDirection::kBoth, {{id_of(1), 1.0f}}},
      {1,
       HopDirection::kOutgoing,
       {{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(3), 0.5f}, {id_of(4), 0.5f}}},
      {1, HopDirection::kIncoming, {{id_of(1), 1.0f}, {id_of(5), 0.5f}}},
      {1,
       HopDirection::kBoth,
       {{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(3), 0.5f}, {id_of(4), 0.5f}, {id_of(5), 0.5f}}},
      // Hop 2 reaches 6 from 2; 2 again from 3 is seen already and keeps 0.5.
      {2,
       HopDirection::kOutgoing,
       {{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(3), 0.5f}, {id_of(4), 0.5f}, {id_of(6), 0.25f}}},
  };
  for (const Case& c : cases) {
    RetrieverOptions o = hops(c.hops, c.direction);
    o.graph_expand->max_added = 100;
    EXPECT_EQ(run(candidates({{1, 1.0f}}), o), c.expected)
        << c.hops << " hops, direction " << static_cast<int>(c.direction);
  }
  EXPECT_EQ(lanes.at(id_of(6)), (std::vector<LaneScore>{{LaneKind::kGraph, 0.25f}}));
  EXPECT_FALSE(lanes.contains(id_of(1)));
}

TEST_F(GraphStageTest, HopExpansionLabelsWeightsAndFanout) {
  RetrieverOptions likes = hops(1, HopDirection::kOutgoing);
  likes.graph_expand->edge_labels = std::vector<std::string>{"likes"};
  EXPECT_EQ(run(candidates({{1, 1.0f}}), likes), (Hits{{id_of(1), 1.0f}, {id_of(3), 0.5f}}));

  RetrieverOptions none = hops(1, HopDirection::kBoth);
  none.graph_expand->edge_labels = std::vector<std::string>{};
  EXPECT_EQ(run(candidates({{1, 1.0f}}), none), (Hits{{id_of(1), 1.0f}}));

  // The weighted node outranks the candidate and the list is re-sorted.
  RetrieverOptions weighted = hops(1, HopDirection::kOutgoing);
  weighted.graph_expand->edge_weights = {{"likes", 3.0f}};
  EXPECT_EQ(run(candidates({{1, 1.0f}}), weighted),
            (Hits{{id_of(3), 1.5f}, {id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(4), 0.5f}}));

  // Two outgoing edges in bucket order (both "knows" sort before "likes"),
  // then up to two incoming ones.
  RetrieverOptions fanout = hops(1, HopDirection::kBoth);
  fanout.graph_expand->fanout_limit = 2;
  EXPECT_EQ(run(candidates({{1, 1.0f}}), fanout),
            (Hits{{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(4), 0.5f}, {id_of(5), 0.5f}}));
}

TEST_F(GraphStageTest, HopExpansionKeepsTheBestScoreAndFirstPaths) {
  // Within one hop 6 is reached from 2 (0.1) and from 7 (0.5): the best stays.
  RetrieverOptions o = hops(1, HopDirection::kOutgoing);
  EXPECT_EQ(run(candidates({{2, 0.2f}, {7, 1.0f}}), o),
            (Hits{{id_of(7), 1.0f}, {id_of(6), 0.5f}, {id_of(2), 0.2f}}));
  // Across hops the first score stays: 6 from 7 in hop 1, not again from 2.
  RetrieverOptions two = hops(2, HopDirection::kOutgoing);
  two.graph_expand->hop_decay = 0.5f;
  EXPECT_EQ(run(candidates({{3, 1.0f}, {7, 0.2f}}), two), (Hits{{id_of(3), 1.0f},
                                                                {id_of(2), 0.5f},
                                                                {id_of(7), 0.2f},
                                                                {id_of(6), 0.1f},
                                                                {id_of(8), 0.05f}}));
}

TEST_F(GraphStageTest, FrontierOverflowKeepsThePartialExpansion) {
  RetrieverOptions o = hops(3, HopDirection::kOutgoing);
  o.graph_expand->max_frontier = 2;
  ::testing::internal::CaptureStderr();
  Hits got = run(candidates({{1, 1.0f}}), o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavo] graph-expand aborting hop: frontier 3 exceeds max_frontier=2; returning "
            "partial expansion\n");
  EXPECT_EQ(got, (Hits{{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(3), 0.5f}, {id_of(4), 0.5f}}));
}

TEST_F(GraphStageTest, AddedNodesPassLabelTimeWindowAndTombstonesAfterTheCut) {
  RetrieverOptions o = hops(3, HopDirection::kOutgoing);
  o.graph_expand->max_added = 4;
  o.label = "Memory";
  o.time_window = TimeWindow{.created_after = 100};
  // Expanded 2, 3, 4 (0.5), 6 (0.25), 8 (0.125); the first four are kept,
  // then 4 (a Person) is filtered out; 8 is beyond the cut anyway.
  EXPECT_EQ(run(candidates({{1, 1.0f}}), o),
            (Hits{{id_of(1), 1.0f}, {id_of(2), 0.5f}, {id_of(3), 0.5f}, {id_of(6), 0.25f}}));

  o.graph_expand->max_added = 10;
  EXPECT_EQ(run(candidates({{1, 1.0f}}), o).size(), 4u) << "8 fails the time window";

  // Tombstoned nodes leave before the cut.
  Transaction tx(repo);
  tx.add_tombstone(id_of(2), "gone");
  tx.add_tombstone(id_of(3), "gone");
  repo = commit_ok(std::move(tx));
  RetrieverOptions cut = hops(1, HopDirection::kOutgoing);
  cut.graph_expand->max_added = 1;
  EXPECT_EQ(run(candidates({{1, 1.0f}}), cut), (Hits{{id_of(1), 1.0f}, {id_of(4), 0.5f}}));
  cut.include_tombstoned = true;
  EXPECT_EQ(run(candidates({{1, 1.0f}}), cut), (Hits{{id_of(1), 1.0f}, {id_of(2), 0.5f}}));
}

// 1 -> 3 (weight 1), 2 -> 4 (weight 3), 2 -> 5 (weight 1), 9 -> 5 (weight 0,
// ignored; 9 is not in the repository), as the PageRank edge source.
std::shared_ptr<const EdgeSource> small_graph() {
  return std::make_shared<ListEdges>(std::vector<WeightedEdge>{
      {id_of(1), id_of(3), 1.0f},
      {id_of(2), id_of(4), 3.0f},
      {id_of(2), id_of(5), 1.0f},
      {id_of(9), id_of(5), 0.0f},
  });
}

RetrieverOptions pagerank(uint32_t iterations, size_t max_added) {
  RetrieverOptions o;
  o.ppr_graph = small_graph();
  o.graph_expand = GraphExpand{};
  o.graph_expand->ppr = PprParams{0.5f, iterations, 0.0f};
  o.graph_expand->max_added = max_added;
  return o;
}

TEST_F(GraphStageTest, PageRankAddsTheBestNewNodes) {
  // Seeds 1 (3.0) and 2 (1.0): p = 0.75, 0.25 on nodes 1, 2. One iteration
  // with damping 0.5 and no dangling mass: next = p / 2, then 1 pushes 0.375
  // to 3 and 2 pushes 0.125 as 3/4 to 4 and 1/4 to 5. All exact in f32.
  bool too_large = true;
  EXPECT_EQ(run(candidates({{1, 3.0f}, {2, 1.0f}}), pagerank(1, 10), &too_large),
            (Hits{{id_of(1), 3.0f},
                  {id_of(2), 1.0f},
                  {id_of(3), 0.375f},
                  {id_of(4), 0.09375f},
                  {id_of(5), 0.03125f}}))
      << "9 (score 0) is not in the repository";
  EXPECT_FALSE(too_large);
  EXPECT_EQ(lanes.at(id_of(4)), (std::vector<LaneScore>{{LaneKind::kGraph, 0.09375f}}));

  // The cut comes before the lookups: 4 takes a place and is then filtered.
  RetrieverOptions memory = pagerank(1, 2);
  memory.label = "Memory";
  EXPECT_EQ(run(candidates({{1, 3.0f}, {2, 1.0f}}), memory),
            (Hits{{id_of(1), 3.0f}, {id_of(2), 1.0f}, {id_of(3), 0.375f}}));

  // No iteration: the personalisation alone, so only zero-score nodes are
  // new; a zero-score candidate is no seed and the start is uniform.
  EXPECT_EQ(run(candidates({{1, 3.0f}, {2, 1.0f}}), pagerank(0, 10)), (Hits{{id_of(1), 3.0f},
                                                                            {id_of(2), 1.0f},
                                                                            {id_of(3), 0.0f},
                                                                            {id_of(4), 0.0f},
                                                                            {id_of(5), 0.0f}}));
  EXPECT_EQ(run(candidates({{1, 0.0f}}), pagerank(0, 1)),
            (Hits{{id_of(2), 1.0f / 6}, {id_of(1), 0.0f}}))
      << "six graph nodes, 9 among them";
}

TEST_F(GraphStageTest, PageRankAdditionsPassTheFilters) {
  RetrieverOptions o = pagerank(1, 10);
  o.label = "Memory";
  Transaction tx(repo);
  tx.add_tombstone(id_of(3), "gone");
  repo = commit_ok(std::move(tx));
  EXPECT_EQ(run(candidates({{1, 3.0f}, {2, 1.0f}}), o),
            (Hits{{id_of(1), 3.0f}, {id_of(2), 1.0f}, {id_of(5), 0.03125f}}));
}

TEST_F(GraphStageTest, OversizedSourceFallsBackToHopExpansion) {
  std::vector<WeightedEdge> edges;
  for (uint64_t i = 0; i <= kMaxPprNodes / 2; ++i) {
    edges.push_back({id_of(1000 + 2 * i), id_of(1001 + 2 * i), 1.0f});
  }
  RetrieverOptions o = pagerank(0, 10);
  o.ppr_graph = std::make_shared<ListEdges>(std::move(edges));
  o.graph_expand->hops = 1;
  o.graph_expand->direction = HopDirection::kIncoming;
  o.graph_expand->hop_decay = 0.5f;
  bool too_large = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(candidates({{1, 1.0f}}), o, &too_large),
            (Hits{{id_of(1), 1.0f}, {id_of(5), 0.5f}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no message for the fallback";
  EXPECT_TRUE(too_large);

  // Allowed, PageRank runs; none of its nodes is in the repository.
  o.allow_large_graph = true;
  EXPECT_EQ(run(candidates({{1, 1.0f}}), o, &too_large), (Hits{{id_of(1), 1.0f}}));
  EXPECT_FALSE(too_large);

  // The flag is reported even when there is no candidate to expand.
  o.allow_large_graph = false;
  EXPECT_EQ(run({}, o, &too_large), Hits{});
  EXPECT_TRUE(too_large);
}

TEST_F(GraphStageTest, ThroughTheRetrieverAddedNodesSkipWhereEq) {
  Retriever r(repo);
  r.options().where_eq = {"topic", "x"};  // nodes 1 and 2
  r.options().ppr_graph = small_graph();
  r.options().graph_expand = GraphExpand{};
  r.options().graph_expand->ppr = PprParams{0.5f, 1, 0.0f};
  // Seeds 1 and 2 at 1.0 each: 3 gets 0.25, 4 0.1875 and 5 0.0625.
  auto result = std::move(r).execute();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  Hits got;
  for (const RetrievedItem& item : result->items) got.emplace_back(item.node->id, item.score);
  EXPECT_EQ(got, (Hits{{id_of(1), 1.0f},
                       {id_of(2), 1.0f},
                       {id_of(3), 0.25f},
                       {id_of(4), 0.1875f},
                       {id_of(5), 0.0625f}}));
  EXPECT_EQ(result->candidates_seen, 5u);
  EXPECT_FALSE(result->graph_too_large);
  EXPECT_EQ(result->items[2].lane_scores, (std::vector<LaneScore>{{LaneKind::kGraph, 0.25f}}));
}

}  // namespace
}  // namespace tavo
