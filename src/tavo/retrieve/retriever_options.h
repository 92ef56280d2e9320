// Every option of a retrieval with its default: what to rank by, what to keep,
// how to widen the result through the graph, and how to pack it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavo/base/error.h"
#include "tavo/base/value.h"
#include "tavo/model/node.h"
#include "tavo/query/filter.h"
#include "tavo/retrieve/community.h"
#include "tavo/retrieve/edge_source.h"
#include "tavo/retrieve/pagerank.h"
#include "tavo/retrieve/rerank.h"
#include "tavo/retrieve/sparse_index.h"
#include "tavo/retrieve/time_window.h"
#include "tavo/retrieve/token_estimator.h"
#include "tavo/retrieve/vector_index.h"

namespace tavo {

// A sparse query vector: the same shape as a node's sparse embedding.
using SparseQuery = SparseEmbedding;

// Which adjacency indexes hop expansion follows; the numbers are the
// option's codes.
enum class HopDirection : uint8_t { kOutgoing = 0, kIncoming = 1, kBoth = 2 };

// The graph stage: personalised PageRank over `ppr_graph` when `ppr` is set
// (and the graph is not too large), hop expansion over the repository's
// adjacency indexes otherwise. Callers are expected to set every field; the
// defaults are only a modest starting point.
struct GraphExpand {
  std::optional<size_t> fanout_limit;  // edges taken per adjacency lookup; absent: all
  // Edge types followed; absent: all, empty: none.
  std::optional<std::vector<std::string>> edge_labels;
  std::optional<PprParams> ppr;
  std::map<std::string, float> edge_weights;  // per etype in hop expansion; others weigh 1
  size_t max_added = 10;                      // most nodes the stage may add
  size_t hops = 1;
  size_t max_frontier = 1000;  // largest frontier one hop may produce
  float hop_decay = 0.5f;      // score factor per hop
  HopDirection direction = HopDirection::kBoth;
};

struct RetrieverOptions {
  std::optional<size_t> limit;                            // most packed items; absent: no limit
  std::optional<uint32_t> token_budget;                   // absent: 4294967295
  std::optional<std::string> text;                        // used only by the reranker
  std::optional<std::string> label;                       // keep only this ntype
  std::optional<std::pair<std::string, Value>> where_eq;  // keep only this property value
  // Keep only nodes meeting it, graph additions included. The lanes rank
  // only the matching nodes, so their top hits are taken among them.
  std::optional<Filter> where;
  // The ids the lanes may rank, ascending; with `where` and no list of its
  // own a vector lane alone checks the nodes it ranks, best first, until it
  // has its hits, and otherwise the retriever finds them by reading every
  // node. Prebuilt by a caller that keeps an index of property values.
  std::shared_ptr<const std::vector<StableId>> lane_ids;
  // Lists the nodes meeting `where` (ascending ids) for a vector lane whose
  // check finds them too rare to be worth finding by reading nodes; the
  // check goes on without it or when it gives nullopt (it cannot list them
  // cheaply). Set by a caller that keeps an index of property values;
  // called during execute only, at most once.
  std::function<Result<std::optional<std::vector<StableId>>>()> list_where;
  // Reads the snapshot's nodes of the given ids (nullptr for an id without
  // one), as find_nodes does, in place of looking each up in the node tree.
  // Set by a caller that keeps every node's version; called during execute
  // only.
  std::function<Result<std::vector<std::shared_ptr<const Node>>>(std::span<const StableId>)>
      read_nodes;
  // Tells for each id whether its node meets `where` (1) or not (0),
  // without reading it, as reading and checking it would. Set by a caller
  // that keeps every node's property values and can answer `where` from
  // them; called during execute only.
  std::function<std::vector<char>(std::span<const StableId>)> check_where;
  // The vector query: set both or neither (Retriever::set_vector_query).
  std::optional<std::string> model;
  std::optional<std::vector<float>> vector;
  std::optional<SparseQuery> sparse_query;
  float vector_weight = 1.0f;
  float sparse_weight = 1.0f;
  float rrf_k = 60.0f;
  bool score_fusion = true;  // false: reciprocal rank fusion
  size_t lane_top_k = 256;
  // Prebuilt lane indexes; built from the snapshot when absent.
  std::shared_ptr<const VectorIndex> vector_index;
  std::shared_ptr<const SparseIndex> sparse_index;
  bool include_tombstoned = false;
  std::optional<TimeWindow> time_window;
  std::shared_ptr<const CommunityIndex> community_index;
  bool community_expand = false;
  size_t community_seeds = 3;
  size_t community_members = 10;
  float community_decay = 0.85f;
  std::optional<GraphExpand> graph_expand;
  std::shared_ptr<const EdgeSource> ppr_graph;
  bool allow_large_graph = false;
  std::shared_ptr<const Reranker> reranker;
  size_t rerank_top_n = 25;
  std::shared_ptr<const TokenEstimator> estimator = std::make_shared<HeuristicEstimator>();
};

}  // namespace tavo
