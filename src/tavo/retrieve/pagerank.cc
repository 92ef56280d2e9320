/*
 * Turns a stream of weighted edges into compact rows of normalised out-edges, then spreads score
 * along them until it settles. Nodes are addressed by their position in the sorted id list, which
 * both the edge rows and the seed lookup find by binary search. Sorting nodes and edges first also
 * fixes the order of the float additions, which would otherwise affect rounding.
 */
#include "tavo/retrieve/pagerank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavo/base/error.h"

namespace tavo {
namespace {

struct IndexedEdge {
  uint32_t source;
  uint32_t target;
  float weight;
};

// Needs `nodes` sorted and `id` present; for an absent id the result would be the insertion
// position, not an error.
uint32_t index_of(const std::vector<StableId>& nodes, const StableId& id) {
  return static_cast<uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), id) - nodes.begin());
}

}  // namespace

PprGraph build_ppr_graph(const EdgeSource& source) {
  std::vector<WeightedEdge> edges;
  // The hint only sizes the first allocation and is capped at 1048576 entries; the vector still
  // grows as edges arrive.
  edges.reserve(std::min<size_t>(source.edge_count_hint(), 1u << 20));
  source.edges([&](const WeightedEdge& e) {
    edges.push_back(e);
    return true;
  });

  PprGraph g;
  g.nodes.reserve(edges.size() * 2);
  for (const WeightedEdge& e : edges) {
    g.nodes.push_back(e.source);
    g.nodes.push_back(e.target);
  }
  // std::unique drops only adjacent duplicates, so the sort has to come first; index_of relies on
  // the same order.
  std::sort(g.nodes.begin(), g.nodes.end());
  g.nodes.erase(std::unique(g.nodes.begin(), g.nodes.end()), g.nodes.end());
  TAVO_ASSERT(g.nodes.size() < std::numeric_limits<uint32_t>::max(),
              "pagerank graph nodes fit 32-bit indexes");

  std::vector<IndexedEdge> kept;
  for (const WeightedEdge& e : edges) {
    if (!std::isfinite(e.weight) || !(e.weight > 0.0f)) continue;
    kept.push_back({index_of(g.nodes, e.source), index_of(g.nodes, e.target), e.weight});
  }
  // Parallel edges end up adjacent, still in edge order, and add up in it.
  std::stable_sort(kept.begin(), kept.end(), [](const IndexedEdge& a, const IndexedEdge& b) {
    return a.source != b.source ? a.source < b.source : a.target < b.target;
  });

  size_t n = g.nodes.size();
  g.offsets.assign(n + 1, 0);
  g.has_out.assign(n, 0);
  size_t i = 0;
  for (uint32_t node = 0; node < n; ++node) {
    size_t row = g.targets.size();
    // `i` runs on across nodes, which works because `kept` is sorted by source and every source is
    // a node index.
    for (; i < kept.size() && kept[i].source == node; ++i) {
      // The row check keeps a node's first edge from merging into the previous node's last one
      // when both share a target.
      if (g.targets.size() > row && g.targets.back() == kept[i].target) {
        g.weights.back() += kept[i].weight;
      } else {
        g.targets.push_back(kept[i].target);
        g.weights.push_back(0.0f + kept[i].weight);
      }
    }
    float total = 0.0f;
    for (size_t k = row; k < g.targets.size(); ++k) total += g.weights[k];
    if (total > 0.0f) {
      g.has_out[node] = 1;
      // Weights 1 and 3 become 0.25 and 0.75, so a node hands out exactly its own score, up to
      // rounding.
      for (size_t k = row; k < g.targets.size(); ++k) g.weights[k] /= total;
    } else {
      g.targets.resize(row);
      g.weights.resize(row);
    }
    g.offsets[node + 1] = g.targets.size();
  }
  return g;
}

std::vector<float> personalized_pagerank(const PprGraph& graph, const SeedMap& seeds,
                                         const PprParams& params) {
  size_t n = graph.size();
  if (n == 0) return {};

  std::vector<float> p(n, 0.0f);
  for (const auto& [id, weight] : seeds) {
    if (!std::isfinite(weight) || !(weight > 0.0f)) continue;
    auto it = std::lower_bound(graph.nodes.begin(), graph.nodes.end(), id);
    if (it == graph.nodes.end() || *it != id) continue;
    p[static_cast<size_t>(it - graph.nodes.begin())] += weight;
  }
  // Summed in node order, so the result does not depend on the seed map's order.
  float seed_sum = 0.0f;
  for (float v : p) seed_sum += v;
  // Seed weights become shares: 2 and 6 turn into 0.25 and 0.75.
  if (seed_sum > 0.0f) {
    for (float& v : p) v /= seed_sum;
  } else {
    std::fill(p.begin(), p.end(), 1.0f / static_cast<float>(n));
  }

  float d = std::clamp(params.damping, 0.0f, 0.999f);
  std::vector<float> r = p;
  std::vector<float> next(n);
  for (uint32_t iter = 0; iter < params.iterations; ++iter) {
    float dangling = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      if (!graph.has_out[i]) dangling += r[i];
    }
    // Dangling nodes have no edges to push along, so their damped score returns through the seeds.
    // With d = 0.85 and 0.2 dangling, teleport is 0.17 + 0.15 = 0.32; the edges carry the other
    // 0.8 * 0.85 = 0.68, and the total stays 1.
    float teleport = dangling * d + (1.0f - d);
    for (size_t i = 0; i < n; ++i) next[i] = p[i] * teleport;
    for (size_t k = 0; k < n; ++k) {
      if (!graph.has_out[k] || r[k] == 0.0f) continue;
      float push = r[k] * d;
      for (size_t e = graph.offsets[k]; e < graph.offsets[k + 1]; ++e) {
        next[graph.targets[e]] += graph.weights[e] * push;
      }
    }
    float total = 0.0f;
    for (float v : next) total += v;
    if (total > 0.0f) {
      // Rescaling stops rounding errors from building up over the iterations.
      for (float& v : next) v /= total;
    }
    float delta = 0.0f;
    for (size_t i = 0; i < n; ++i) delta += std::fabs(next[i] - r[i]);
    std::swap(r, next);
    // The comparison is strict, so a tolerance of 0 never stops early and every iteration runs.
    if (params.tolerance > delta) break;
  }
  return r;
}

}  // namespace tavo
