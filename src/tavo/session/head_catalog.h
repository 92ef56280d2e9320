// Where a session gets the node catalog of its head from when it keeps none:
// saved beside the repository (carried over the cell's log of later commits),
// or built from every node. Either way it is marked as describing a fully
// built index set when the cell knows the head's is one, so that the next
// commit may patch the index set instead of building it again.
#pragma once

#include <memory>

#include "tavo/repo/readonly_repo.h"
#include "tavo/session/node_catalog.h"
#include "tavo/session/repo_cell.h"

namespace tavo {

// Whether the cell knows the index set of commit `head` to be a full build.
bool index_known_full(RepoCell& cell, const Cid& head);

// The catalog of commit `head` of `repo` that can be had without reading
// every node, null when none can.
std::shared_ptr<NodeCatalog> saved_head_catalog(RepoCell& cell, const ReadonlyRepo& repo,
                                                const Cid& head);

// The catalog of the head of `repo`, from every node; errors as build_catalog's.
Result<std::unique_ptr<NodeCatalog>> build_head_catalog(RepoCell& cell, const ReadonlyRepo& repo);

}  // namespace tavo
