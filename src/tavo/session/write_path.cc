#include "tavo/session/write_path.h"

#include <atomic>
#include <new>
#include <vector>

#include "tavo/session/catalog_follow.h"
#include "tavo/session/catalog_log.h"
#include "tavo/session/derived_store.h"
#include "tavo/session/head_catalog.h"

namespace tavo {
namespace {

// The catalog of the commit just landed: the one its full build made, or the
// cell's own carried through the commit (in place when nobody else holds it,
// else on a copy). Null when neither can be had.
std::shared_ptr<NodeCatalog> next_catalog(std::shared_ptr<NodeCatalog> kept,
                                          CatalogCompanion& companion, const Committed& committed) {
  const CommitChanges& changes = committed.changes;
  if (changes.index_path == IndexPath::kFullBuild) {
    if (std::unique_ptr<NodeCatalog> built = companion.take_built(changes.commit)) return built;
  }
  if (kept == nullptr || !changes.base_commit || kept->commit() != *changes.base_commit) {
    return nullptr;
  }
  // Every holder got its pointer from the cell under its mutex, which is held
  // here, so a count of one cannot grow behind our back; the fence orders our
  // writes after the last reads of holders that have let go.
  if (kept.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else {
    kept = std::make_shared<NodeCatalog>(*kept);
  }
  if (!follow_commit(*kept, changes, *committed.repo.blockstore())) return nullptr;
  return kept;
}

// Swaps the commit in. The swap itself cannot fail; when following the
// commit runs out of memory the kept indexes are dropped instead, since a
// log that missed a commit would give wrong answers.
SessionResult<std::optional<ReadonlyRepo>> land(RepoCell& cell, Committed& committed,
                                                CatalogCompanion& companion,
                                                std::optional<FullIndexMark> full_index) {
  std::shared_ptr<NodeCatalog> loaded = companion.take_loaded();
  RepoCell::Guard guard(cell);
  if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
  guard.replace(committed.repo, committed.changes);
  guard.full_index() = std::move(full_index);
  try {
    guard.vector_cache().follow_commit(committed.changes);
  } catch (const std::bad_alloc&) {
    guard.vector_cache().clear();
  }
  const CommitChanges& changes = committed.changes;
  std::shared_ptr<NodeCatalog>& catalog = guard.catalog();
  std::optional<CatalogLog>& log = guard.catalog_log();
  try {
    if (loaded != nullptr && (catalog == nullptr || catalog->commit() != loaded->commit())) {
      catalog = std::move(loaded);
    }
    catalog = next_catalog(std::move(catalog), companion, committed);
    // next_catalog hands back a catalog the cell alone holds.
    if (catalog != nullptr && guard.full_index() &&
        guard.full_index()->commit == catalog->commit()) {
      catalog->set_index_is_full_build(true);
    }
    // The log goes on while it can: saving it at close costs what the
    // commits changed, saving the catalog what it holds. A full one was
    // read back and followed before this commit, or cannot be.
    if (log && changes.base_commit && log->head == *changes.base_commit && !log->full()) {
      log->add(changes);
    } else {
      log.reset();
    }
  } catch (const std::bad_alloc&) {
    catalog.reset();
    log.reset();
  }
  return std::move(committed.repo);
}

// The mark of the commit just made, from the cell's mark of its base. Only
// writers change the mark, one at a time, so it cannot move meanwhile. A tree
// that cannot be read leaves no mark, which only costs a later full build.
std::optional<FullIndexMark> next_full_index(RepoCell& cell, const Committed& committed) {
  std::optional<FullIndexMark> known;
  {
    RepoCell::Guard guard(cell);
    if (guard.poisoned()) return std::nullopt;
    known = guard.full_index();
  }
  const Commit* head = committed.repo.head_commit().get();
  if (head == nullptr) return std::nullopt;
  Result<std::optional<FullIndexMark>> next =
      follow_full_index(known, committed.changes, head->nodes, *committed.repo.blockstore(),
                        cell.chunk_cache().get());
  return next ? std::move(*next) : std::nullopt;
}

// The catalog a commit that changes or removes nodes patches the index set
// with: a saved one, or else, when the head's index set is known to be a full
// build, one built from its nodes, which costs less than the full index build
// the commit would make without it.
std::shared_ptr<NodeCatalog> catalog_to_patch(RepoCell& cell, const ReadonlyRepo& repo,
                                              const Cid& head) {
  if (std::shared_ptr<NodeCatalog> saved = saved_head_catalog(cell, repo, head)) return saved;
  if (!index_known_full(cell, head)) return nullptr;
  Result<std::unique_ptr<NodeCatalog>> built = build_head_catalog(cell, repo);
  return built ? std::shared_ptr<NodeCatalog>(std::move(*built)) : nullptr;
}

// Hands the property-map nodes of the nodes the commit staged to the cell,
// for the maps of the next load's nodes; what it cannot keep is freed here.
// A commit of a few nodes frees its few map nodes as usual: the heap's
// churn that the kept ones spare is a bulk load's.
void keep_map_nodes(RepoCell& cell, KnownNodes& nodes) {
  if (nodes.size() < 64) return;
  std::vector<MapNode> spare;
  spare.reserve(4 * nodes.size());
  nodes.extract_prop_nodes(spare);
  cell.spare_map_nodes().keep(spare);
}

}  // namespace

SessionResult<std::optional<ReadonlyRepo>> write(RepoCell& cell, CommitOptions options,
                                                 const StageFn& stage) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  if (cell.read_only()) return std::unexpected(HandleState::kReadOnly);
  std::lock_guard writing(cell.write_mutex());
  // The lease keeps the cell open until the commit is swapped in.
  std::optional<Snapshot> base;
  std::shared_ptr<const NodeCatalog> catalog;
  {
    RepoCell::Guard guard(cell);
    base.emplace(TAVO_TRY(guard.enter()));
    catalog = guard.catalog();
  }
  std::optional<Cid> head = base->repo.head_commit_cid();
  // A catalog saved beside the repository spares the next full build. It is
  // read back only when the commit asks for it, or once the cell's log of
  // commits since the saved one grows long.
  CatalogCompanion::Loader load;
  if (head && (catalog == nullptr || catalog->commit() != *head)) {
    load = [&cell, repo = base->repo, head = *head] { return catalog_to_patch(cell, repo, head); };
    bool log_full = false;
    {
      RepoCell::Guard guard(cell);
      log_full = guard.catalog_log() && guard.catalog_log()->full();
    }
    if (log_full) {
      load = nullptr;
      if (std::shared_ptr<NodeCatalog> loaded = saved_head_catalog(cell, base->repo, *head)) {
        RepoCell::Guard guard(cell);
        if (guard.poisoned()) return std::unexpected(HandleState::kPoisoned);
        std::shared_ptr<NodeCatalog>& slot = guard.catalog();
        if (slot == nullptr || slot->commit() != *head) slot = loaded;
        catalog = slot;
      }
    }
  }
  try {
    // The first commit of a repository (often the start of a bulk load) does
    // not start a catalog: one comes with the first full build after it, or
    // the first filtered query.
    CatalogCompanion companion(std::move(catalog), head.has_value(), std::move(load));
    Transaction txn(std::move(base->repo), cell.chunk_cache(), &companion);
    if (!TAVO_TRY(stage(txn))) return std::nullopt;
    Committed committed = TAVO_TRY(std::move(txn).commit(std::move(options)));
    companion.release_base();
    auto landed = land(cell, committed, companion, next_full_index(cell, committed));
    keep_map_nodes(cell, committed.changes.decoded_nodes);
    return landed;
  } catch (const InternalFault&) {
    RepoCell::Guard guard(cell);
    guard.poison();
    throw;
  }
}

}  // namespace tavo
