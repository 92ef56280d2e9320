// The vector lane's search over 100,000 normalised 384-dim f32 vectors for
// the top 256, next to its own full f32 scan and a plain reference in the
// same run: one scalar dot product per row of a row-major matrix, then a full
// sort. Also the two ways
// of getting an index for a new commit: a fresh build from the embeddings
// and carrying the previous index forward over a one-node change.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tavo/retrieve/vector_index.h"
#include "tavo/retrieve/vector_math.h"
#include "tavo/retrieve/vector_search.h"

namespace tavo {
namespace {

constexpr size_t kCount = 100'000;
constexpr uint32_t kDim = 384;
constexpr size_t kTopK = 256;

StableId id_of(size_t n) {
  Id16 b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return StableId(b);
}

struct Data {
  std::vector<NodeEmbedding> embeddings;
  std::vector<float> rows;  // row-major, normalised
  std::vector<float> query;
  VectorIndex index;
};

const Data& data() {
  static const Data built = [] {
    Data d;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> v(kDim);
    VectorIndexBuilder builder("m");
    d.embeddings.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      for (float& x : v) x = normal(rng);
      Embedding e{"m", DType::kF32, kDim, Bytes(kDim * 4)};
      std::memcpy(e.vector.data(), v.data(), e.vector.size());
      (void)builder.add(id_of(i), e);
      d.embeddings.push_back({id_of(i), std::move(e)});
    }
    d.index = std::move(builder).finish();
    d.rows.reserve(kCount * kDim);
    for (size_t i = 0; i < kCount; ++i) {
      std::vector<float> unit = d.index.vector(i);
      d.rows.insert(d.rows.end(), unit.begin(), unit.end());
    }
    d.query.resize(kDim);
    for (float& x : d.query) x = normal(rng);
    return d;
  }();
  return built;
}

void BM_SearchVector(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    auto hits = search_vector(d.index, d.query, kTopK);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["memory_ratio"] =
      static_cast<double>(d.index.memory_bytes()) / (kCount * kDim * sizeof(float));
}
BENCHMARK(BM_SearchVector)->Unit(benchmark::kMillisecond);

// The full scan search_vector falls back to: every f32 vector scored, then
// the top 256 (the search before the codes).
void BM_SearchVectorFullScan(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    std::vector<float> unit = d.query;
    normalize(unit);
    auto hits = top_k(d.index.ids(), score_all(d.index, unit), kTopK);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchVectorFullScan)->Unit(benchmark::kMillisecond);

// Reference: the straightforward loop over the same normalised vectors.
void BM_PlainLoop(benchmark::State& state) {
  const Data& d = data();
  std::vector<float> unit = d.query;
  for (auto _ : state) {
    float s = 0;
    for (float x : unit) s += x * x;
    float len = std::sqrt(s);
    std::vector<float> q(kDim);
    for (size_t e = 0; e < kDim; ++e) q[e] = unit[e] / len;
    RankedList all(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      const float* row = d.rows.data() + i * kDim;
      float dot = 0;
      for (size_t e = 0; e < kDim; ++e) dot += q[e] * row[e];
      all[i] = {id_of(i), dot};
    }
    sort_ranked(all);
    all.resize(kTopK);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

// Reference for carrying forward: building the index from the embeddings
// (without reading them from a repository).
void BM_FreshBuild(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    VectorIndexBuilder builder("m");
    for (const NodeEmbedding& e : d.embeddings) (void)builder.add(e.node, e.embedding);
    VectorIndex index = std::move(builder).finish();
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_FreshBuild)->Unit(benchmark::kMillisecond);

// Reading the index back from its stored form (here from memory): the
// vectors copied into place, then their codes computed. "Copy" is the copy
// alone, as a reference.
void read_back(benchmark::State& state, bool codes) {
  const Data& d = data();
  Bytes bytes;
  d.index.append_bytes(bytes);
  ByteView lanes = d.index.vector_bytes();
  for (auto _ : state) {
    if (codes) {
      auto index = VectorIndexBuilder::from_bytes(bytes, lanes.size(), [&](std::span<uint8_t> to) {
        std::memcpy(to.data(), lanes.data(), to.size());
        return true;
      });
      benchmark::DoNotOptimize(index);
    } else {
      BulkVector<uint8_t> copy(lanes.size());
      std::memcpy(copy.data(), lanes.data(), lanes.size());
      benchmark::DoNotOptimize(copy);
    }
  }
}
void BM_ReadBackFromBytes(benchmark::State& state) {
  read_back(state, true);
}
void BM_ReadBackCopyOnly(benchmark::State& state) {
  read_back(state, false);
}
BENCHMARK(BM_ReadBackFromBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBackCopyOnly)->Unit(benchmark::kMillisecond);

// Carrying the index forward over a commit that adds one embedded node (the
// newest id) and, for the "Update" cases, also gives a node in the middle a
// new version. "Shared" starts each time from an index others still use (so
// it is copied); "Owned" hands each result over to the next commit, as a
// cache that holds the only reference would.
std::vector<NodeEmbedding> commit_changes(size_t commit, bool update) {
  const Data& d = data();
  std::vector<NodeEmbedding> added = {{id_of(kCount + commit), d.embeddings[0].embedding}};
  if (update) added.push_back(d.embeddings[kCount / 2]);
  return added;
}

void carry_shared(benchmark::State& state, bool update) {
  const Data& d = data();
  std::vector<NodeEmbedding> added = commit_changes(0, update);
  for (auto _ : state) {
    auto index = VectorIndexBuilder::carry_forward(d.index, {}, added);
    benchmark::DoNotOptimize(index);
  }
}

void carry_owned(benchmark::State& state, bool update) {
  VectorIndex index = data().index;
  size_t commit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodeEmbedding> added = commit_changes(commit++, update);
    state.ResumeTiming();
    index = std::move(**VectorIndexBuilder::carry_forward(std::move(index), {}, added));
  }
  benchmark::DoNotOptimize(index);
}

void BM_CarryForwardSharedAppend(benchmark::State& state) {
  carry_shared(state, false);
}
void BM_CarryForwardSharedUpdate(benchmark::State& state) {
  carry_shared(state, true);
}
void BM_CarryForwardOwnedAppend(benchmark::State& state) {
  carry_owned(state, false);
}
void BM_CarryForwardOwnedUpdate(benchmark::State& state) {
  carry_owned(state, true);
}
BENCHMARK(BM_CarryForwardSharedAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarryForwardSharedUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarryForwardOwnedAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CarryForwardOwnedUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo

BENCHMARK_MAIN();
