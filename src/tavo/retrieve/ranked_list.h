// Ranked lists of node ids with 32-bit scores, and the one order every ranked
// list of retrieval follows: score descending, ties by node id ascending.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "tavo/base/ids.h"

namespace tavo {

struct ScoredId {
  StableId id;
  float score = 0;
  friend bool operator==(const ScoredId&, const ScoredId&) = default;
};

using RankedList = std::vector<ScoredId>;

// True when (a_score, a_id) ranks before (b_score, b_id). Higher scores come
// first and equal scores (including -0 and +0) go by id ascending. A NaN score
// ranks after every number, NaNs among themselves by id: treating NaN as equal
// to every score would not be a consistent order, and sorts and top-k
// selection need one to give the same, deterministic result.
inline bool ranks_before(float a_score, const StableId& a_id, float b_score, const StableId& b_id) {
  bool a_nan = std::isnan(a_score);
  bool b_nan = std::isnan(b_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a_score > b_score) return true;
    if (a_score < b_score) return false;
  }
  return a_id < b_id;
}

// Stable sort into ranked order of elements with `id` and `score` members
// (ranked lists, candidates).
template <class It>
void sort_ranked(It first, It last) {
  std::stable_sort(first, last, [](const auto& a, const auto& b) {
    return ranks_before(a.score, a.id, b.score, b.id);
  });
}

template <class T>
void sort_ranked(std::vector<T>& items) {
  sort_ranked(items.begin(), items.end());
}

// The first k entries of (ids[i], scores[i]) in ranked order: the same list as
// sorting all of them and keeping k, without sorting all of them.
RankedList top_k(std::span<const StableId> ids, std::span<const float> scores, size_t k);

}  // namespace tavo
