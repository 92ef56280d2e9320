// The repository's own edges as an edge source for personalised PageRank.
#pragma once

#include <memory>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/edge_source.h"

namespace tavo {

// Every edge of the head commit, src -> dst with weight 1, in edge-id order,
// read once now. No head commit: an empty source. Store and decode errors of
// the edge blocks are returned.
Result<std::shared_ptr<const EdgeSource>> repository_edges(const ReadonlyRepo& repo,
                                                           ChunkCache* cache = nullptr);

}  // namespace tavo
