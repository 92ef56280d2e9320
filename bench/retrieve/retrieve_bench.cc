// Retrieval over a committed repository of 100,000 nodes with 384-dim f32
// embeddings: building the vector index from the head commit (the cost of a
// retrieval without a kept index) and a whole execute with a prebuilt index.
// References in the same run: walking and decoding the node blocks alone (a
// floor every build pays), and the vector search alone.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "tavo/base/strings.h"
#include "tavo/prolly/cursor.h"
#include "tavo/repo/transaction.h"
#include "tavo/retrieve/retriever.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/retrieve/vector_search.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

constexpr size_t kNodes = 100'000;
constexpr uint32_t kDim = 384;

struct Fixture {
  ReadonlyRepo repo;
  std::vector<float> query;
  std::shared_ptr<const VectorIndex> index;
};

Fixture make_fixture() {
  auto blocks = std::make_shared<MemoryBlockstore>();
  ReadonlyRepo repo = *ReadonlyRepo::init(blocks, std::make_shared<MemoryOpHeadsStore>());
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  Transaction tx(repo);
  std::vector<float> v(kDim);
  for (size_t i = 0; i < kNodes; ++i) {
    Node node;
    node.id = StableId::mint();
    node.ntype = i % 4 == 0 ? "Person" : "Memory";
    node.summary = cat("memory number ", i, " about something worth keeping");
    node.props = {{"tavo:created_at", Value(Integer::from_u64(1'700'000'000'000'000 + i))},
                  {"topic", cat("t", i % 50)}};
    Cid cid = *tx.add_node(node);
    for (float& x : v) x = normal(rng);
    EmbeddingEntry entry{"m", {"m", DType::kF32, kDim, Bytes(kDim * 4)}};
    std::memcpy(entry.embedding.vector.data(), v.data(), kDim * 4);
    (void)tx.add_embedding(cid, std::move(entry));
  }
  CommitOptions options;
  options.author = "bench";
  options.message = "load";
  Fixture f{std::move(tx).commit(options)->repo, std::vector<float>(kDim), nullptr};
  for (float& x : f.query) x = normal(rng);
  f.index = std::make_shared<VectorIndex>(*build_vector_index(f.repo, "m"));
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

// Cold: a new chunk cache for every build, as after opening a repository.
void BM_BuildVectorIndexColdCache(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    ChunkCache cache;
    auto index = build_vector_index(f.repo, "m", &cache);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_BuildVectorIndexColdCache)->Unit(benchmark::kMillisecond);

// Tree chunks cached from earlier builds; node and bucket blocks are still
// fetched and decoded.
void BM_BuildVectorIndexWarmCache(benchmark::State& state) {
  const Fixture& f = fixture();
  ChunkCache cache;
  for (auto _ : state) {
    auto index = build_vector_index(f.repo, "m", &cache);
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_BuildVectorIndexWarmCache)->Unit(benchmark::kMillisecond);

// Reference: the node-tree walk with every node block fetched and decoded.
void BM_WalkAndDecodeNodes(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    ChunkCache cache;
    Cursor cursor = *Cursor::open(f.repo.blockstore(), f.repo.head_commit()->nodes, &cache);
    size_t n = 0;
    while (std::optional<TreeEntry> entry = *cursor.next()) {
      SharedBytes bytes = *f.repo.blockstore()->get_required(entry->second);
      n += decode_node(*bytes)->props.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkAndDecodeNodes)->Unit(benchmark::kMillisecond);

// A whole retrieval with a kept index: search, node lookups, render, pack.
void BM_ExecutePrebuiltIndex(benchmark::State& state) {
  const Fixture& f = fixture();
  ChunkCache cache;
  for (auto _ : state) {
    Retriever r(f.repo, &cache);
    r.set_vector_query("m", f.query);
    r.options().vector_index = f.index;
    r.options().token_budget = 2000;
    auto result = std::move(r).execute();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecutePrebuiltIndex)->Unit(benchmark::kMillisecond);

// Reference: the vector search alone on the same index.
void BM_SearchOnly(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto hits = search_vector(*f.index, f.query, 256);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo
