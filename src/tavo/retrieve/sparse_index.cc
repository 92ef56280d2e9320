/*
 * Turns node embeddings into one posting list per term, then scores a query by walking only the
 * lists of its terms. The builder appends in call order and finish sorts, so nodes may be added in
 * any order.
 */
#include "tavo/retrieve/sparse_index.h"

#include <algorithm>

namespace tavo {

void SparseIndexBuilder::add(const StableId& node, const SparseEmbedding& embedding) {
  if (embedding.vocab_id != index_.vocab_id || embedding.indices.empty()) return;
  size_t terms = std::min(embedding.indices.size(), embedding.values.size());
  for (size_t i = 0; i < terms; ++i) {
    index_.postings[embedding.indices[i]].push_back({node, embedding.values[i]});
  }
}

SparseIndex SparseIndexBuilder::finish() && {
  for (auto& [term, list] : index_.postings) {
    // Stable, because a term repeated within one embedding leaves several postings for the same
    // node; they keep their order, and so the order of the float additions in a search.
    std::stable_sort(list.begin(), list.end(),
                     [](const Posting& a, const Posting& b) { return a.node < b.node; });
  }
  return std::move(index_);
}

RankedList search_sparse(const SparseIndex& index, const SparseEmbedding& query, size_t k,
                         std::optional<std::span<const StableId>> among) {
  if (query.vocab_id != index.vocab_id || k == 0 || query.indices.empty()) return {};
  std::unordered_map<StableId, float, Id16Hash> sums;
  size_t terms = std::min(query.indices.size(), query.values.size());
  for (size_t i = 0; i < terms; ++i) {
    auto list = index.postings.find(query.indices[i]);
    if (list == index.postings.end()) continue;
    for (const Posting& p : list->second) {
      if (among && !std::binary_search(among->begin(), among->end(), p.node)) continue;
      // Repeated terms add up on either side. Weights 0.5 and 0.25 against query values 2 and 4
      // give 1 + 1 = 2. A node sharing no term gets no entry, so fewer than k may return.
      sums[p.node] += p.weight * query.values[i];
    }
  }
  std::vector<StableId> ids;
  std::vector<float> scores;
  ids.reserve(sums.size());
  scores.reserve(sums.size());
  for (const auto& [id, score] : sums) {
    ids.push_back(id);
    scores.push_back(score);
  }
  return top_k(ids, scores, k);
}

}  // namespace tavo
