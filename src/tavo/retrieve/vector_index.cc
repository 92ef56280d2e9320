#include "tavo/retrieve/vector_index.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tavo/retrieve/vector_math.h"

namespace tavo {

std::vector<float> VectorIndex::vector(size_t i) const {
  std::vector<float> out(dim_);
  if (sourced_) {
    load_vector(i, out.data(), 1);
    return out;
  }
  const float* from = slot(i);
  for (size_t e = 0; e < dim_; ++e) out[e] = from[e * kLanes];
  return out;
}

float VectorIndex::dot(size_t i, std::span<const float> q) const {
  float sum = 0.0f;
  if (sourced_) {
    // Each element as load_vector gives it, without a copy: filtered searches
    // score one entry at a time.
    const Source& s = sources_[i];
    for (size_t e = 0; e < dim_; ++e) {
      float x;
      std::memcpy(&x, s.at + e * sizeof(float), sizeof(float));
      if (s.length != 0.0f) x /= s.length;
      sum = sum + q[e] * x;
    }
    return sum;
  }
  const float* from = slot(i);
  for (size_t e = 0; e < dim_; ++e) sum = sum + q[e] * from[e * kLanes];
  return sum;
}

namespace {

// Eight vectors of `dim` f32 elements at `from`, each divided by its
// `lengths` entry (none where that is 0), written element-interleaved to
// `out`: eight elements of the eight vectors at a time, turned around in
// registers. Each division is the one a scalar loop makes.
__attribute__((target("avx2"))) void load_lanes_avx2(const uint8_t* const* from,
                                                     const float* lengths, size_t dim, float* out) {
  constexpr size_t kLanes = VectorIndex::kLanes;
  size_t e = 0;
  for (; e + 8 <= dim; e += 8) {
    __m256 r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      r[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(from[l]) + e);
      if (lengths[l] != 0.0f) r[l] = _mm256_div_ps(r[l], _mm256_set1_ps(lengths[l]));
    }
    __m256 t[kLanes], u[kLanes];
    for (size_t l = 0; l < kLanes; l += 2) {
      t[l] = _mm256_unpacklo_ps(r[l], r[l + 1]);
      t[l + 1] = _mm256_unpackhi_ps(r[l], r[l + 1]);
    }
    for (size_t l = 0; l < kLanes; l += 4) {
      u[l] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[l + 1] = _mm256_shuffle_ps(t[l], t[l + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[l + 2] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[l + 3] = _mm256_shuffle_ps(t[l + 1], t[l + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (size_t j = 0; j < 4; ++j) {
      _mm256_storeu_ps(out + (e + j) * kLanes, _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
      _mm256_storeu_ps(out + (e + j + 4) * kLanes, _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
    }
  }
  for (; e < dim; ++e) {
    for (size_t l = 0; l < kLanes; ++l) {
      float x;
      std::memcpy(&x, from[l] + e * sizeof(float), sizeof(float));
      out[e * kLanes + l] = lengths[l] == 0.0f ? x : x / lengths[l];
    }
  }
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

}  // namespace

void VectorIndex::prefetch_block(size_t b) const {
  const size_t vector_bytes = size_t{dim_} * sizeof(float);
  if (!sourced_) {
    const auto* at = reinterpret_cast<const char*>(block(b));
    for (size_t i = 0; i < kLanes * vector_bytes; i += 64) __builtin_prefetch(at + i);
    return;
  }
  for (size_t i = b * kLanes; i < std::min(size(), (b + 1) * kLanes); ++i) {
    const uint8_t* at = sources_[i].at;
    for (size_t j = 0; j < vector_bytes; j += 64) __builtin_prefetch(at + j);
  }
}

const float* VectorIndex::block(size_t b, std::vector<float>& scratch) const {
  if (!sourced_) return block(b);
  scratch.resize(block_floats());
  const size_t first = b * kLanes;
  if (first + kLanes <= size() && has_avx2()) {
    const uint8_t* from[kLanes];
    float lengths[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      from[l] = sources_[first + l].at;
      lengths[l] = sources_[first + l].length;
    }
    load_lanes_avx2(from, lengths, dim_, scratch.data());
    return scratch.data();
  }
  std::fill(scratch.begin(), scratch.end(), 0.0f);
  for (size_t i = first; i < std::min(size(), first + kLanes); ++i) {
    load_vector(i, scratch.data() + i % kLanes, kLanes);
  }
  return scratch.data();
}

void VectorIndex::load_vector(size_t i, float* out, size_t stride) const {
  static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
  const Source& s = sources_[i];
  const uint8_t* from = s.at;
  // The division normalize() makes, element by element, so that the floats
  // are those a build keeps.
  for (size_t e = 0; e < dim_; ++e) {
    float x;
    std::memcpy(&x, from + e * sizeof(float), sizeof(float));
    out[e * stride] = x;
  }
  if (s.length == 0.0f) return;
  for (size_t e = 0; e < dim_; ++e) out[e * stride] /= s.length;
}

void VectorIndex::to_lanes() {
  if (!sourced_) return;
  lanes_.resize(block_count() * block_floats(), 0.0f);
  for (size_t i = 0; i < size(); ++i) load_vector(i, lanes_.data() + slot_offset(i), kLanes);
  sources_ = {};
  sourced_ = false;
}

size_t VectorIndex::vector_run(size_t first) const {
  if (sourced_) return 1;
  if (kept_vectors_ == nullptr) return std::max<size_t>(1, block_count() - first);
  size_t n = kept_vectors_->run(first);
  kept_vectors_->check(first, n);
  return n;
}

size_t VectorIndex::code_run(size_t first) const {
  if (kept_codes_ == nullptr) return std::max<size_t>(1, block_count() - first);
  size_t n = kept_codes_->run(first);
  kept_codes_->check(first, n);
  return n;
}

size_t VectorIndex::memory_bytes() const {
  return ids_.capacity() * sizeof(StableId) + lanes_.capacity() * sizeof(float) +
         codes_.capacity() + (scales_.capacity() + errors_.capacity()) * sizeof(float) +
         versions_.capacity() + sources_.capacity() * sizeof(Source);
}

const uint8_t* VectorIndex::version_bytes(size_t i) const {
  if (kept_versions_ != nullptr) {
    kept_versions_->check(i / kLanes);
    return kept_versions_->block(i / kLanes) + (i % kLanes) * kVersionBytes;
  }
  return has_versions() ? versions_.data() + i * kVersionBytes : nullptr;
}

std::optional<Cid> VectorIndex::version(size_t i) const {
  const uint8_t* at = version_bytes(i);
  if (at == nullptr) return std::nullopt;
  Result<Cid> cid = Cid::from_bytes(ByteView(at, kVersionBytes));
  return cid ? std::optional<Cid>(*cid) : std::nullopt;
}

void VectorIndex::drop_versions() {
  versions_lost_ = true;
  versions_ = {};
}

namespace {

constexpr size_t kLanes = VectorIndex::kLanes;

// Coding the kLanes vectors of one block (`dim` elements of each,
// interleaved) into `codes` (same layout), `scales` and `errors`; see
// VectorIndex. A lane is coded in two passes: first whether its elements are
// finite, their largest magnitude and the length of the vector; then each
// element as round(x * inverse) in [-127, 127] with the scale that maps the
// largest magnitude to 127, the length of the residual x - scale * code and
// the length of scale * code. Every sum is kept in doubles from the stored
// floats and the codes as written; the two paths below do the same operations
// in the same order, so they give the same codes.
struct LaneStats {
  bool finite = true;
  float biggest = 0;
  double length2 = 0;
};

struct LaneScale {
  bool usable = false;
  float scale = 0;
  float inverse = 0;
};

LaneScale lane_scale(const LaneStats& s, size_t dim) {
  double length = std::sqrt(s.length2);
  LaneScale out;
  out.usable = s.finite && length >= 0.5 && length <= 2.0 && static_cast<double>(dim) <= 0x1p17;
  if (out.usable) {
    out.scale = s.biggest / 127.0f;
    out.inverse = 127.0f / s.biggest;
  }
  return out;
}

// Writes the scale and the error bound of a coded lane (or marks it
// unusable, with zero codes).
void finish_lane(const LaneStats& stats, const LaneScale& ls, double residual2, double coded2,
                 size_t dim, size_t lane, int8_t* codes, float* scales, float* errors) {
  if (!ls.usable) {
    scales[lane] = 0.0f;
    errors[lane] = std::numeric_limits<float>::infinity();
    for (size_t e = 0; e < dim; ++e) codes[e * kLanes + lane] = 0;
    return;
  }
  // |q . r| <= ||q|| ||r|| for the residual r. A dot product of dim terms
  // summed in floats, in any order, is within gamma times the dot product of
  // the absolute values of the exact sum, and that is at most ||q|| times the
  // length of what it multiplies: once for the approximate sum over the
  // codes, once for the exact score. The doubles' own rounding is far below
  // the margin.
  const double n_unit = static_cast<double>(dim) * 0x1p-24;
  const double gamma = n_unit / (1 - n_unit);
  double bound = std::sqrt(residual2) + gamma * (std::sqrt(stats.length2) + std::sqrt(coded2));
  scales[lane] = ls.scale;
  errors[lane] = static_cast<float>(bound * (1 + 0x1p-16));
}

float clamp_code(float r) {
  return std::min(127.0f, std::max(-127.0f, r));
}

void encode_lanes_portable(const float* block, size_t dim, int8_t* codes, float* scales,
                           float* errors) {
  for (size_t l = 0; l < kLanes; ++l) {
    LaneStats stats;
    for (size_t e = 0; e < dim; ++e) {
      float x = block[e * kLanes + l];
      stats.finite = stats.finite && x - x == 0;
      stats.biggest = std::max(stats.biggest, std::fabs(x));
      stats.length2 += static_cast<double>(x) * x;
    }
    LaneScale ls = lane_scale(stats, dim);
    double residual2 = 0;
    double coded2 = 0;
    if (ls.usable) {
      for (size_t e = 0; e < dim; ++e) {
        float x = block[e * kLanes + l];
        float code = clamp_code(std::nearbyint(x * ls.inverse));
        codes[e * kLanes + l] = static_cast<int8_t>(code);
        double coded = static_cast<double>(ls.scale) * code;
        double residual = static_cast<double>(x) - coded;
        residual2 += residual * residual;
        coded2 += coded * coded;
      }
    }
    finish_lane(stats, ls, residual2, coded2, dim, l, codes, scales, errors);
  }
}

// The same with the eight lanes side by side.
__attribute__((target("avx2"))) void encode_lanes_avx2(const float* block, size_t dim,
                                                       int8_t* codes, float* scales,
                                                       float* errors) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 biggest = _mm256_setzero_ps();
  __m256 bad = _mm256_setzero_ps();
  __m256d length2_lo = _mm256_setzero_pd(), length2_hi = _mm256_setzero_pd();
  for (size_t e = 0; e < dim; ++e) {
    __m256 x = _mm256_loadu_ps(block + e * kLanes);
    bad = _mm256_or_ps(bad, _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_NEQ_UQ));
    biggest = _mm256_max_ps(biggest, _mm256_andnot_ps(sign, x));
    __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(x));
    __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
    length2_lo = _mm256_add_pd(length2_lo, _mm256_mul_pd(lo, lo));
    length2_hi = _mm256_add_pd(length2_hi, _mm256_mul_pd(hi, hi));
  }
  alignas(32) float biggest_at[kLanes], bad_at[kLanes];
  alignas(32) double length2_at[kLanes];
  _mm256_store_ps(biggest_at, biggest);
  _mm256_store_ps(bad_at, bad);
  _mm256_store_pd(length2_at, length2_lo);
  _mm256_store_pd(length2_at + 4, length2_hi);
  LaneStats stats[kLanes];
  LaneScale ls[kLanes];
  alignas(32) float scale_at[kLanes], inverse_at[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    stats[l].finite = std::bit_cast<uint32_t>(bad_at[l]) == 0;
    stats[l].biggest = biggest_at[l];
    stats[l].length2 = length2_at[l];
    ls[l] = lane_scale(stats[l], dim);
    scale_at[l] = ls[l].scale;
    inverse_at[l] = ls[l].inverse;  // 0 for unusable lanes: codes 0
  }
  const __m256 inverse = _mm256_load_ps(inverse_at);
  const __m256d scale_lo = _mm256_cvtps_pd(_mm_load_ps(scale_at));
  const __m256d scale_hi = _mm256_cvtps_pd(_mm_load_ps(scale_at + 4));
  const __m256 top = _mm256_set1_ps(127.0f);
  const __m256 bottom = _mm256_set1_ps(-127.0f);
  __m256d residual2_lo = _mm256_setzero_pd(), residual2_hi = _mm256_setzero_pd();
  __m256d coded2_lo = _mm256_setzero_pd(), coded2_hi = _mm256_setzero_pd();
  for (size_t e = 0; e < dim; ++e) {
    // Unusable lanes may hold anything: they take part as zeros.
    __m256 x = _mm256_andnot_ps(bad, _mm256_loadu_ps(block + e * kLanes));
    __m256 r =
        _mm256_round_ps(_mm256_mul_ps(x, inverse), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    r = _mm256_max_ps(bottom, _mm256_min_ps(top, r));
    __m256i code = _mm256_cvtps_epi32(r);
    __m128i code_lo = _mm256_castsi256_si128(code);
    __m128i code_hi = _mm256_extracti128_si256(code, 1);
    __m128i packed = _mm_packs_epi32(code_lo, code_hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + e * kLanes),
                     _mm_packs_epi16(packed, packed));
    __m256d coded_lo = _mm256_mul_pd(scale_lo, _mm256_cvtepi32_pd(code_lo));
    __m256d coded_hi = _mm256_mul_pd(scale_hi, _mm256_cvtepi32_pd(code_hi));
    __m256d res_lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), coded_lo);
    __m256d res_hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), coded_hi);
    residual2_lo = _mm256_add_pd(residual2_lo, _mm256_mul_pd(res_lo, res_lo));
    residual2_hi = _mm256_add_pd(residual2_hi, _mm256_mul_pd(res_hi, res_hi));
    coded2_lo = _mm256_add_pd(coded2_lo, _mm256_mul_pd(coded_lo, coded_lo));
    coded2_hi = _mm256_add_pd(coded2_hi, _mm256_mul_pd(coded_hi, coded_hi));
  }
  alignas(32) double residual2_at[kLanes], coded2_at[kLanes];
  _mm256_store_pd(residual2_at, residual2_lo);
  _mm256_store_pd(residual2_at + 4, residual2_hi);
  _mm256_store_pd(coded2_at, coded2_lo);
  _mm256_store_pd(coded2_at + 4, coded2_hi);
  for (size_t l = 0; l < kLanes; ++l) {
    finish_lane(stats[l], ls[l], residual2_at[l], coded2_at[l], dim, l, codes, scales, errors);
  }
}

void encode_lanes(const float* block, size_t dim, int8_t* codes, float* scales, float* errors) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    encode_lanes_avx2(block, dim, codes, scales, errors);
  } else {
    encode_lanes_portable(block, dim, codes, scales, errors);
  }
}

template <class T>
void put_raw(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(T));
}

// Reads `n` bytes at `pos` into `to`; false when they are not there.
bool get_raw(ByteView in, size_t& pos, void* to, size_t n) {
  if (n > in.size() - pos) return false;
  std::memcpy(to, in.data() + pos, n);
  pos += n;
  return true;
}

}  // namespace

// Where an f32 embedding's elements can be read from as long as the index
// lives: in `bucket` (the block it was decoded from), or else in a copy of
// its own. nullopt for other element types, whose floats are converted.
std::optional<VectorIndex::Source> VectorIndexBuilder::source_of(const Embedding& embedding,
                                                                 const SharedBytes& bucket) {
  if (embedding.dtype != DType::kF32) return std::nullopt;
  const Bytes& vector = embedding.vector;
  if (bucket != nullptr && !vector.empty()) {
    // The elements are the bucket's bytes as they are; identical bytes
    // found anywhere in it give the same floats.
    const void* at = memmem(bucket->data(), bucket->size(), vector.data(), vector.size());
    if (at != nullptr) return VectorIndex::Source{bucket, static_cast<const uint8_t*>(at)};
  }
  auto copy = std::make_shared<const Bytes>(vector);
  return VectorIndex::Source{copy, copy->data()};
}

void VectorIndex::append_code_blocks(Bytes& out) const {
  TAVO_ASSERT(!read_back(), "vector index: the codes of an index read back are not in memory");
  out.reserve(out.size() + block_count() * code_block_bytes());
  for (size_t b = 0; b < block_count(); ++b) {
    const auto* codes = reinterpret_cast<const uint8_t*>(code_block(b));
    out.insert(out.end(), codes, codes + block_floats());
    const auto* scales = reinterpret_cast<const uint8_t*>(code_scales(b));
    out.insert(out.end(), scales, scales + kLanes * sizeof(float));
    const auto* errors = reinterpret_cast<const uint8_t*>(code_errors(b));
    out.insert(out.end(), errors, errors + kLanes * sizeof(float));
  }
}

void VectorIndex::append_version_blocks(Bytes& out) const {
  TAVO_ASSERT(!read_back() && has_versions(), "vector index: versions in memory");
  out.insert(out.end(), versions_.begin(), versions_.end());
  out.resize(out.size() + (block_count() * kLanes - size()) * kVersionBytes, 0);
}

void VectorIndex::append_bytes(Bytes& out) const {
  put_raw(out, static_cast<uint64_t>(model_.size()));
  out.insert(out.end(), model_.begin(), model_.end());
  put_raw(out, dim_);
  put_raw(out, static_cast<uint8_t>(dim_source_.has_value()));
  put_raw(out, dim_source_ ? dim_source_->bytes() : Id16{});
  put_raw(out, static_cast<uint64_t>(ids_.size()));
}

std::optional<VectorIndex> VectorIndexBuilder::from_kept(
    ByteView in, uint64_t id_size, const std::function<bool(std::span<uint8_t>)>& fill_ids,
    Kept kept) {
  size_t pos = 0;
  uint64_t model_size = 0;
  if (!get_raw(in, pos, &model_size, 8) || model_size > in.size() - pos) return std::nullopt;
  VectorIndex x(std::string(reinterpret_cast<const char*>(in.data() + pos), model_size));
  pos += model_size;
  uint8_t has_source = 0;
  Id16 source{};
  uint64_t count = 0;
  if (!get_raw(in, pos, &x.dim_, 4) || !get_raw(in, pos, &has_source, 1) ||
      !get_raw(in, pos, source.data(), 16) || !get_raw(in, pos, &count, 8) || has_source > 1 ||
      pos != in.size() || (count > 0 && has_source == 0) || id_size / sizeof(StableId) != count ||
      id_size % sizeof(StableId) != 0) {
    return std::nullopt;
  }
  if (has_source == 1) x.dim_source_ = StableId(source);
  x.ids_.resize(count);
  if (!fill_ids(std::span<uint8_t>(reinterpret_cast<uint8_t*>(x.ids_.data()),
                                   count * sizeof(StableId)))) {
    return std::nullopt;
  }
  if (!std::is_sorted(x.ids_.begin(), x.ids_.end()) ||
      std::adjacent_find(x.ids_.begin(), x.ids_.end()) != x.ids_.end()) {
    return std::nullopt;
  }
  const size_t blocks = x.block_count();
  // Without a dim the blocks hold nothing, and nothing is kept outside.
  if (x.dim_ != 0) {
    if (kept.vectors == nullptr || kept.codes == nullptr || kept.vectors->size() != blocks ||
        kept.vectors->block_bytes() != x.vector_block_bytes() || kept.codes->size() != blocks ||
        kept.codes->block_bytes() != x.code_block_bytes()) {
      return std::nullopt;
    }
    x.kept_vectors_ = std::move(kept.vectors);
    x.kept_codes_ = std::move(kept.codes);
  }
  if (x.read_back() && kept.versions != nullptr && kept.versions->size() == blocks &&
      kept.versions->block_bytes() == x.version_block_bytes()) {
    x.kept_versions_ = std::move(kept.versions);
  } else {
    x.drop_versions();
  }
  // The codes of entries without elements are coded as a build codes them.
  if (!x.read_back()) {
    x.size_codes();
    for (size_t b = 0; b < blocks; ++b) x.encode_block(b);
  }
  return x;
}

void VectorIndex::size_codes() {
  codes_.resize(block_count() * block_floats(), 0);
  scales_.resize(block_count() * kLanes, 0.0f);
  errors_.resize(block_count() * kLanes, 0.0f);
}

void VectorIndex::encode_block(size_t b) {
  std::vector<float> scratch;
  encode_lanes(block(b, scratch), dim_, codes_.data() + b * block_floats(),
               scales_.data() + b * kLanes, errors_.data() + b * kLanes);
}

void VectorIndex::push_entry(const StableId& id, const uint8_t* version) {
  TAVO_ASSERT(ids_.empty() || ids_.back() < id, "vector index: ids ascend");
  if (version == nullptr) {
    drop_versions();
  } else if (!versions_lost_) {
    versions_.insert(versions_.end(), version, version + kVersionBytes);
  }
  if (ids_.size() % kLanes == 0) {
    if (!sourced_) lanes_.resize(lanes_.size() + block_floats(), 0.0f);
    codes_.resize(codes_.size() + block_floats(), 0);
    scales_.resize(scales_.size() + kLanes, 0.0f);
    errors_.resize(errors_.size() + kLanes, 0.0f);
  }
  ids_.push_back(id);
}

float* VectorIndex::push_slot(const StableId& id, const uint8_t* version) {
  TAVO_ASSERT(!sourced_, "vector index: a sourced index has no slots");
  push_entry(id, version);
  return slot(ids_.size() - 1);
}

void VectorIndex::append_sourced(const StableId& id, const uint8_t* version, Source source) {
  push_entry(id, version);
  sources_.push_back(std::move(source));
  if (ids_.size() % kLanes == 0) encode_block(ids_.size() / kLanes - 1);
}

void VectorIndex::append(const StableId& id, const uint8_t* version, std::span<const float> vec) {
  TAVO_ASSERT(vec.size() == dim_, "vector index: appended vector has the index dim");
  float* to = push_slot(id, version);
  for (size_t e = 0; e < vec.size(); ++e) to[e * kLanes] = vec[e];
  // A block is coded once its last lane is written; finish() codes a last
  // partial one.
  if (ids_.size() % kLanes == 0) encode_block(ids_.size() / kLanes - 1);
}

void VectorIndex::append_from(const VectorIndex& other, size_t i) {
  TAVO_ASSERT(other.dim_ == dim_, "vector index: copied vector has the index dim");
  if (sourced_) {
    TAVO_ASSERT(other.sourced_, "vector index: a sourced entry comes from a sourced index");
    push_entry(other.ids_[i], other.version_bytes(i));
    sources_.push_back(other.sources_[i]);
    return;
  }
  float* to = push_slot(other.ids_[i], other.version_bytes(i));
  const float* from = other.slot(i);
  for (size_t e = 0; e < dim_; ++e) to[e * kLanes] = from[e * kLanes];
}

void VectorIndex::reserve_extra(size_t extra) {
  size_t entries = ids_.size() + extra;
  size_t blocks = (entries + kLanes - 1) / kLanes;
  if (ids_.capacity() < entries) ids_.reserve(entries + entries / 32);
  if (!versions_lost_ && versions_.capacity() < entries * kVersionBytes) {
    versions_.reserve((entries + entries / 32) * kVersionBytes);
  }
  if (sourced_ && sources_.capacity() < entries) sources_.reserve(entries + entries / 32);
  if (codes_.capacity() < blocks * block_floats()) {
    if (!sourced_) lanes_.reserve((blocks + blocks / 32) * block_floats());
    codes_.reserve((blocks + blocks / 32) * block_floats());
    scales_.reserve((blocks + blocks / 32) * kLanes);
    errors_.reserve((blocks + blocks / 32) * kLanes);
  }
}

void VectorIndex::reserve(size_t entries) {
  size_t blocks = (entries + kLanes - 1) / kLanes;
  ids_.reserve(entries);
  versions_.reserve(entries * kVersionBytes);
  if (sourced_) {
    sources_.reserve(entries);
  } else {
    lanes_.reserve(blocks * block_floats());
  }
  codes_.reserve(blocks * block_floats());
  scales_.reserve(blocks * kLanes);
  errors_.reserve(blocks * kLanes);
}

Result<bool> VectorIndexBuilder::add(const StableId& node, const Embedding& embedding,
                                     const std::optional<Cid>& version, const SharedBytes& bucket) {
  TAVO_TRY(check_embedding_size(embedding));
  if (!index_.dim_source_) {
    index_.dim_source_ = node;
    index_.dim_ = embedding.dim;
    const size_t vector_bytes = size_t{embedding.dim} * sizeof(float);
    index_.sourced_ = vector_bytes != 0 && expected_entries_ >= source_from_bytes_ / vector_bytes;
    index_.reserve(expected_entries_);
  }
  if (embedding.model != index_.model_ || embedding.dim != index_.dim_) return false;
  scratch_.resize(embedding.dim);
  embedding_to_f32(embedding, scratch_);
  Bytes version_bytes = version ? version->to_bytes() : Bytes();
  const uint8_t* version_at =
      version_bytes.size() == VectorIndex::kVersionBytes ? version_bytes.data() : nullptr;
  if (index_.sourced_) {
    std::optional<VectorIndex::Source> source = source_of(embedding, bucket);
    if (source) {
      source->length = normalizing_length(scratch_);
      index_.append_sourced(node, version_at, std::move(*source));
      return true;
    }
    index_.to_lanes();
  }
  normalize(scratch_);
  index_.append(node, version_at, scratch_);
  return true;
}

VectorIndex VectorIndexBuilder::finish() && {
  // Growth may leave up to half the array unused; a small slack is not worth
  // a copy of every vector.
  auto trim = [](auto& v) {
    if (v.capacity() - v.size() > v.size() / 16) v.shrink_to_fit();
  };
  trim(index_.lanes_);
  trim(index_.codes_);
  trim(index_.scales_);
  trim(index_.errors_);
  trim(index_.versions_);
  trim(index_.ids_);
  trim(index_.sources_);
  if (index_.size() % VectorIndex::kLanes != 0) index_.encode_block(index_.block_count() - 1);
  return std::move(index_);
}

Result<std::optional<VectorIndex>> VectorIndexBuilder::carry_forward(
    const VectorIndex& base, std::span<const StableId> removed,
    std::span<const NodeEmbedding> added) {
  VectorIndex copy(base.model_);
  copy.dim_ = base.dim_;
  copy.dim_source_ = base.dim_source_;
  copy.reserve_extra(base.size() + added.size());
  copy.ids_ = base.ids_;
  if (base.read_back()) {
    // Run by run, each checked as it is copied: a damaged block is not
    // carried into an index that would never check it again.
    const size_t block_floats = base.block_floats();
    copy.lanes_.resize(base.block_count() * block_floats);
    copy.codes_.resize(base.block_count() * block_floats);
    for (size_t b = 0, n = 0; b < base.block_count(); b += n) {
      n = base.vector_run(b);
      std::memcpy(copy.lanes_.data() + b * block_floats, base.block(b),
                  n * base.vector_block_bytes());
    }
    copy.scales_.resize(base.block_count() * kLanes);
    copy.errors_.resize(base.block_count() * kLanes);
    for (size_t b = 0, n = 0; b < base.block_count(); b += n) {
      n = base.code_run(b);
      for (size_t k = b; k < b + n; ++k) {
        std::memcpy(copy.codes_.data() + k * block_floats, base.code_block(k), block_floats);
        std::memcpy(copy.scales_.data() + k * kLanes, base.code_scales(k), kLanes * sizeof(float));
        std::memcpy(copy.errors_.data() + k * kLanes, base.code_errors(k), kLanes * sizeof(float));
      }
    }
    if (base.kept_versions_ != nullptr) {
      copy.versions_.resize(base.size() * VectorIndex::kVersionBytes);
      for (size_t b = 0; b < base.block_count(); ++b) {
        base.kept_versions_->check(b);
        size_t entries = std::min(kLanes, base.size() - b * kLanes);
        std::memcpy(copy.versions_.data() + b * base.version_block_bytes(),
                    base.kept_versions_->block(b), entries * VectorIndex::kVersionBytes);
      }
    } else {
      copy.drop_versions();
    }
    if (base.damaged()) return std::nullopt;
  } else {
    copy.lanes_ = base.lanes_;
    copy.codes_ = base.codes_;
    copy.scales_ = base.scales_;
    copy.errors_ = base.errors_;
    copy.versions_ = base.versions_;
    copy.versions_lost_ = base.versions_lost_;
    copy.sources_ = base.sources_;
    copy.sourced_ = base.sourced_;
  }
  return carry_forward(std::move(copy), removed, added);
}

Result<std::optional<VectorIndex>> VectorIndexBuilder::carry_forward(
    VectorIndex&& base, std::span<const StableId> removed, std::span<const NodeEmbedding> added) {
  std::vector<const NodeEmbedding*> adds;
  adds.reserve(added.size());
  for (const NodeEmbedding& a : added) adds.push_back(&a);
  std::sort(adds.begin(), adds.end(),
            [](const NodeEmbedding* a, const NodeEmbedding* b) { return a->node < b->node; });
  for (size_t k = 1; k < adds.size(); ++k) {
    TAVO_ASSERT(adds[k - 1]->node != adds[k]->node, "carry_forward: one added entry per node");
  }
  // A fresh build stops at the first bad embedding in id order; every kept
  // node of `base` passed already, so that is the first bad added one.
  for (const NodeEmbedding* a : adds) TAVO_TRY(check_embedding_size(a->embedding));

  VectorIndex& x = base;
  auto position = [&](const StableId& id) {
    return static_cast<size_t>(std::lower_bound(x.ids_.begin(), x.ids_.end(), id) - x.ids_.begin());
  };
  auto present = [&](const StableId& id, size_t pos) {
    return pos < x.size() && x.ids_[pos] == id;
  };

  // Positions of the entries that leave: removed nodes and old versions.
  std::vector<size_t> leaving;
  for (const StableId& id : removed) {
    if (size_t pos = position(id); present(id, pos)) leaving.push_back(pos);
  }
  for (const NodeEmbedding* a : adds) {
    if (size_t pos = position(a->node); present(a->node, pos)) leaving.push_back(pos);
  }
  std::sort(leaving.begin(), leaving.end());
  leaving.erase(std::unique(leaving.begin(), leaving.end()), leaving.end());

  // The first embedding of the model decides the dim. Every embedded node of
  // `base` other than its source has a larger id, so the next source is an
  // added node at or before the old one, or the old one if it stays.
  if (x.dim_source_) {
    if (!adds.empty() && adds.front()->node <= *x.dim_source_) {
      if (adds.front()->embedding.dim != x.dim_) return std::nullopt;
      x.dim_source_ = adds.front()->node;
    } else if (std::find(removed.begin(), removed.end(), *x.dim_source_) != removed.end()) {
      return std::nullopt;  // the source need not be an entry: check its id
    }
  } else if (!adds.empty()) {
    x.dim_source_ = adds.front()->node;
    x.dim_ = adds.front()->embedding.dim;
  }
  std::vector<const NodeEmbedding*> entering;
  for (const NodeEmbedding* a : adds) {
    if (a->embedding.model == x.model_ && a->embedding.dim == x.dim_) entering.push_back(a);
  }
  if (leaving.empty() && entering.empty()) return std::move(base);
  if (x.sourced_) {
    for (const NodeEmbedding* a : entering) {
      if (a->embedding.dtype != DType::kF32) x.to_lanes();
    }
  }
  // Blocks left where they lie are read only: they are copied once, and the
  // copy carried (the steps above come to the same again there).
  if (x.read_back()) {
    if (leaving.empty() && append_to_kept(x, entering)) return std::move(base);
    return carry_forward(std::as_const(x), removed, added);
  }

  // Walk the changes in id order, keeping the difference between entries
  // that came in and entries that left so far: an entry keeps its slot
  // exactly when that difference is 0 where it stands (before the first
  // change, or past an update). Entries that move are set aside first, then
  // everything that moved or came in is written to its final slot.
  std::vector<size_t> entering_at;  // insertion position in `base`
  for (const NodeEmbedding* a : entering) entering_at.push_back(position(a->node));
  VectorIndex aside(x.model_);
  aside.dim_ = x.dim_;
  aside.sourced_ = x.sourced_;
  std::vector<size_t> aside_to;
  std::vector<size_t> entering_to;
  ptrdiff_t shift = 0;
  size_t n = x.size();
  auto leaves = leaving.begin();
  size_t next = 0;
  for (size_t p = 0;;) {
    size_t change = std::min(leaves == leaving.end() ? n : *leaves,
                             next == entering_at.size() ? n : entering_at[next]);
    for (; shift != 0 && p < change; ++p) {
      aside.append_from(x, p);
      aside_to.push_back(p + shift);
    }
    p = change;
    if (next < entering_at.size() && entering_at[next] == p) {
      entering_to.push_back(p + shift);
      ++shift;
      ++next;
    } else if (p < n) {
      --shift;  // entry p leaves
      ++leaves;
      ++p;
    } else {
      break;
    }
  }

  size_t final_size = n + shift;
  if (final_size > n) x.reserve_extra(final_size - n);
  x.ids_.resize(final_size);
  if (!x.versions_lost_) x.versions_.resize(final_size * VectorIndex::kVersionBytes);
  // New lanes are zeroed: a new last block may have unused ones.
  if (x.sourced_) {
    x.sources_.resize(final_size);
  } else {
    x.lanes_.resize(x.block_count() * x.block_floats(), 0.0f);
  }
  x.size_codes();
  // Blocks with a lane rewritten are coded again.
  std::vector<size_t> touched;
  for (size_t k = 0; k < aside.size(); ++k) {
    touched.push_back(aside_to[k] / kLanes);
    x.ids_[aside_to[k]] = aside.ids_[k];
    if (!x.versions_lost_) {
      std::memcpy(x.version_slot(aside_to[k]),
                  aside.versions_.data() + k * VectorIndex::kVersionBytes,
                  VectorIndex::kVersionBytes);
    }
    if (x.sourced_) {
      x.sources_[aside_to[k]] = aside.sources_[k];
      continue;
    }
    float* to = x.slot(aside_to[k]);
    const float* from = aside.slot(k);
    for (size_t e = 0; e < x.dim_; ++e) to[e * kLanes] = from[e * kLanes];
  }
  std::vector<float> converted(x.dim_);
  for (size_t k = 0; k < entering.size(); ++k) {
    embedding_to_f32(entering[k]->embedding, converted);
    x.ids_[entering_to[k]] = entering[k]->node;
    Bytes version = entering[k]->version ? entering[k]->version->to_bytes() : Bytes();
    if (version.size() != VectorIndex::kVersionBytes) x.drop_versions();
    if (!x.versions_lost_) {
      std::memcpy(x.version_slot(entering_to[k]), version.data(), version.size());
    }
    touched.push_back(entering_to[k] / kLanes);
    if (x.sourced_) {
      VectorIndex::Source source = *source_of(entering[k]->embedding, entering[k]->bucket);
      source.length = normalizing_length(converted);
      x.sources_[entering_to[k]] = std::move(source);
      continue;
    }
    normalize(converted);
    float* to = x.slot(entering_to[k]);
    for (size_t e = 0; e < x.dim_; ++e) to[e * kLanes] = converted[e];
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (size_t b : touched) x.encode_block(b);
  return std::move(base);
}

bool VectorIndexBuilder::append_to_kept(VectorIndex& x,
                                        std::span<const NodeEmbedding* const> entering) {
  if (x.empty() || x.kept_versions_ == nullptr || x.dim_ == 0) return false;
  for (const NodeEmbedding* a : entering) {
    if (!(x.ids_.back() < a->node) || !a->version ||
        a->version->to_bytes().size() != VectorIndex::kVersionBytes) {
      return false;
    }
  }
  const size_t old_size = x.size();
  const size_t old_blocks = x.block_count();
  const size_t blocks = (old_size + entering.size() + kLanes - 1) / kLanes;
  const size_t block_floats = x.block_floats();
  // The new entries' elements as a build keeps them.
  std::vector<std::vector<float>> vectors(entering.size(), std::vector<float>(x.dim_));
  for (size_t k = 0; k < entering.size(); ++k) {
    embedding_to_f32(entering[k]->embedding, vectors[k]);
    normalize(vectors[k]);
  }
  // Entry i of the carried index is new when i >= old_size.
  auto new_in = [&](size_t b, auto write) {
    for (size_t i = std::max(b * kLanes, old_size);
         i < std::min((b + 1) * kLanes, old_size + entering.size()); ++i) {
      write(i % kLanes, i - old_size);
    }
  };
  const KeptBlocks& kv = *x.kept_vectors_;
  auto fill_vectors = [&](size_t b, uint8_t* out) {
    auto* lanes = reinterpret_cast<float*>(out);
    if (b < old_blocks) std::memcpy(lanes, x.block(b), x.vector_block_bytes());
    new_in(b, [&](size_t lane, size_t k) {
      for (size_t e = 0; e < x.dim_; ++e) lanes[e * kLanes + lane] = vectors[k][e];
    });
  };
  std::shared_ptr<const KeptBlocks> new_vectors =
      KeptBlocks::with_tail(kv, kv.last_piece_start(), blocks, fill_vectors);
  // Codes of blocks that gained an entry are coded from their new vectors.
  const KeptBlocks& kc = *x.kept_codes_;
  const size_t first_new_block = old_size / kLanes;
  auto fill_codes = [&](size_t b, uint8_t* out) {
    if (b < first_new_block) {
      std::memcpy(out, x.code_block(b), x.code_block_bytes());
      return;
    }
    auto* scales = reinterpret_cast<float*>(out + block_floats);
    new_vectors->check(b);
    encode_lanes(reinterpret_cast<const float*>(new_vectors->block(b)), x.dim_,
                 reinterpret_cast<int8_t*>(out), scales, scales + kLanes);
  };
  std::shared_ptr<const KeptBlocks> new_codes =
      KeptBlocks::with_tail(kc, kc.last_piece_start(), blocks, fill_codes);
  const KeptBlocks& kr = *x.kept_versions_;
  auto fill_versions = [&](size_t b, uint8_t* out) {
    if (b < old_blocks) {
      kr.check(b);
      std::memcpy(out, kr.block(b), kr.block_bytes());
    }
    new_in(b, [&](size_t lane, size_t k) {
      Bytes version = entering[k]->version->to_bytes();
      std::memcpy(out + lane * VectorIndex::kVersionBytes, version.data(), version.size());
    });
  };
  std::shared_ptr<const KeptBlocks> new_versions =
      KeptBlocks::with_tail(kr, kr.last_piece_start(), blocks, fill_versions);
  // A block that failed its check while copied is not carried on.
  if (x.damaged() || new_vectors->damaged() || new_codes->damaged()) return false;
  for (const NodeEmbedding* a : entering) x.ids_.push_back(a->node);
  x.kept_vectors_ = std::move(new_vectors);
  x.kept_codes_ = std::move(new_codes);
  x.kept_versions_ = std::move(new_versions);
  return true;
}

}  // namespace tavo
