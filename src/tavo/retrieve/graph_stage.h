// The graph stage of a retrieval: nodes connected to the candidates join
// them, either by personalised PageRank over the caller's edge source or by a
// hop-by-hop walk over the repository's adjacency indexes.
#pragma once

#include <vector>

#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/retrieve/candidate.h"
#include "tavo/retrieve/lane_scores.h"
#include "tavo/retrieve/retriever_options.h"

namespace tavo {

// Runs when `options.graph_expand` is set. PageRank runs when `ppr_graph`
// and `graph_expand->ppr` are set and the graph is not too large; hop
// expansion otherwise; neither without candidates. Added nodes get a graph
// lane score, pass the label, time-window, tombstone and `where` filters of
// `options` (but not `where_eq`), and the whole list is re-sorted into ranked order.
// Returns whether the edge source was too large for PageRank. Node and
// adjacency read errors are returned.
Result<bool> graph_stage(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                         const RetrieverOptions& options, const ReadonlyRepo& snapshot,
                         ChunkCache* cache = nullptr);

}  // namespace tavo
