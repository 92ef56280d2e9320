// Loading a node by id from a snapshot's head commit, as the ranked path and
// the graph stage need it.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "tavo/model/node.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"

namespace tavo {

// The node stored under `id` in the head commit's node tree; nullptr when the
// repository has no head commit or the tree no such node. A listed node whose
// block is missing is "not found: <cid>"; a bad block is a codec error.
Result<std::shared_ptr<const Node>> find_node(const ReadonlyRepo& repo, const StableId& id,
                                              ChunkCache* cache = nullptr);

// find_node for each of `ids`, in order, with the node blocks read in one
// Blockstore::get_many; the first failure in that order is the result.
Result<std::vector<std::shared_ptr<const Node>>> find_nodes(const ReadonlyRepo& repo,
                                                            std::span<const StableId> ids,
                                                            ChunkCache* cache = nullptr);

// The nodes stored at `versions`, in order (nullptr for an absent version),
// read in one Blockstore::get_many; errors as find_nodes.
Result<std::vector<std::shared_ptr<const Node>>> nodes_at_versions(
    const Blockstore& store, std::span<const std::optional<Cid>> versions);

}  // namespace tavo
