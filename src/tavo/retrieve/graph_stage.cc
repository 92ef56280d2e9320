/*
 * Adds candidates reached through graph structure, either by PageRank over the caller's graph or
 * by walking the repository's own edges hop by hop. Both routes start from the current candidate
 * scores and produce scored ids, which best_additions filters and cuts to a limit and
 * add_candidates then loads, filters again and merges into the ranked list. graph_stage picks the
 * route and must have graph_expand set, since the helpers dereference it unchecked.
 */
#include "tavo/retrieve/graph_stage.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "tavo/base/stderr_line.h"
#include "tavo/base/strings.h"
#include "tavo/query/edge_reads.h"
#include "tavo/query/node_lookup.h"

namespace tavo {
namespace {

// Incoming adjacency reads take at most this many edges per node and hop.
constexpr size_t kIncomingReadLimit = 10'000;

using IdSet = std::unordered_set<StableId, Id16Hash>;

bool tombstoned(const ReadonlyRepo& snapshot, const StableId& id) {
  return snapshot.view().tombstones.contains(id);
}

// The first `max_added` of (ids, scores) in ranked order, leaving out `skip`
// and, unless tombstoned nodes are included, tombstoned nodes.
RankedList best_additions(std::span<const StableId> ids, std::span<const float> scores,
                          const IdSet& skip, const RetrieverOptions& options,
                          const ReadonlyRepo& snapshot) {
  std::vector<StableId> kept_ids;
  std::vector<float> kept_scores;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (skip.contains(ids[i])) continue;
    if (!options.include_tombstoned && tombstoned(snapshot, ids[i])) continue;
    kept_ids.push_back(ids[i]);
    kept_scores.push_back(scores[i]);
  }
  // The cut happens before add_candidates applies the node filters. If max_added is 10 and four of
  // those nodes fail the label filter, six join and no lower-ranked id takes the free places.
  return top_k(kept_ids, kept_scores, options.graph_expand->max_added);
}

// Loads each addition and appends it as a candidate unless it is gone from
// the head commit or fails the label or time-window filter; then re-sorts.
Result<void> add_candidates(const RankedList& additions, std::vector<Candidate>& candidates,
                            LaneScoreMap& lane_scores, const RetrieverOptions& options,
                            const ReadonlyRepo& snapshot, ChunkCache* cache) {
  for (const ScoredId& hit : additions) {
    std::shared_ptr<const Node> node = TAVO_TRY(find_node(snapshot, hit.id, cache));
    if (node == nullptr) continue;
    if (options.label && node->ntype != *options.label) continue;
    if (options.time_window && !in_time_window(*node, *options.time_window)) continue;
    if (options.where && !matches(*node, *options.where)) continue;
    // Recorded only after every filter has passed, so a rejected node leaves no graph score
    // behind.
    lane_scores[hit.id].push_back({LaneKind::kGraph, hit.score});
    candidates.push_back({hit.id, hit.score, std::move(node)});
  }
  sort_ranked(candidates);
  return {};
}

// Requires ppr_graph and the ppr options to be set; graph_stage checks both before choosing this
// route.
Result<void> pagerank_addition(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                               const RetrieverOptions& options, const ReadonlyRepo& snapshot,
                               ChunkCache* cache) {
  SeedMap seeds;
  IdSet present;
  for (const Candidate& c : candidates) {
    // Only positive scores become seeds, but every candidate goes into `present`, so one with a
    // zero or negative score is still not added a second time.
    if (c.score > 0.0f) seeds[c.id] = c.score;
    present.insert(c.id);
  }
  PprGraph graph = build_ppr_graph(*options.ppr_graph);
  std::vector<float> scores = personalized_pagerank(graph, seeds, *options.graph_expand->ppr);
  RankedList additions = best_additions(graph.nodes, scores, present, options, snapshot);
  return add_candidates(additions, candidates, lane_scores, options, snapshot, cache);
}

struct Neighbour {
  StableId id;
  std::string etype;
};

// The neighbours of `u` one hop away, outgoing edges first.
Result<std::vector<Neighbour>> neighbours(const StableId& u, const GraphExpand& expand,
                                          const ReadonlyRepo& snapshot, ChunkCache* cache) {
  EdgeLabels labels;
  if (expand.edge_labels) labels = std::span<const std::string>(*expand.edge_labels);
  // An absent limit becomes SIZE_MAX, so the comparisons below need no separate case. The limit
  // applies to each direction on its own: with a fanout of 50 and both directions followed, one
  // node can yield 100 neighbours.
  size_t fanout = expand.fanout_limit.value_or(SIZE_MAX);
  std::vector<Neighbour> out;
  if (expand.direction != HopDirection::kIncoming) {
    std::vector<Edge> edges = TAVO_TRY(outgoing_edges(snapshot, u, labels, cache));
    if (edges.size() > fanout) edges.resize(fanout);
    for (Edge& e : edges) out.push_back({e.dst, std::move(e.etype)});
  }
  if (expand.direction != HopDirection::kOutgoing) {
    std::vector<Edge> edges =
        TAVO_TRY(incoming_edges(snapshot, u, labels, std::min(kIncomingReadLimit, fanout), cache));
    for (Edge& e : edges) out.push_back({e.src, std::move(e.etype)});
  }
  return out;
}

// Walks outwards from all candidates at once. `seen` holds the nodes of completed hops, `frontier`
// those the current hop leaves from, and `expanded` the best score found so far for each new node.
Result<void> hop_expansion(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                           const RetrieverOptions& options, const ReadonlyRepo& snapshot,
                           ChunkCache* cache) {
  const GraphExpand& expand = *options.graph_expand;
  IdSet seen;
  std::map<StableId, float> frontier;
  for (const Candidate& c : candidates) {
    seen.insert(c.id);
    frontier[c.id] = c.score;
  }
  std::map<StableId, float> expanded;
  for (size_t hop = 0; hop < expand.hops && !frontier.empty(); ++hop) {
    std::map<StableId, float> next;
    for (const auto& [u, s_u] : frontier) {
      for (const Neighbour& v : TAVO_TRY(neighbours(u, expand, snapshot, cache))) {
        // `seen` is not updated until the hop ends, so a node reached over several edges within
        // one hop can still take the best of their scores. Nodes of earlier hops keep theirs, even
        // if a longer path would score higher.
        if (seen.contains(v.id)) continue;
        auto weight = expand.edge_weights.find(v.etype);
        float w = weight == expand.edge_weights.end() ? 1.0f : weight->second;
        // With hop_decay 0.5 and edge types that have no configured weight, a candidate scored 0.8
        // gives its neighbours 0.4 and theirs 0.2.
        float s = expand.hop_decay * s_u * w;
        auto known = expanded.find(v.id);
        if (known != expanded.end() && known->second >= s) continue;
        expanded[v.id] = s;
        auto pending = next.find(v.id);
        if (pending == next.end()) {
          next.emplace(v.id, s);
        } else if (pending->second < s) {
          pending->second = s;
        }
      }
    }
    if (next.size() > expand.max_frontier) {
      write_stderr_line(cat("[tavo] graph-expand aborting hop: frontier ", next.size(),
                            " exceeds max_frontier=", expand.max_frontier,
                            "; returning partial expansion"));
      // The nodes of this hop are already in `expanded` and still compete for a place; only
      // further hops are given up.
      break;
    }
    for (const auto& [v, s] : next) seen.insert(v);
    frontier = std::move(next);
  }

  std::vector<StableId> ids;
  std::vector<float> scores;
  for (const auto& [v, s] : expanded) {
    ids.push_back(v);
    scores.push_back(s);
  }
  // Nothing needs skipping here: the candidates were in `seen` from the start, so none of them can
  // be in `expanded`.
  RankedList additions = best_additions(ids, scores, {}, options, snapshot);
  return add_candidates(additions, candidates, lane_scores, options, snapshot, cache);
}

}  // namespace

Result<bool> graph_stage(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                         const RetrieverOptions& options, const ReadonlyRepo& snapshot,
                         ChunkCache* cache) {
  TAVO_ASSERT(options.graph_expand.has_value(), "graph_stage: graph_expand is set");
  bool pagerank = options.ppr_graph != nullptr && options.graph_expand->ppr.has_value();
  // Measured before the empty check below, so the caller learns of an oversized graph even when
  // there are no candidates to expand.
  bool too_large = pagerank && ppr_too_large(*options.ppr_graph, options.allow_large_graph);
  if (candidates.empty()) return too_large;
  if (pagerank && !too_large) {
    TAVO_TRY(pagerank_addition(candidates, lane_scores, options, snapshot, cache));
  } else {
    // An oversized graph falls back to hop expansion rather than failing, and the returned true
    // tells the caller that PageRank was passed over.
    TAVO_TRY(hop_expansion(candidates, lane_scores, options, snapshot, cache));
  }
  return too_large;
}

}  // namespace tavo
