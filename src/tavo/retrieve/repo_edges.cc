/*
 * Reads the head commit's edges through a cursor into a list and wraps that list as an edge
 * source. The source owns the list, so visiting it reads nothing from the repository.
 */
#include "tavo/retrieve/repo_edges.h"

#include <vector>

#include "tavo/model/edge.h"
#include "tavo/prolly/cursor.h"

namespace tavo {
namespace {

class ListedEdges : public EdgeSource {
 public:
  explicit ListedEdges(std::vector<WeightedEdge> edges) : edges_(std::move(edges)) {}
  void edges(const EdgeVisitor& visit) const override {
    for (const WeightedEdge& e : edges_) {
      // A visitor ends the walk early by returning false.
      if (!visit(e)) return;
    }
  }
  size_t edge_count_hint() const override { return edges_.size(); }

 private:
  std::vector<WeightedEdge> edges_;
};

}  // namespace

Result<std::shared_ptr<const EdgeSource>> repository_edges(const ReadonlyRepo& repo,
                                                           ChunkCache* cache) {
  std::vector<WeightedEdge> edges;
  if (const Commit* head = repo.head_commit().get()) {
    Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), head->edges, cache));
    while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
      // The tree entry's second part only refers to the edge, so each edge costs a block read and
      // a decode.
      SharedBytes bytes = TAVO_TRY(repo.blockstore()->get_required(entry->second));
      Edge edge = TAVO_TRY(decode_edge(*bytes));
      edges.push_back({edge.src, edge.dst, 1.0f});
    }
  }
  return std::make_shared<const ListedEdges>(std::move(edges));
}

}  // namespace tavo
