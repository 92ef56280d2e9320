/*
 * Checks the three steps of personalized PageRank: a size guard over an edge source, the building
 * of a compact graph with normalised rows, and the iteration that scores its nodes. The graph
 * numbers the nodes in id order, and the score vector uses the same numbering, so scores[i]
 * belongs to g.nodes[i]. Small graphs are checked against values worked out by hand. A fixture
 * file then supplies larger input whose scores must match to the last bit.
 */
#include "tavo/retrieve/pagerank.h"

#include <gtest/gtest.h>

#include <limits>

#include "retrieve/list_edges.h"
#include "retrieve/test_ids.h"

namespace tavo {
namespace {

using testing::bits;
using testing::id_of;

using testing::ListEdges;

TEST(PprTooLarge, GuardCountsDistinctEndpointsAndStopsEarly) {
  ListEdges chain;
  // 250,000 distinct endpoints: not too large.
  for (unsigned i = 0; i + 1 < kMaxPprNodes; i += 2) {
    Id16 a{}, b{};
    a[0] = b[0] = 1;
    // Writes i into the last four bytes, high byte first. As i is even, i + 1 differs only in the
    // lowest byte and never carries, so b can share the other three.
    a[12] = b[12] = static_cast<uint8_t>(i >> 24);
    a[13] = b[13] = static_cast<uint8_t>(i >> 16);
    a[14] = b[14] = static_cast<uint8_t>(i >> 8);
    a[15] = static_cast<uint8_t>(i);
    b[15] = static_cast<uint8_t>(i + 1);
    chain.list.push_back({StableId(a), StableId(b), 1.0f});
    chain.list.push_back({StableId(b), StableId(a), 1.0f});  // no new endpoints
  }
  EXPECT_FALSE(ppr_too_large(chain, false));
  EXPECT_EQ(chain.visited, chain.list.size());

  // One more endpoint tips it over, and the walk stops at that edge.
  chain.list.push_back({id_of(1), id_of(1), 1.0f});
  chain.list.push_back({id_of(2), id_of(3), 1.0f});
  // ListEdges adds to visited on each walk, so it is cleared before each count.
  chain.visited = 0;
  EXPECT_TRUE(ppr_too_large(chain, false));
  // The last edge was never handed out, because the guard returned false from its visitor at the
  // edge before.
  EXPECT_EQ(chain.visited, chain.list.size() - 1);

  chain.visited = 0;
  // With the flag set the answer is false without looking at one edge, even for this source that
  // is over the limit.
  EXPECT_FALSE(ppr_too_large(chain, true));
  EXPECT_EQ(chain.visited, 0u);
}

TEST(PprGraph, KeepsValidEdgesSumsParallelOnesAndNormalisesRows) {
  const float kInf = std::numeric_limits<float>::infinity();
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  ListEdges src;
  src.list = {{id_of(3), id_of(1), 1.0f}, {id_of(3), id_of(2), 2.0f},
              {id_of(3), id_of(1), 3.0f},  // parallel: 1 + 3
              {id_of(2), id_of(2), 5.0f},  // self-loop
              {id_of(1), id_of(4), 0.0f}, {id_of(1), id_of(5), -1.0f},
              {id_of(1), id_of(6), kInf}, {id_of(1), id_of(7), kNaN}};
  PprGraph g = build_ppr_graph(src);
  std::vector<StableId> nodes;
  for (unsigned i = 1; i <= 7; ++i) nodes.push_back(id_of(i));
  EXPECT_EQ(g.nodes, nodes) << "every endpoint is a node, even of ignored edges";
  EXPECT_EQ(g.has_out, (std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 0}))
      << "node 1 has only invalid weights: dangling";
  // The edges of node i lie from offsets[i] up to offsets[i + 1], so 7 nodes need 8 entries. Node
  // 3, at index 2, owns positions 1 and 2; a node without valid edges has two equal offsets.
  EXPECT_EQ(g.offsets, (std::vector<size_t>{0, 0, 1, 3, 3, 3, 3, 3}));
  // Targets are positions in g.nodes, not ids: the self-loop of node 2 is target 1.
  EXPECT_EQ(g.targets, (std::vector<uint32_t>{1, 0, 1}));
  // Each row is divided by its sum. Node 2 has 5 / 5 = 1; node 3 has 1 + 3 = 4 towards node 1 and
  // 2 towards node 2, out of 6.
  EXPECT_EQ(g.weights, (std::vector<float>{1.0f, 4.0f / 6.0f, 2.0f / 6.0f}));
}

TEST(PersonalizedPagerank, HandComputedTwoNodeGraph) {
  ListEdges src;
  src.list = {{id_of(1), id_of(2), 1.0f}};
  PprGraph g = build_ppr_graph(src);
  SeedMap seeds = {{id_of(1), 1.0f}};
  // p = (1, 0), d = 0.5. Iteration 1: node 2 is dangling with r = 0, so
  // next = p * 0.5 = (0.5, 0), then node 1 pushes 1 * 0.5 to node 2: (0.5,
  // 0.5), delta 1. Iteration 2: dangling mass 0.5, next = p * (0.25 + 0.5) =
  // (0.75, 0), node 1 pushes 0.25: (0.75, 0.25), delta 0.5.
  struct Case {
    uint32_t iterations;
    float tolerance;
    std::vector<float> want;
  };
  // The expected scores are sums of powers of two, which floats hold exactly, so they can be
  // compared for equality. In the last case the first delta, 1, is already under the tolerance 2,
  // and the updated scores are still what is returned.
  const Case cases[] = {
      {0, 0.0f, {1.0f, 0.0f}},   {1, 0.0f, {0.5f, 0.5f}},
      {2, 0.0f, {0.75f, 0.25f}}, {10, 0.6f, {0.75f, 0.25f}},  // stops once 0.6 > delta
      {1, 2.0f, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(personalized_pagerank(g, seeds, {0.5f, c.iterations, c.tolerance}), c.want)
        << c.iterations << " iterations";
  }
  // No valid seed in the graph: the uniform start.
  SeedMap outside = {{id_of(9), 1.0f}, {id_of(1), 0.0f}, {id_of(2), -1.0f}};
  EXPECT_EQ(personalized_pagerank(g, outside, {0.5f, 0, 0.0f}), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_TRUE(personalized_pagerank(PprGraph{}, seeds, {0.5f, 5, 0.0f}).empty());
}

// Bit-exact agreement with a float32 reference computed by numpy from the
// algorithm's description (tests/fixtures/generate_retrieve.py).
TEST(PersonalizedPagerank, MatchesNumpyReference) {
  struct Case {
    std::string name;
    PprParams params;
    ListEdges source;
    SeedMap seeds;
    std::vector<std::pair<StableId, uint32_t>> want;
  };
  std::vector<std::unique_ptr<Case>> cases;
  // A "case" row opens a case, and the edge, seed and expect rows after it belong to that case.
  // Floats are written as the hex of their bits, so no decimal rounding creeps in.
  for (const auto& row : testing::read_fixture("pagerank.txt")) {
    if (row[0] == "case") {
      ASSERT_EQ(row.size(), 5u);
      cases.push_back(std::make_unique<Case>());
      cases.back()->name = row[1];
      cases.back()->params = {testing::float_from_bits_hex(row[2]),
                              static_cast<uint32_t>(std::stoul(row[3])),
                              testing::float_from_bits_hex(row[4])};
      continue;
    }
    ASSERT_FALSE(cases.empty());
    Case& c = *cases.back();
    if (row[0] == "edge") {
      c.source.list.push_back({testing::id_from_hex(row[1]), testing::id_from_hex(row[2]),
                               testing::float_from_bits_hex(row[3])});
    } else if (row[0] == "seed") {
      c.seeds[testing::id_from_hex(row[1])] = testing::float_from_bits_hex(row[2]);
    } else {
      ASSERT_EQ(row[0], "expect");
      // Kept as raw bits and read in base 16, unlike the iteration count above, which is decimal.
      c.want.emplace_back(testing::id_from_hex(row[1]),
                          static_cast<uint32_t>(std::stoul(row[2], nullptr, 16)));
    }
  }
  // Without this a fixture with no rows would let the test pass with nothing compared.
  ASSERT_GE(cases.size(), 9u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c->name);
    PprGraph g = build_ppr_graph(c->source);
    std::vector<float> scores = personalized_pagerank(g, c->seeds, c->params);
    ASSERT_EQ(scores.size(), c->want.size());
    for (size_t i = 0; i < scores.size(); ++i) {
      // The expect rows have to list the nodes in the graph's own order, as they are matched by
      // position.
      EXPECT_EQ(g.nodes[i], c->want[i].first);
      // Compares bits, not values, so a difference in the last place fails, and so would 0.0
      // against -0.0.
      EXPECT_EQ(bits(scores[i]), c->want[i].second) << "node " << i << " score " << scores[i];
    }
  }
}

}  // namespace
}  // namespace tavo
