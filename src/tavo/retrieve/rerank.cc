/*
 * Renders the head of the candidate list, has it scored in a single call, and writes the scores
 * back by position before sorting.
 */
#include "tavo/retrieve/rerank.h"

#include <algorithm>
#include <cstddef>

#include "tavo/base/stderr_line.h"
#include "tavo/base/strings.h"
#include "tavo/retrieve/ranked_list.h"
#include "tavo/retrieve/render.h"

namespace tavo {

void rerank_candidates(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                       const Reranker& reranker, std::string_view query, size_t top_n) {
  size_t n = std::min(top_n, candidates.size());
  if (n == 0) return;
  std::vector<std::string> documents;
  documents.reserve(n);
  for (size_t i = 0; i < n; ++i) documents.push_back(render(*candidates[i].node));

  auto scores = reranker.rerank(query, documents);
  if (!scores) {
    write_stderr_line(
        cat("[tavo] reranker failed: ", scores.error().display(), "; falling back to fused order"));
    return;
  }
  // Checked before anything is written: the loop below indexes scores by candidate position, and a
  // mismatch must leave the candidates untouched.
  if (scores->size() != n) {
    write_stderr_line(cat("[tavo] reranker score-count mismatch: expected ", n, ", got ",
                          scores->size(), "; falling back to fused order"));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    lane_scores[candidates[i].id].push_back({LaneKind::kRerank, (*scores)[i]});
    candidates[i].score = (*scores)[i];
  }
  // Only the head is sorted, since reranker scores and the tail's earlier scores need not share a
  // scale. A tail candidate may therefore hold a higher score than those above it.
  sort_ranked(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n));
}

}  // namespace tavo
