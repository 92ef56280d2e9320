// Weighted directed edges from a caller-supplied graph, the input of
// personalised PageRank, and the guard against graphs too large for it.
#pragma once

#include <cstddef>
#include <functional>

#include "tavo/base/ids.h"

namespace tavo {

struct WeightedEdge {
  StableId source;
  StableId target;
  float weight = 0;
};

// Called once per edge; returning false stops the walk.
using EdgeVisitor = std::function<bool(const WeightedEdge&)>;

class EdgeSource {
 public:
  EdgeSource() = default;
  virtual ~EdgeSource() = default;
  EdgeSource(const EdgeSource&) = delete;
  EdgeSource& operator=(const EdgeSource&) = delete;

  // Visits every edge, in the same order on every call, until `visit` returns
  // false. Safe to call from several threads at once.
  virtual void edges(const EdgeVisitor& visit) const = 0;
  // The expected number of edges; used only to reserve space.
  virtual size_t edge_count_hint() const = 0;
};

// More distinct endpoints than this make a graph too large for PageRank.
inline constexpr size_t kMaxPprNodes = 250'000;

// True when the source has more than kMaxPprNodes distinct endpoints (counted
// while streaming, stopping early), unless `allow_large_graph`.
bool ppr_too_large(const EdgeSource& source, bool allow_large_graph);

}  // namespace tavo
