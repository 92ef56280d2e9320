// Reading the edges that leave or enter a node through the head commit's
// adjacency indexes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavo/model/edge.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"

namespace tavo {

// Edge labels to keep: nullopt keeps every edge, an empty list keeps none.
using EdgeLabels = std::optional<std::span<const std::string>>;

// The edges whose src is `node`, in bucket order (label, then edge CID).
// Empty when the repository has no head commit, the commit no index set, or
// the node no outgoing edge. `cache` is optional and must serve only the
// repository's block store.
Result<std::vector<Edge>> outgoing_edges(const ReadonlyRepo& repo, const StableId& node,
                                         EdgeLabels labels = std::nullopt,
                                         ChunkCache* cache = nullptr);

// At most `limit` of the edges whose dst is `node`, in bucket order (label,
// then src, then edge CID); otherwise as outgoing_edges.
Result<std::vector<Edge>> incoming_edges(const ReadonlyRepo& repo, const StableId& node,
                                         EdgeLabels labels, size_t limit,
                                         ChunkCache* cache = nullptr);

}  // namespace tavo
