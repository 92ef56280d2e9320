#include "tavo/retrieve/ranked_list.h"

namespace tavo {

RankedList top_k(std::span<const StableId> ids, std::span<const float> scores, size_t k) {
  TAVO_ASSERT(ids.size() == scores.size(), "top_k: one score per id");
  size_t n = ids.size();
  k = std::min(k, n);
  RankedList out;
  if (k == 0) return out;
  auto before = [&](size_t a, size_t b) {
    return ranks_before(scores[a], ids[a], scores[b], ids[b]);
  };

  std::vector<size_t> picked;
  if (k * 4 >= n) {
    picked.resize(n);
    for (size_t i = 0; i < n; ++i) picked[i] = i;
  } else {
    // A heap of the best k seen so far whose top is the worst of them; most
    // entries lose to it on the score alone.
    picked.reserve(k);
    for (size_t i = 0; i < k; ++i) picked.push_back(i);
    std::make_heap(picked.begin(), picked.end(), before);
    // A score below the worst kept one loses whatever the ids; the plain
    // comparison settles most entries (it is false for NaN on either side,
    // which then takes the full order).
    float worst = scores[picked.front()];
    for (size_t i = k; i < n; ++i) {
      if (scores[i] < worst || !before(i, picked.front())) continue;
      std::pop_heap(picked.begin(), picked.end(), before);
      picked.back() = i;
      std::push_heap(picked.begin(), picked.end(), before);
      worst = scores[picked.front()];
    }
  }
  // Index order breaks exact duplicates the way a stable sort would.
  std::sort(picked.begin(), picked.end(), [&](size_t a, size_t b) {
    if (before(a, b)) return true;
    if (before(b, a)) return false;
    return a < b;
  });
  picked.resize(k);
  out.reserve(k);
  for (size_t i : picked) out.push_back({ids[i], scores[i]});
  return out;
}

}  // namespace tavo
