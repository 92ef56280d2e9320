// The rerank step: an external Reranker scores the rendered head of the
// candidate list and that head is reordered by its scores. Failures fall back
// to the previous order with one line on standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavo/retrieve/candidate.h"
#include "tavo/retrieve/lane_scores.h"
#include "tavo/retrieve/provider_error.h"

namespace tavo {

class Reranker {
 public:
  Reranker() = default;
  virtual ~Reranker() = default;
  Reranker(const Reranker&) = delete;
  Reranker& operator=(const Reranker&) = delete;

  // One score per document, in document order, or the provider's failure.
  // Must be safe to call from several threads at once.
  virtual std::expected<std::vector<float>, ProviderError> rerank(
      std::string_view query, std::span<const std::string> documents) const = 0;
};

// Sends the first min(top_n, size) candidates, rendered, to `reranker` with
// `query`. On success that head is reordered by the reranker's scores in
// ranked order, takes them as scores and gets a rerank lane score each; the
// rest keeps its order and scores. On failure nothing changes.
void rerank_candidates(std::vector<Candidate>& candidates, LaneScoreMap& lane_scores,
                       const Reranker& reranker, std::string_view query, size_t top_n);

}  // namespace tavo
