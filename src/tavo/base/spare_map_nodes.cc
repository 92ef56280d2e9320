/*
 * Recycles map nodes: extract_nodes() empties a map, keep() stores its nodes, and take() hands
 * them out for insert_or_assign() to refill.
 */
#include "tavo/base/spare_map_nodes.h"

#include <algorithm>
#include <utility>

namespace tavo {

void SpareMapNodes::keep(std::vector<MapNode>& nodes) {
  // Values are cleared outside the lock; a kept node holds nothing but its
  // key's own buffer.
  for (MapNode& node : nodes) node.mapped() = Value();
  std::lock_guard lock(mu_);
  // The inner min stops the unsigned subtraction from wrapping. With capacity 10, 7 nodes kept and
  // 5 offered, 3 are moved.
  size_t n = std::min(nodes.size(), capacity_ - std::min(capacity_, nodes_.size()));
  for (; n > 0; --n) {
    nodes_.push_back(std::move(nodes.back()));
    nodes.pop_back();
  }
}

void SpareMapNodes::take(size_t n, std::vector<MapNode>& out) {
  std::lock_guard lock(mu_);
  n = std::min(n, nodes_.size());
  for (; n > 0; --n) {
    out.push_back(std::move(nodes_.back()));
    nodes_.pop_back();
  }
}

void insert_or_assign(ValueMap& map, std::string key, Value value, std::vector<MapNode>& spare) {
  if (spare.empty()) {
    map.insert_or_assign(std::move(key), std::move(value));
    return;
  }
  MapNode node = std::move(spare.back());
  spare.pop_back();
  // A key may be changed only while its node is outside a map.
  node.key() = std::move(key);
  node.mapped() = std::move(value);
  auto done = map.insert(std::move(node));
  // On an equal key the map refuses the node and returns it, so its value moves into the existing
  // entry and the node goes back to `spare`.
  if (!done.inserted) {
    done.position->second = std::move(done.node.mapped());
    spare.push_back(std::move(done.node));
  }
}

void extract_nodes(ValueMap& map, std::vector<MapNode>& out) {
  while (!map.empty()) out.push_back(map.extract(map.begin()));
}

}  // namespace tavo
