#include "tavo/retrieve/vector_search.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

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

// Eight 8-bit codes, readable at any address.
typedef int8_t UnalignedCodes __attribute__((vector_size(kLanes), aligned(1), may_alias));

// Bounds on the exact scores of `blocks` consecutive blocks from their codes:
// lo[i] <= VectorIndex::dot(i, q) <= hi[i] for every entry whose code is
// usable (unusable ones get -inf and +inf). `q_length` is at least ||q|| (1 +
// 2^-11) and `tiny` at least dim * 2^-148: with those margins the bound the
// index promises survives the float rounding of the sums below. Four blocks
// at a time, like the full scan; the sums may be formed in any order.
struct CodeScan {
  const int8_t* codes;
  const float* scales;
  const float* errors;
  size_t blocks;
  size_t dim;
  size_t stride;        // bytes from one block's codes to the next's
  size_t scale_stride;  // floats from one block's scales (and bounds) to the next's
  const float* q;
  float q_length;
  float tiny;
  float* lo;
  float* hi;

  void bounds(size_t b, const Lanes& sum) const {
    Lanes a = sum * TAVO_LOAD(scales + b * scale_stride);
    Lanes magnitude = a < 0 ? -a : a;
    Lanes margin = q_length * TAVO_LOAD(errors + b * scale_stride) + magnitude * 0x1p-18f + tiny;
    TAVO_STORE(lo + b * kLanes, a - margin);
    TAVO_STORE(hi + b * kLanes, a + margin);
  }
};

#define TAVO_CODES(p) __builtin_convertvector(*reinterpret_cast<const UnalignedCodes*>(p), Lanes)

void scan_codes_portable(const CodeScan& s) {
  size_t stride = s.stride;
  for (size_t b = 0; b < s.blocks; ++b) {
    const int8_t* p = s.codes + b * stride;
    Lanes sum{};
    for (size_t e = 0; e < s.dim; ++e) sum = sum + s.q[e] * TAVO_CODES(p + e * kLanes);
    s.bounds(b, sum);
  }
}

#undef TAVO_CODES

// Eight codes widened to floats: one sign extension and one conversion. The
// sums may use fused multiply-adds: the bound holds for them too.
__attribute__((target("avx2,fma"))) inline __m256 codes_avx2(const int8_t* p) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

__attribute__((target("avx2,fma"))) inline void bounds_avx2(const CodeScan& s, size_t b,
                                                            __m256 sum) {
  Lanes lanes;
  _mm256_storeu_ps(reinterpret_cast<float*>(&lanes), sum);
  s.bounds(b, lanes);
}

__attribute__((target("avx2,fma"))) void scan_codes_avx2(const CodeScan& s) {
  size_t stride = s.stride;
  size_t b = 0;
  for (; b + 4 <= s.blocks; b += 4) {
    const int8_t* p = s.codes + b * stride;
    // The next four blocks follow these; one line of them is asked for ahead
    // per element, so that they are on their way from memory by the time
    // they are needed (the hardware alone keeps too few lines in flight).
    const int8_t* ahead = b + 8 <= s.blocks ? p + 4 * stride : p;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t e = 0; e < s.dim; ++e) {
      _mm_prefetch(reinterpret_cast<const char*>(ahead + e * 4 * kLanes), _MM_HINT_T0);
      __m256 qe = _mm256_broadcast_ss(s.q + e);
      const int8_t* pe = p + e * kLanes;
      s0 = _mm256_fmadd_ps(qe, codes_avx2(pe), s0);
      s1 = _mm256_fmadd_ps(qe, codes_avx2(pe + stride), s1);
      s2 = _mm256_fmadd_ps(qe, codes_avx2(pe + 2 * stride), s2);
      s3 = _mm256_fmadd_ps(qe, codes_avx2(pe + 3 * stride), s3);
    }
    bounds_avx2(s, b, s0);
    bounds_avx2(s, b + 1, s1);
    bounds_avx2(s, b + 2, s2);
    bounds_avx2(s, b + 3, s3);
  }
  for (; b < s.blocks; ++b) {
    const int8_t* p = s.codes + b * stride;
    __m256 sum = _mm256_setzero_ps();
    for (size_t e = 0; e < s.dim; ++e) {
      sum = _mm256_fmadd_ps(_mm256_broadcast_ss(s.q + e), codes_avx2(p + e * kLanes), sum);
    }
    bounds_avx2(s, b, sum);
  }
}

void scan_codes(const CodeScan& s) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  }();
  if (avx2) {
    scan_codes_avx2(s);
  } else {
    scan_codes_portable(s);
  }
}

#undef TAVO_LOAD
#undef TAVO_STORE

// The query of a code scan and its margins (see CodeScan); nullopt for a
// query the bounds cannot hold for (non-finite, or far from unit length).
struct CodeQuery {
  std::span<const float> unit;
  float q_length;
  float tiny;
};

std::optional<CodeQuery> code_query(const VectorIndex& index, std::span<const float> unit_query) {
  double length2 = 0;
  for (float x : unit_query) {
    if (!std::isfinite(x)) return std::nullopt;
    length2 += static_cast<double>(x) * x;
  }
  double length = std::sqrt(length2);
  if (!(length >= 0.5 && length <= 2.0)) return std::nullopt;
  return CodeQuery{unit_query, static_cast<float>(length * (1 + 0x1p-10)),
                   static_cast<float>(index.dim() + 1) * 0x1p-100f};
}

// Bounds on the scores of the entries of blocks [first, first + n) into lo
// and hi; the blocks' codes lie one after another (see VectorIndex::code_run).
void scan_code_run(const VectorIndex& index, const CodeQuery& q, size_t first, size_t n, float* lo,
                   float* hi) {
  scan_codes({index.code_block(first), index.code_scales(first), index.code_errors(first), n,
              index.dim(), index.code_stride(), index.scale_stride(), q.unit.data(), q.q_length,
              q.tiny, lo, hi});
}

// Bounds on every entry's exact score from the codes (see CodeScan).
struct CodeBounds {
  BulkVector<float> lo;
  BulkVector<float> hi;
};

std::optional<CodeBounds> code_bounds(const VectorIndex& index, std::span<const float> unit_query) {
  std::optional<CodeQuery> q = code_query(index, unit_query);
  if (!q) return std::nullopt;
  size_t blocks = index.block_count();
  CodeBounds b{BulkVector<float>(blocks * kLanes), BulkVector<float>(blocks * kLanes)};
  for (size_t first = 0, n = 0; first < blocks; first += n) {
    n = index.code_run(first);
    scan_code_run(index, *q, first, n, b.lo.data() + first * kLanes, b.hi.data() + first * kLanes);
  }
  return b;
}

// Entries in falling order of their upper bounds (a NaN bound rules nothing
// out: it counts as +inf), sorted a tier at a time so that a search that stops
// early sorts few of them. Each tier holds about `tier` entries below the
// last one, four times as many as the tier before, cut at a bound read off a
// sample of the bounds.
class BoundOrder {
 public:
  BoundOrder(const BulkVector<float>& hi, size_t size, size_t tier)
      : hi_(hi.data()), size_(size), left_(size), tier_(tier) {}

  bool empty() {
    fill();
    return at_ == tier_entries_.size();
  }
  // At least the bound of every entry left; that of the next one.
  float next_bound() {
    fill();
    return at_ < tier_entries_.size() ? tier_entries_[at_].first
                                      : -std::numeric_limits<float>::infinity();
  }
  size_t pop() {
    fill();
    return tier_entries_[at_++].second;
  }

 private:
  float bound(size_t i) const {
    float h = hi_[i];
    return std::isnan(h) ? std::numeric_limits<float>::infinity() : h;
  }
  bool left(float b) const { return !started_ || b < floor_; }

  void fill() {
    if (at_ < tier_entries_.size() || left_ == 0) return;
    const size_t stride = std::max<size_t>(1, size_ / 2048);
    std::vector<float> sample;
    for (size_t i = 0; i < size_; i += stride) {
      if (float b = bound(i); left(b)) sample.push_back(b);
    }
    float cut = -std::numeric_limits<float>::infinity();
    if (size_t rank = tier_ / stride; rank < sample.size()) {
      std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(rank), sample.end(),
                       std::greater<>());
      cut = sample[rank];
    }
    tier_entries_.clear();
    at_ = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (float b = bound(i); left(b) && b >= cut) tier_entries_.emplace_back(b, i);
    }
    std::sort(tier_entries_.begin(), tier_entries_.end(), std::greater<>());
    started_ = true;
    floor_ = cut;
    left_ -= tier_entries_.size();
    tier_ *= 4;
  }

  const float* hi_;
  size_t size_;
  size_t left_;
  size_t tier_;
  std::vector<std::pair<float, size_t>> tier_entries_;
  size_t at_ = 0;
  // Once started, the entries bounded at floor_ or above are in tiers.
  bool started_ = false;
  float floor_ = 0;
};

// The answer of a search of `index` that needs no scoring: an empty list
// for an index that never met an embedding, k = 0 or no entries, "vector dim
// mismatch" for a query of another length. nullopt otherwise, with `unit`
// set to the normalised query.
std::optional<Result<RankedList>> settled_before_search(const VectorIndex& index,
                                                        std::span<const float> query, size_t k,
                                                        std::vector<float>& unit) {
  if (index.dim() == 0 && index.empty()) return RankedList{};
  if (query.size() != index.dim()) {
    return std::unexpected(Error::vector_dim_mismatch(index.dim(), query.size()));
  }
  if (k == 0 || index.empty()) return RankedList{};
  unit.assign(query.begin(), query.end());
  normalize(unit);
  return std::nullopt;
}

}  // namespace

std::optional<RankedList> search_vector_codes(const VectorIndex& index,
                                              std::span<const float> unit_query, size_t k,
                                              const std::vector<size_t>* among, size_t max_blocks) {
  TAVO_ASSERT(unit_query.size() == index.dim(), "search_vector_codes: query has the index dim");
  size_t count = among != nullptr ? among->size() : index.size();
  if (k == 0 || k >= count || index.dim() == 0) return std::nullopt;
  TAVO_ASSERT(among == nullptr || std::is_sorted(among->begin(), among->end()),
              "search_vector_codes: entries ascend");
  std::optional<CodeQuery> q = code_query(index, unit_query);
  if (!q) return std::nullopt;

  // The k-th best lower bound: at least k entries score that much or more,
  // so every entry of the top k has an upper bound that reaches it. The
  // bounds are taken a stretch of blocks at a time (not kept for every entry,
  // which would take fresh memory for each search); an entry whose upper
  // bound is below the k-th best lower bound so far is below the last one.
  std::vector<float> best;
  best.reserve(k);
  std::vector<std::pair<size_t, float>> reaching;  // entry, upper bound
  constexpr size_t kStretch = 2048;                // blocks
  std::vector<float> lo(kStretch * kLanes), hi(kStretch * kLanes);
  size_t next_among = 0;
  for (size_t first = 0, n = 0; first < index.block_count(); first += n) {
    n = std::min(index.code_run(first), kStretch);
    scan_code_run(index, *q, first, n, lo.data(), hi.data());
    // The stretch's entries (of `among`, when given), once for the lower
    // bounds and once for the upper ones against the cut they leave.
    const size_t from = first * kLanes;
    const size_t end = std::min(index.size(), (first + n) * kLanes);
    size_t among_end = next_among;
    while (among != nullptr && among_end < among->size() && (*among)[among_end] < end) ++among_end;
    auto each = [&](auto visit) {
      if (among == nullptr) {
        for (size_t i = from; i < end; ++i) visit(i);
      } else {
        for (size_t j = next_among; j < among_end; ++j) visit((*among)[j]);
      }
    };
    each([&](size_t i) {
      float l = lo[i - from];
      if (best.size() < k) {
        best.push_back(l);
        std::push_heap(best.begin(), best.end(), std::greater<>());
      } else if (l > best.front()) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.back() = l;
        std::push_heap(best.begin(), best.end(), std::greater<>());
      }
    });
    const float so_far = best.size() < k ? -std::numeric_limits<float>::infinity() : best.front();
    each([&](size_t i) {
      if (!(hi[i - from] < so_far)) reaching.emplace_back(i, hi[i - from]);
    });
    next_among = among_end;
  }
  float cut = best.front();
  if (!std::isfinite(cut)) return std::nullopt;  // fewer than k usable codes

  // Every entry that may reach the cut, scored exactly: one block at a time,
  // as the full scan scores it.
  std::vector<size_t> picked;
  size_t picked_blocks = 0;
  for (const auto& [i, h] : reaching) {
    if (h < cut) continue;
    if (picked.empty() || picked.back() / kLanes != i / kLanes) {
      if (++picked_blocks > max_blocks) return std::nullopt;
    }
    picked.push_back(i);
  }
  std::vector<StableId> ids;
  std::vector<float> scores;
  ids.reserve(picked.size());
  scores.reserve(picked.size());
  float block_scores[kLanes];
  size_t scored = SIZE_MAX;
  std::vector<float> scratch;
  for (size_t n = 0; n < picked.size(); ++n) {
    size_t i = picked[n];
    if (i / kLanes != scored) {
      scored = i / kLanes;
      // The next block to score is asked for while this one is scored.
      for (size_t m = n + 1; m < picked.size(); ++m) {
        if (picked[m] / kLanes == scored) continue;
        index.prefetch_block(picked[m] / kLanes);
        break;
      }
      scan_blocks(index.block(scored, scratch), 1, index.dim(), unit_query.data(), block_scores);
    }
    ids.push_back(index.ids()[i]);
    scores.push_back(block_scores[i % kLanes]);
  }
  return top_k(ids, scores, k);
}

Result<std::optional<RankedList>> search_vector_checked(const VectorIndex& index,
                                                        std::span<const float> query, size_t k,
                                                        size_t batch, const AcceptEntries& accept) {
  TAVO_ASSERT(batch > 0, "search_vector_checked: batches hold entries");
  std::vector<float> unit;
  if (std::optional<Result<RankedList>> settled = settled_before_search(index, query, k, unit)) {
    return std::move(*settled);
  }
  std::optional<CodeBounds> bounds = code_bounds(index, unit);
  if (!bounds) return std::nullopt;

  BoundOrder order(bounds->hi, index.size(), std::max<size_t>(4 * k, 1024));
  std::vector<StableId> ids;
  std::vector<float> scores;
  // The k best scores kept so far, the worst on top. A NaN score ranks last,
  // so it never sets the bar.
  std::priority_queue<float, std::vector<float>, std::greater<>> best;
  std::vector<size_t> positions;
  std::vector<char> keep;
  while (!order.empty()) {
    // Every entry left scores at most the first one's bound: one below the
    // k-th best score cannot enter (an equal one could, by its id).
    if (best.size() == k && best.top() > order.next_bound()) break;
    positions.clear();
    while (!order.empty() && positions.size() < batch) positions.push_back(order.pop());
    keep.assign(positions.size(), 0);
    if (!TAVO_TRY(accept(positions, keep))) return std::nullopt;
    for (size_t j = 0; j < positions.size(); ++j) {
      if (!keep[j]) continue;
      // Summed in element order, like the block scan.
      float score = index.dot(positions[j], unit);
      ids.push_back(index.ids()[positions[j]]);
      scores.push_back(score);
      if (std::isnan(score)) continue;
      best.push(score);
      if (best.size() > k) best.pop();
    }
  }
  return top_k(ids, scores, k);
}

std::vector<float> score_all(const VectorIndex& index, std::span<const float> unit_query) {
  TAVO_ASSERT(unit_query.size() == index.dim(), "score_all: query has the index dim");
  std::vector<float> scores(index.block_count() * kLanes);
  std::vector<float> scratch;
  for (size_t first = 0, n = 0; first < index.block_count(); first += n) {
    n = index.vector_run(first);
    scan_blocks(index.block(first, scratch), n, index.dim(), unit_query.data(),
                scores.data() + first * kLanes);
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
  // Scanning the codes reads a quarter of what the vectors take; the k best
  // alone take k blocks to score, and the full scan is cheaper past a quarter.
  if (k < at.size() / 4 && at.size() * 32 >= ids.size()) {
    if (auto hits = search_vector_codes(index, unit, k, &at, at.size() / 4)) {
      return std::move(*hits);
    }
  }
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
  std::vector<float> unit;
  if (std::optional<Result<RankedList>> settled = settled_before_search(index, query, k, unit)) {
    return std::move(*settled);
  }
  // The codes settle most entries; with too many left (a quarter of the
  // blocks to score exactly), the full scan is cheaper. The k best leave
  // about three times k entries to score, each in a block of its own where
  // the blocks are many: with fewer blocks the codes are not tried.
  if (size_t max_blocks = index.block_count() / 4; 3 * k < max_blocks) {
    if (auto hits = search_vector_codes(index, unit, k, nullptr, max_blocks)) {
      return std::move(*hits);
    }
  }
  std::vector<float> scores = score_all(index, unit);
  return top_k(index.ids(), scores, k);
}

}  // namespace tavo
