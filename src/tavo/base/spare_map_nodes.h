// Nodes of value maps kept for reuse between bulk loads.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "tavo/base/value.h"

namespace tavo {

using MapNode = ValueMap::node_type;

// A bulk load builds a few property-map nodes for every staged node and frees
// them all once its commit lands. After a few loads the heap is fragmented,
// and the allocator serves each of those small blocks by splitting and
// merging free chunks scattered over it, at a cache miss or two apiece. Nodes
// kept here go into the next load's maps instead. Thread-safe.
class SpareMapNodes {
 public:
  explicit SpareMapNodes(size_t capacity) : capacity_(capacity) {}

  // Keeps nodes from the back of `nodes` (their values cleared) up to the
  // capacity; the rest stay in `nodes`.
  void keep(std::vector<MapNode>& nodes);
  // Moves up to `n` kept nodes to the back of `out`.
  void take(size_t n, std::vector<MapNode>& out);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::vector<MapNode> nodes_;  // guarded by mu_
};

// Inserts `key` and `value` into `map` (replacing the value of an equal key),
// in a node from the back of `spare` when there is one.
void insert_or_assign(ValueMap& map, std::string key, Value value, std::vector<MapNode>& spare);

// Moves every node of `map` to the back of `out`; `map` ends empty.
void extract_nodes(ValueMap& map, std::vector<MapNode>& out);

}  // namespace tavo
