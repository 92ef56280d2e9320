/*
 * Collects distinct endpoints in a hash set that grows to at most kMaxPprNodes + 2 ids, since each
 * edge adds up to two before the check.
 */
#include "tavo/retrieve/edge_source.h"

#include <unordered_set>

namespace tavo {

bool ppr_too_large(const EdgeSource& source, bool allow_large_graph) {
  if (allow_large_graph) return false;
  std::unordered_set<StableId, Id16Hash> endpoints;
  bool too_large = false;
  source.edges([&](const WeightedEdge& e) {
    endpoints.insert(e.source);
    endpoints.insert(e.target);
    too_large = endpoints.size() > kMaxPprNodes;
    return !too_large;
  });
  return too_large;
}

}  // namespace tavo
