/*
 * Gets the node catalog of a head and marks it from what the shared cell records. Each look at the
 * cell takes its own short guard, so catalogs are loaded, caught up or built while no guard is
 * held here.
 */
#include "tavo/session/head_catalog.h"

#include <optional>
#include <utility>

#include "tavo/session/catalog_follow.h"
#include "tavo/session/catalog_log.h"
#include "tavo/session/derived_store.h"

namespace tavo {

// A poisoned cell answers false, so the catalog is just not marked.
bool index_known_full(RepoCell& cell, const Cid& head) {
  RepoCell::Guard guard(cell);
  return !guard.poisoned() && guard.full_index() && guard.full_index()->commit == head;
}

std::shared_ptr<NodeCatalog> saved_head_catalog(RepoCell& cell, const ReadonlyRepo& repo,
                                                const Cid& head) {
  std::optional<CatalogLog> log;
  {
    RepoCell::Guard guard(cell);
    if (guard.poisoned()) return nullptr;
    // A log kept for another head is ignored; the copy outlives the guard.
    if (guard.catalog_log() && guard.catalog_log()->head == head) log = guard.catalog_log();
  }
  std::shared_ptr<NodeCatalog> catalog;
  if (!log) {
    catalog = load_catalog(repo);
  } else if (Result<std::unique_ptr<NodeCatalog>> caught = catch_up(repo, *log)) {
    // A log that cannot be followed leaves the catalog to be built.
    catalog = std::move(*caught);
  }
  // Read back here, it is ours alone to mark.
  if (catalog != nullptr && index_known_full(cell, head)) catalog->set_index_is_full_build(true);
  return catalog;
}

Result<std::unique_ptr<NodeCatalog>> build_head_catalog(RepoCell& cell, const ReadonlyRepo& repo) {
  std::unique_ptr<NodeCatalog> catalog = TAVO_TRY(build_catalog(repo, cell.chunk_cache().get()));
  // Asks about the commit the catalog itself names.
  if (index_known_full(cell, catalog->commit())) catalog->set_index_is_full_build(true);
  return catalog;
}

}  // namespace tavo
