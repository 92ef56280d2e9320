#include "tavo/session/refresh.h"

#include <mutex>
#include <set>

#include "tavo/prolly/diff.h"

namespace tavo {
namespace {

using NodeSteps = std::vector<std::pair<StableId, std::optional<Cid>>>;

// The nodes whose versions differ between head commits `from` and `to`, each
// with its version in `to` (nullopt: gone), read from the trees' differences
// (so at a cost that follows them). Nullopt when the kept vector indexes
// cannot follow: an embedding changed for a version that is not new there.
Result<std::optional<NodeSteps>> node_steps(const Blockstore& store, const Commit& from,
                                            const Commit& to, ChunkCache* cache) {
  NodeSteps steps;
  std::set<ProllyKey> new_versions;
  for (const TreeChange& d : TAVO_TRY(diff_trees(store, from.nodes, to.nodes, cache))) {
    steps.emplace_back(d.key.as_stable_id(), d.after);
    if (d.after) new_versions.insert(embedding_key(*d.after));
  }
  // A merge commit carries no embeddings: listing every one it dropped would
  // cost the whole tree.
  if (from.embeddings && !to.embeddings) return std::nullopt;
  for (const TreeChange& d : TAVO_TRY(diff_trees(store, from.embeddings, to.embeddings, cache))) {
    if (!new_versions.contains(d.key)) return std::nullopt;
  }
  return steps;
}

}  // namespace

SessionResult<bool> refresh(RepoCell& cell) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  // A view stays at its past state.
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  // The lease keeps the cell open until the new head is swapped in.
  Snapshot head = TAVO_TRY(cell.snapshot());
  const ReadonlyRepo& base = head.repo;
  try {
    ReadonlyRepo current = TAVO_TRY(ReadonlyRepo::open(base.blockstore(), base.op_heads_store()));
    if (current.op_id() == base.op_id()) return false;
    const std::optional<Cid> from = base.head_commit_cid(), to = current.head_commit_cid();
    // Read before taking the cell's mutex; failing to read only means the
    // kept indexes cannot follow.
    std::optional<NodeSteps> steps;
    if (from && to && from != to) {
      Result<std::optional<NodeSteps>> found =
          node_steps(*base.blockstore(), *base.head_commit(), *current.head_commit(),
                     cell.chunk_cache().get());
      if (found) steps = std::move(*found);
    }
    RepoCell::Guard guard(cell);
    if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
    if (from != to) {
      if (steps) {
        guard.vector_cache().follow_changes(*from, *to, std::move(*steps));
      } else {
        guard.vector_cache().clear();
      }
    }
    guard.move_to(std::move(current));
    return true;
  } catch (const InternalFault&) {
    RepoCell::Guard guard(cell);
    guard.poison();
    throw;
  }
}

}  // namespace tavo
