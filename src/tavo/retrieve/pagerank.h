// Personalised PageRank over a caller's edge source: the dense working graph
// and the power iteration, all in 32-bit floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavo/base/ids.h"
#include "tavo/retrieve/edge_source.h"

namespace tavo {

// Rows of out-edges by node index; each row's targets ascend and its weights
// sum to one (up to rounding).
struct PprGraph {
  std::vector<StableId> nodes;    // every distinct endpoint, ascending
  std::vector<size_t> offsets;    // nodes.size() + 1 row starts
  std::vector<uint32_t> targets;  // target node index per kept edge
  std::vector<float> weights;     // row-normalised weight per kept edge
  std::vector<uint8_t> has_out;   // 0 for dangling nodes

  size_t size() const { return nodes.size(); }
};

// Builds the working graph. Every endpoint is a node, but only edges with a
// finite weight above 0 are kept; parallel edges add up.
PprGraph build_ppr_graph(const EdgeSource& source);

using SeedMap = std::unordered_map<StableId, float, Id16Hash>;

struct PprParams {
  float damping = 0.85f;  // clamped to [0, 0.999]
  uint32_t iterations = 0;
  float tolerance = 0;  // stop once the L1 change falls below it
};

// The PageRank score of every graph node, indexed like `graph.nodes`,
// personalised on the seeds that are graph nodes with a finite weight above
// 0 (uniform when there are none). Empty for an empty graph.
std::vector<float> personalized_pagerank(const PprGraph& graph, const SeedMap& seeds,
                                         const PprParams& params);

}  // namespace tavo
