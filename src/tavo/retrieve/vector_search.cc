#include "tavo/retrieve/vector_search.h"

#include <algorithm>

#include "tavo/retrieve/vector_math.h"

namespace tavo {
namespace {

constexpr size_t kLanes = VectorIndex::kLanes;
// One dot product per lane; element-wise multiply and add round like scalar
// code (no fused multiply-add is enabled), so every lane's sum is bit-equal
// to a plain loop over that vector.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
// The same, readable at any float-aligned address and through any pointer.
typedef float UnalignedLanes
    __attribute__((vector_size(kLanes * sizeof(float)), aligned(alignof(float)), may_alias));

#define TAVO_LOAD(p) (*reinterpret_cast<const UnalignedLanes*>(p))
#define TAVO_STORE(p, v) (*reinterpret_cast<UnalignedLanes*>(p) = (v))

// Scores `blocks` consecutive blocks starting at `data` into out[0 ..
// blocks * kLanes). Four blocks at a time keep four independent sums in
// flight.
__attribute__((target_clones("avx2", "default"))) void scan_blocks(const float* data, size_t blocks,
                                                                   size_t dim, const float* q,
                                                                   float* out) {
  size_t stride = dim * kLanes;
  size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const float* p = data + b * stride;
    Lanes s0{}, s1{}, s2{}, s3{};
    for (size_t e = 0; e < dim; ++e) {
      float qe = q[e];
      const float* pe = p + e * kLanes;
      s0 = s0 + qe * TAVO_LOAD(pe);
      s1 = s1 + qe * TAVO_LOAD(pe + stride);
      s2 = s2 + qe * TAVO_LOAD(pe + 2 * stride);
      s3 = s3 + qe * TAVO_LOAD(pe + 3 * stride);
    }
    TAVO_STORE(out + b * kLanes, s0);
    TAVO_STORE(out + (b + 1) * kLanes, s1);
    TAVO_STORE(out + (b + 2) * kLanes, s2);
    TAVO_STORE(out + (b + 3) * kLanes, s3);
  }
  for (; b < blocks; ++b) {
    const float* p = data + b * stride;
    Lanes s{};
    for (size_t e = 0; e < dim; ++e) s = s + q[e] * TAVO_LOAD(p + e * kLanes);
    TAVO_STORE(out + b * kLanes, s);
  }
}

#undef TAVO_LOAD
#undef TAVO_STORE

}  // namespace

std::vector<float> score_all(const VectorIndex& index, std::span<const float> unit_query) {
  TAVO_ASSERT(unit_query.size() == index.dim(), "score_all: query has the index dim");
  std::vector<float> scores(index.block_count() * kLanes);
  if (!scores.empty()) {
    scan_blocks(index.block(0), index.block_count(), index.dim(), unit_query.data(), scores.data());
  }
  scores.resize(index.size());
  return scores;
}

Result<RankedList> search_vector_among(const VectorIndex& index, std::span<const float> query,
                                       size_t k, std::span<const StableId> among) {
  if (index.dim() == 0 && index.empty()) return RankedList{};
  if (query.size() != index.dim())
    return std::unexpected(Error::vector_dim_mismatch(index.dim(), query.size()));
  if (k == 0 || index.empty() || among.empty()) return RankedList{};
  std::vector<float> unit(query.begin(), query.end());
  normalize(unit);
  // The entries to score: both id lists ascend.
  const std::vector<StableId>& ids = index.ids();
  std::vector<size_t> at;
  auto it = ids.begin();
  for (const StableId& id : among) {
    it = std::lower_bound(it, ids.end(), id);
    if (it == ids.end()) break;
    if (*it == id) at.push_back(static_cast<size_t>(it - ids.begin()));
  }
  std::vector<StableId> kept;
  std::vector<float> scores;
  kept.reserve(at.size());
  scores.reserve(at.size());
  if (at.size() * 4 >= ids.size()) {
    std::vector<float> all = score_all(index, unit);
    for (size_t i : at) {
      kept.push_back(ids[i]);
      scores.push_back(all[i]);
    }
  } else {
    // One vector at a time, each summed in element order like the block scan.
    for (size_t i : at) {
      kept.push_back(ids[i]);
      scores.push_back(index.dot(i, unit));
    }
  }
  return top_k(kept, scores, k);
}

Result<RankedList> search_vector(const VectorIndex& index, std::span<const float> query, size_t k) {
  if (index.dim() == 0 && index.empty()) return RankedList{};
  if (query.size() != index.dim())
    return std::unexpected(Error::vector_dim_mismatch(index.dim(), query.size()));
  if (k == 0 || index.empty()) return RankedList{};
  std::vector<float> unit(query.begin(), query.end());
  normalize(unit);
  std::vector<float> scores = score_all(index, unit);
  return top_k(index.ids(), scores, k);
}

}  // namespace tavo
