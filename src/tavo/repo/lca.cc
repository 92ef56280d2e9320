#include "tavo/repo/lca.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavo/model/operation.h"

namespace tavo {
namespace {

// The part of the operation DAG the walks have reached. Operations get dense
// indices so that the walks mark them in flat arrays; each operation is
// fetched and decoded the first time it is met.
class OperationGraph {
 public:
  explicit OperationGraph(const Blockstore& store) : store_(store) {}

  size_t size() const { return nodes_.size(); }
  const Cid& cid(uint32_t i) const { return nodes_[i].cid; }

  // The index of the operation `id`.
  Result<uint32_t> index_of(const Cid& id) {
    if (auto it = index_.find(id); it != index_.end()) return it->second;
    SharedBytes bytes = TAVO_TRY(store_.get_required(id));
    Operation op = TAVO_TRY(decode_operation(*bytes));
    auto i = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{id, std::move(op.parents), {}, false});
    index_.emplace(id, i);
    return i;
  }

  // Gives the operation at `i` the indices of its parents, meeting them.
  Result<void> resolve(uint32_t i) {
    if (nodes_[i].resolved) return {};
    // index_of may grow nodes_, so nothing here refers into it across calls.
    std::vector<Cid> cids = std::move(nodes_[i].parent_cids);
    std::vector<uint32_t> parents;
    parents.reserve(cids.size());
    for (const Cid& c : cids) parents.push_back(TAVO_TRY(index_of(c)));
    nodes_[i].parents = std::move(parents);
    nodes_[i].resolved = true;
    return {};
  }

  // The parents of a resolved operation.
  const std::vector<uint32_t>& parents(uint32_t i) const { return nodes_[i].parents; }

 private:
  struct Node {
    Cid cid;
    std::vector<Cid> parent_cids;  // until resolved
    std::vector<uint32_t> parents;
    bool resolved;
  };
  const Blockstore& store_;
  std::unordered_map<Cid, uint32_t, CidHash> index_;
  std::vector<Node> nodes_;
};

}  // namespace

Result<std::optional<Cid>> lowest_common_ancestor(const Blockstore& store,
                                                  std::span<const Cid> ids) {
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) return ids.front();

  OperationGraph graph(store);
  // How many walks reached each operation, and the last walk (numbered from
  // 1) that did; an operation every walk reached is a common ancestor.
  std::vector<uint32_t> reached_by;
  std::vector<uint32_t> last_walk;
  auto reach = [&](uint32_t i, uint32_t walk) {
    if (i >= reached_by.size()) {
      reached_by.resize(graph.size(), 0);
      last_walk.resize(graph.size(), 0);
    }
    if (last_walk[i] == walk) return false;
    last_walk[i] = walk;
    ++reached_by[i];
    return true;
  };

  std::vector<uint32_t> stack;
  for (size_t w = 0; w < ids.size(); ++w) {
    auto walk = static_cast<uint32_t>(w + 1);
    uint32_t start = TAVO_TRY(graph.index_of(ids[w]));
    if (reach(start, walk)) stack.push_back(start);
    while (!stack.empty()) {
      uint32_t i = stack.back();
      stack.pop_back();
      TAVO_TRY(graph.resolve(i));
      for (uint32_t p : graph.parents(i)) {
        if (reach(p, walk)) stack.push_back(p);
      }
    }
  }

  // The common ancestors are closed under taking parents, so a common
  // ancestor lies below another exactly when it is a parent of one: dropping
  // the parents of every common ancestor leaves the lowest ones.
  const auto walks = static_cast<uint32_t>(ids.size());
  std::vector<bool> below(reached_by.size(), false);
  for (uint32_t i = 0; i < reached_by.size(); ++i) {
    if (reached_by[i] != walks) continue;
    for (uint32_t p : graph.parents(i)) below[p] = true;
  }
  std::optional<Cid> best;
  for (uint32_t i = 0; i < reached_by.size(); ++i) {
    if (reached_by[i] != walks || below[i]) continue;
    if (!best || graph.cid(i) < *best) best = graph.cid(i);
  }
  return best;
}

}  // namespace tavo
