#include "tavo/retrieve/retriever.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "tavo/base/trace.h"
#include "tavo/query/node_lookup.h"
#include "tavo/query/query.h"
#include "tavo/retrieve/community.h"
#include "tavo/retrieve/fusion.h"
#include "tavo/retrieve/graph_stage.h"
#include "tavo/retrieve/sparse_build.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/retrieve/vector_search.h"

namespace tavo {
namespace {

uint32_t saturate_u32(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

using IdList = std::optional<std::span<const StableId>>;

// Node reads per step of filtered_search.
constexpr size_t kCheckBatch = 64;
// Having read this many nodes, a check that finds fewer than one in eight
// matching gives up for the list of matches, when it has a way to list them:
// reading nodes one by one costs more then.
constexpr size_t kGiveUpAfter = 4 * kCheckBatch;
// Nodes spread over the index read first, to tell a filter that holds for
// few of them before the codes are scanned.
constexpr size_t kProbe = 64;

// Nodes already read for this retrieve, by id.
using ReadNodes = std::unordered_map<StableId, std::shared_ptr<const Node>, Id16Hash>;

Result<std::vector<std::shared_ptr<const Node>>> nodes_of(const RetrieverOptions& o,
                                                          const ReadonlyRepo& snapshot,
                                                          std::span<const StableId> ids,
                                                          ChunkCache* cache) {
  if (o.read_nodes) return o.read_nodes(ids);
  return find_nodes(snapshot, ids, cache);
}

// The lane's k best entries of `index` whose nodes meet `where`, found
// without listing those nodes. The codes bound every entry's score; the nodes are
// read and checked best bound first, until no entry left can reach the k-th
// best matching one. Where the codes cannot bound, the best entries of the
// whole index are widened until they hold k matching ones or the whole index.
// Ranked order is total (ties go by id), so either way the result is the one
// ranking only the matching nodes gives. The matching nodes read are kept
// in `read`. With `list_where`, a filter found to hold for few nodes, by a
// probe of nodes spread over the index or by the check, ranks the listed
// ones instead.
Result<RankedList> filtered_search(const VectorIndex& index, const RetrieverOptions& o,
                                   const ReadonlyRepo& snapshot, ChunkCache* cache,
                                   ReadNodes& read) {
  const Filter& filter = *o.where;
  std::span<const float> query = *o.vector;
  const size_t k = o.lane_top_k;
  std::vector<StableId> ids;
  size_t checked = 0;
  size_t kept = 0;
  bool may_list = static_cast<bool>(o.list_where);
  std::optional<std::vector<StableId>> listed;
  // Reads the nodes at `positions` and sets keep[j] for each that matches;
  // returns how many do.
  auto read_matching = [&](std::span<const size_t> positions,
                           std::vector<char>& keep) -> Result<size_t> {
    ids.clear();
    for (size_t i : positions) ids.push_back(index.ids()[i]);
    if (o.check_where) {
      // Told without reading: the candidates gathered later are read then.
      std::vector<char> told = o.check_where(ids);
      std::copy(told.begin(), told.end(), keep.begin());
      return static_cast<size_t>(std::count(told.begin(), told.end(), char{1}));
    }
    std::vector<std::shared_ptr<const Node>> nodes = TAVO_TRY(nodes_of(o, snapshot, ids, cache));
    size_t matching = 0;
    for (size_t j = 0; j < nodes.size(); ++j) {
      keep[j] = nodes[j] != nullptr && matches(*nodes[j], filter);
      if (!keep[j]) continue;
      ++matching;
      read.emplace(ids[j], std::move(nodes[j]));
    }
    return matching;
  };
  // Fewer than one in eight of the nodes read matching: the listed ones are
  // cheaper to rank, when there is a list.
  auto list_if_rare = [&](size_t matching, size_t read_count) -> Result<void> {
    if (may_list && matching * 8 < read_count) {
      may_list = false;
      listed = TAVO_TRY(o.list_where());
    }
    return {};
  };
  if (may_list && index.size() >= 8 * kProbe) {
    std::vector<size_t> probe;
    for (size_t j = 0; j < kProbe; ++j) probe.push_back(j * index.size() / kProbe);
    std::vector<char> keep(probe.size());
    TAVO_TRY(list_if_rare(TAVO_TRY(read_matching(probe, keep)), probe.size()));
  }
  auto check = [&](std::span<const size_t> positions, std::vector<char>& keep) -> Result<bool> {
    kept += TAVO_TRY(read_matching(positions, keep));
    checked += positions.size();
    if (kept < k && checked >= kGiveUpAfter) TAVO_TRY(list_if_rare(kept, checked));
    return !listed;
  };
  if (listed) return search_vector_among(index, query, k, *listed);
  if (std::optional<RankedList> found =
          TAVO_TRY(search_vector_checked(index, query, k, kCheckBatch, check))) {
    return std::move(*found);
  }
  if (listed) return search_vector_among(index, query, k, *listed);
  // The codes gave no bounds: nothing was checked yet.
  RankedList out;
  for (size_t want = std::max<size_t>(4 * k, 1024);; want *= 4) {
    RankedList best = TAVO_TRY(search_vector(index, query, want));
    while (checked < best.size() && out.size() < k) {
      const size_t end = std::min(best.size(), checked + kCheckBatch);
      ids.clear();
      for (size_t i = checked; i < end; ++i) ids.push_back(best[i].id);
      std::vector<std::shared_ptr<const Node>> nodes = TAVO_TRY(nodes_of(o, snapshot, ids, cache));
      for (size_t i = 0; i < nodes.size() && out.size() < k; ++i) {
        if (nodes[i] != nullptr && matches(*nodes[i], filter)) out.push_back(best[checked + i]);
      }
      checked = end;
    }
    if (out.size() >= k || best.size() < want) return out;
  }
}

Result<RankedList> vector_hits(const RetrieverOptions& o, const ReadonlyRepo& snapshot,
                               ChunkCache* cache, IdList among, bool check, ReadNodes& read) {
  auto search = [&](const VectorIndex& index) -> Result<RankedList> {
    if (among) return search_vector_among(index, *o.vector, o.lane_top_k, *among);
    if (check) return filtered_search(index, o, snapshot, cache, read);
    return search_vector(index, *o.vector, o.lane_top_k);
  };
  if (o.vector_index) return search(*o.vector_index);
  VectorIndex index = TAVO_TRY(build_vector_index(snapshot, *o.model, cache));
  return search(index);
}

Result<RankedList> sparse_hits(const RetrieverOptions& o, const ReadonlyRepo& snapshot,
                               ChunkCache* cache, IdList among) {
  if (o.sparse_index) return search_sparse(*o.sparse_index, *o.sparse_query, o.lane_top_k, among);
  SparseIndex index = TAVO_TRY(build_sparse_index(snapshot, o.sparse_query->vocab_id, cache));
  return search_sparse(index, *o.sparse_query, o.lane_top_k, among);
}

// The fused hits that are still in the head commit and pass the label and
// property filters, each once, with their fused scores. Nodes in `read` are
// not read again.
Result<std::vector<Candidate>> gather_candidates(const RankedList& fused, const RetrieverOptions& o,
                                                 const ReadonlyRepo& snapshot, ChunkCache* cache,
                                                 ReadNodes& read) {
  std::vector<const ScoredId*> hits;
  std::vector<std::shared_ptr<const Node>> nodes;
  std::vector<StableId> unread;
  std::vector<size_t> unread_at;
  std::unordered_set<StableId, Id16Hash> seen;
  for (const ScoredId& hit : fused) {
    if (!seen.insert(hit.id).second) continue;
    auto it = read.find(hit.id);
    if (it != read.end()) {
      nodes.push_back(std::move(it->second));
    } else {
      unread.push_back(hit.id);
      unread_at.push_back(hits.size());
      nodes.emplace_back();
    }
    hits.push_back(&hit);
  }
  // One read of every other hit's node block where the store can batch it.
  std::vector<std::shared_ptr<const Node>> fetched = TAVO_TRY(nodes_of(o, snapshot, unread, cache));
  for (size_t j = 0; j < unread.size(); ++j) nodes[unread_at[j]] = std::move(fetched[j]);
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < hits.size(); ++i) {
    const ScoredId* hit = hits[i];
    std::shared_ptr<const Node>& node = nodes[i];
    if (node == nullptr) continue;
    if (o.label && node->ntype != *o.label) continue;
    if (o.where_eq && !has_property_value(*node, *o.where_eq)) continue;
    if (o.where && !matches(*node, *o.where)) continue;
    candidates.push_back({hit->id, hit->score, std::move(node)});
  }
  return candidates;
}

// A pure filter query: every node the structured query finds, scored 1.
Result<std::vector<Candidate>> filter_candidates(const RetrieverOptions& o,
                                                 const ReadonlyRepo& snapshot, ChunkCache* cache) {
  StructuredQuery query{o.label, o.where_eq, std::nullopt, o.where};
  std::vector<std::shared_ptr<const Node>> nodes = TAVO_TRY(run_query(snapshot, query, cache));
  std::vector<Candidate> candidates;
  candidates.reserve(nodes.size());
  for (std::shared_ptr<const Node>& node : nodes) {
    StableId id = node->id;
    candidates.push_back({id, 1.0f, std::move(node)});
  }
  return candidates;
}

}  // namespace

void Retriever::set_vector_query(std::string model, std::vector<float> vector) {
  options_.model = std::move(model);
  options_.vector = std::move(vector);
}

Result<RetrievalResult> Retriever::execute() && {
  TraceSpan span("execute", "tavo::retrieve", TraceLevel::kInfo);
  const RetrieverOptions& o = options_;
  TAVO_ASSERT(o.model.has_value() == o.vector.has_value(),
              "retriever: model and vector are set together");
  bool use_vector = o.vector.has_value();
  bool use_sparse = o.sparse_query.has_value();
  if (!use_vector && !use_sparse && !o.label && !o.where_eq && !o.where) {
    return std::unexpected(Error::retrieval_not_configured());
  }
  // With a filter the lanes rank matching nodes only: a vector lane alone
  // checks the nodes it ranks, lanes together rank the listed ones.
  std::shared_ptr<const std::vector<StableId>> lane_ids = o.lane_ids;
  const bool check = o.where && !lane_ids && use_vector && !use_sparse;
  if (o.where && !lane_ids && !check && (use_vector || use_sparse)) {
    lane_ids = std::make_shared<const std::vector<StableId>>(
        TAVO_TRY(scan_matching_ids(snapshot_, *o.where, cache_)));
  }
  IdList among;
  if (lane_ids) among = std::span<const StableId>(*lane_ids);

  // Lanes, vector first; a configured lane counts in fusion even without hits.
  std::vector<FusionLane> lanes;
  LaneScoreMap lane_scores;
  ReadNodes read;
  if (use_vector) {
    lanes.push_back(
        {TAVO_TRY(vector_hits(o, snapshot_, cache_, among, check, read)), o.vector_weight});
  }
  if (use_sparse) {
    lanes.push_back({TAVO_TRY(sparse_hits(o, snapshot_, cache_, among)), o.sparse_weight});
  }
  if (use_vector) record_lane(lane_scores, LaneKind::kVector, lanes.front().hits);
  if (use_sparse) record_lane(lane_scores, LaneKind::kSparse, lanes.back().hits);

  RankedList fused = fuse_lanes(lanes, {o.score_fusion, o.rrf_k});
  if (o.community_index) {
    expand_communities(
        fused, *o.community_index,
        {o.community_expand, o.community_seeds, o.community_members, o.community_decay});
  }

  std::vector<Candidate> candidates =
      lanes.empty() ? TAVO_TRY(filter_candidates(o, snapshot_, cache_))
                    : TAVO_TRY(gather_candidates(fused, o, snapshot_, cache_, read));
  const auto& tombstones = snapshot_.view().tombstones;
  if (!o.include_tombstoned && !tombstones.empty()) {
    std::erase_if(candidates, [&](const Candidate& c) { return tombstones.contains(c.id); });
  }
  if (o.time_window && o.time_window->has_bound()) {
    std::erase_if(candidates,
                  [&](const Candidate& c) { return !in_time_window(*c.node, *o.time_window); });
  }

  RetrievalResult result;
  if (o.graph_expand) {
    result.graph_too_large = TAVO_TRY(graph_stage(candidates, lane_scores, o, snapshot_, cache_));
  }
  if (o.text && o.reranker) {
    rerank_candidates(candidates, lane_scores, *o.reranker, *o.text, o.rerank_top_n);
  }

  result.candidates_seen = saturate_u32(candidates.size());
  HeuristicEstimator fallback_estimator;
  const TokenEstimator& estimator = o.estimator ? *o.estimator : fallback_estimator;
  PackResult packed = pack(std::move(candidates), lane_scores, o.limit, o.token_budget, estimator);
  result.items = std::move(packed.items);
  result.tokens_used = packed.tokens_used;
  result.tokens_budget = packed.tokens_budget;
  result.dropped = packed.dropped;

  span.record("lane_count", lanes.size());
  span.record("candidate_count", result.candidates_seen);
  span.record("items_returned", result.items.size());
  return result;
}

}  // namespace tavo
