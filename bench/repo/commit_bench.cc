// The commit path: one-node commits on repositories of 1k, 10k and 100k
// nodes (median latency; the target is cost growing with tree depth, not
// size), updates and deletes (full index rebuild), a 10,000-node transaction
// with 384-dim f32 embeddings, and the full index build at 100k nodes. Each
// figure has a reference timed in the same run, since the machines are
// shared: the one-node commit at 1k nodes, and for bulk work the bare cost of
// encoding and addressing the same blocks or of reading the same nodes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tavo/index/index_build.h"
#include "tavo/model/node.h"
#include "tavo/prolly/cursor.h"
#include "tavo/repo/transaction.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

constexpr uint32_t kDim = 384;

// A node as an agent writes it: a summary and three properties.
Node memory_node(StableId id, uint64_t i) {
  Node n;
  n.id = id;
  n.ntype = "Memory";
  n.summary = "observation number " + std::to_string(i) + " about the user's preferences";
  n.props = {{"topic", Value("topic-" + std::to_string(i % 97))},
             {"importance", Value::integer(static_cast<int64_t>(i % 10))},
             {"score", Value(static_cast<double>(i % 1000) / 7.0)}};
  return n;
}

EmbeddingEntry embedding(uint64_t i) {
  EmbeddingEntry e;
  e.model = "bench-model";
  e.embedding.model = e.model;
  e.embedding.dtype = DType::kF32;
  e.embedding.dim = kDim;
  std::vector<float> v(kDim);
  for (uint32_t d = 0; d < kDim; ++d) v[d] = static_cast<float>((i * 31 + d) % 101) / 101.0f;
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  e.embedding.vector.assign(p, p + v.size() * sizeof(float));
  return e;
}

CommitOptions options() {
  CommitOptions o;
  o.author = "bench";
  o.message = "bench";
  return o;
}

ReadonlyRepo commit_or_die(Transaction tx) {
  auto r = std::move(tx).commit(options());
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(r->repo);
}

// A repository holding `n` nodes, each with an embedding, committed in one
// transaction; benchmarks keep committing on top of it.
struct RepoFixture {
  std::shared_ptr<MemoryBlockstore> blocks = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> op_heads = std::make_shared<MemoryOpHeadsStore>();
  std::shared_ptr<ChunkCache> cache = std::make_shared<ChunkCache>();
  std::optional<ReadonlyRepo> repo;
  std::vector<StableId> ids;
  uint64_t next = 0;
};

RepoFixture& fixture(size_t n) {
  static std::map<size_t, std::unique_ptr<RepoFixture>> all;
  auto& slot = all[n];
  if (!slot) {
    slot = std::make_unique<RepoFixture>();
    RepoFixture& f = *slot;
    f.repo = *ReadonlyRepo::init(f.blocks, f.op_heads);
    Transaction tx(*f.repo, f.cache);
    for (; f.next < n; ++f.next) {
      StableId id = StableId::mint();
      f.ids.push_back(id);
      Cid cid = *tx.add_node(memory_node(id, f.next));
      (void)tx.add_embedding(cid, embedding(f.next));
    }
    f.repo = commit_or_die(std::move(tx));
  }
  return *slot;
}

double thread_cpu_micros() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Times each iteration in thread CPU time (steadier than wall time on a
// shared machine) and reports the median as `median_cpu_us`.
template <class Body>
void run_timed(benchmark::State& state, Body body) {
  std::vector<double> micros;
  for (auto _ : state) {
    double start = thread_cpu_micros();
    body();
    micros.push_back(thread_cpu_micros() - start);
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_cpu_us"] = micros[micros.size() / 2];
}

// One new node with its embedding per commit: takes the incremental index path.
void BM_CommitNode(benchmark::State& state) {
  RepoFixture& f = fixture(static_cast<size_t>(state.range(0)));
  run_timed(state, [&] {
    Transaction tx(*f.repo, f.cache);
    Cid cid = *tx.add_node(memory_node(StableId::mint(), f.next));
    (void)tx.add_embedding(cid, embedding(f.next++));
    f.repo = commit_or_die(std::move(tx));
  });
}
BENCHMARK(BM_CommitNode)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(300);

// A changed existing node: the full index rebuild.
void BM_UpdateNode(benchmark::State& state) {
  RepoFixture& f = fixture(static_cast<size_t>(state.range(0)));
  run_timed(state, [&] {
    Transaction tx(*f.repo, f.cache);
    StableId id = f.ids[f.next % f.ids.size()];
    (void)tx.add_node(memory_node(id, f.next++));
    f.repo = commit_or_die(std::move(tx));
  });
}
BENCHMARK(BM_UpdateNode)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5);

void BM_DeleteNode(benchmark::State& state) {
  RepoFixture& f = fixture(static_cast<size_t>(state.range(0)));
  run_timed(state, [&] {
    Transaction tx(*f.repo, f.cache);
    tx.remove_node(f.ids.back());
    f.ids.pop_back();
    f.repo = commit_or_die(std::move(tx));
  });
}
BENCHMARK(BM_DeleteNode)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(5);

constexpr size_t kBulk = 10000;

// The nodes and embeddings of the bulk benchmarks, made once: the caller's
// conversion work is not the engine's.
struct BulkInput {
  std::vector<Node> nodes;
  std::vector<EmbeddingEntry> embeddings;
};

const BulkInput& bulk_input() {
  static const BulkInput input = [] {
    BulkInput in;
    for (size_t i = 0; i < kBulk; ++i) {
      in.nodes.push_back(memory_node(StableId(), i));
      in.embeddings.push_back(embedding(i));
    }
    return in;
  }();
  return input;
}

// One transaction of 10,000 nodes with 384-dim embeddings on a fresh
// repository (its first commit, so the index set is built in full).
void BM_BulkTransaction(benchmark::State& state) {
  const BulkInput& in = bulk_input();
  for (auto _ : state) {
    state.PauseTiming();
    auto blocks = std::make_shared<MemoryBlockstore>();
    auto op_heads = std::make_shared<MemoryOpHeadsStore>();
    ReadonlyRepo repo = *ReadonlyRepo::init(blocks, op_heads);
    state.ResumeTiming();
    Transaction tx(repo, std::make_shared<ChunkCache>());
    for (size_t i = 0; i < kBulk; ++i) {
      Node n = in.nodes[i];
      n.id = StableId::mint();
      Cid cid = *tx.add_node(std::move(n));
      (void)tx.add_embedding(cid, in.embeddings[i]);
    }
    benchmark::DoNotOptimize(commit_or_die(std::move(tx)));
  }
  state.counters["nodes_per_s"] = benchmark::Counter(
      static_cast<double>(kBulk * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkTransaction)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same on top of the 10k-node repository: the incremental index path.
void BM_BulkTransactionOn10k(benchmark::State& state) {
  const BulkInput& in = bulk_input();
  RepoFixture& f = fixture(10000);
  for (auto _ : state) {
    Transaction tx(*f.repo, f.cache);
    for (size_t i = 0; i < kBulk; ++i) {
      Node n = in.nodes[i];
      n.id = StableId::mint();
      Cid cid = *tx.add_node(std::move(n));
      (void)tx.add_embedding(cid, in.embeddings[i]);
    }
    f.repo = commit_or_die(std::move(tx));
  }
  state.counters["nodes_per_s"] = benchmark::Counter(
      static_cast<double>(kBulk * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkTransactionOn10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reference: only encoding and addressing the same node and bucket blocks.
void BM_BulkEncodeOnly(benchmark::State& state) {
  const BulkInput& in = bulk_input();
  for (auto _ : state) {
    for (size_t i = 0; i < kBulk; ++i) {
      Node n = in.nodes[i];
      n.id = StableId::mint();
      benchmark::DoNotOptimize(encode_node(n));
      EmbeddingBucket b;
      b.upsert(in.embeddings[i]);
      benchmark::DoNotOptimize(encode_embedding_bucket(b));
    }
  }
  state.counters["nodes_per_s"] = benchmark::Counter(
      static_cast<double>(kBulk * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkEncodeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr size_t kIndexNodes = 100000;

// The full index build over the 100k-node repository.
void BM_BuildIndexSet(benchmark::State& state) {
  RepoFixture& f = fixture(kIndexNodes);
  const Commit& head = *f.repo->head_commit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_index_set(*f.blocks, head.nodes, head.edges, f.cache.get()));
  }
}
BENCHMARK(BM_BuildIndexSet)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reference: walking the node tree and decoding every node block.
void BM_ReadAllNodes(benchmark::State& state) {
  RepoFixture& f = fixture(kIndexNodes);
  const Commit& head = *f.repo->head_commit();
  for (auto _ : state) {
    std::vector<TreeEntry> nodes = *read_tree(*f.blocks, head.nodes, f.cache.get());
    for (const auto& [key, cid] : nodes) {
      benchmark::DoNotOptimize(decode_node(**f.blocks->get(cid)));
    }
  }
}
BENCHMARK(BM_ReadAllNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavo

BENCHMARK_MAIN();
