// An edge source for the tests: a fixed list of edges, counting how many it
// handed out.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "tavo/retrieve/edge_source.h"

namespace tavo::testing {

class ListEdges : public EdgeSource {
 public:
  ListEdges() = default;
  explicit ListEdges(std::vector<WeightedEdge> edges) : list(std::move(edges)) {}
  void edges(const EdgeVisitor& visit) const override {
    for (const WeightedEdge& e : list) {
      ++visited;
      if (!visit(e)) return;
    }
  }
  size_t edge_count_hint() const override { return list.size(); }

  std::vector<WeightedEdge> list;
  mutable size_t visited = 0;
};

}  // namespace tavo::testing
