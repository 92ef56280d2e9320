// Merging concurrent heads: two heads over 100,000-node trees (each added
// nodes, so the index set is built anew; and only one changed data, so it is
// lent), and the ancestor search over a 10,000-operation history. The same
// run times the references: a full build of a 100,000-entry tree, the full
// index build over the merged trees, and reading and decoding every
// operation of the history once. The binary's main is in commit_bench.cc.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavo/index/index_build.h"
#include "tavo/model/operation.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/repo/lca.h"
#include "tavo/repo/merge.h"
#include "tavo/repo/transaction.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

constexpr size_t kNodes = 100000;
constexpr size_t kOps = 10000;

Node memory_node(StableId id, uint64_t i) {
  Node n;
  n.id = id;
  n.ntype = "Memory";
  n.summary = "observation number " + std::to_string(i) + " about the user's preferences";
  n.props = {{"topic", Value("topic-" + std::to_string(i % 97))},
             {"importance", Value::integer(static_cast<int64_t>(i % 10))}};
  return n;
}

ReadonlyRepo commit_or_die(Transaction tx, uint64_t time) {
  CommitOptions o;
  o.author = "bench";
  o.message = "bench";
  o.time = time;
  auto r = std::move(tx).commit(std::move(o));
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(r->repo);
}

// A base of kNodes nodes and two heads committed from it without linearize.
// `both_add`: each head adds ten nodes; otherwise the second only sets a ref.
struct TwoHeads {
  std::shared_ptr<MemoryBlockstore> blocks = std::make_shared<MemoryBlockstore>();
  std::vector<Cid> heads;
  Cid merged_nodes, merged_edges;

  explicit TwoHeads(bool both_add) {
    auto op_heads = std::make_shared<MemoryOpHeadsStore>();
    auto cache = std::make_shared<ChunkCache>();
    ReadonlyRepo repo = *ReadonlyRepo::init(blocks, op_heads);
    Transaction tx(repo, cache);
    uint64_t i = 0;
    for (; i < kNodes; ++i) (void)*tx.add_node(memory_node(StableId::mint(), i));
    ReadonlyRepo base = commit_or_die(std::move(tx), 1000);
    for (int side = 0; side < 2; ++side) {
      Transaction t(base, cache);
      if (side == 0 || both_add) {
        for (int k = 0; k < 10; ++k) (void)*t.add_node(memory_node(StableId::mint(), i++));
      } else {
        t.set_ref("refs/heads/side", RefTarget::normal(*base.head_commit_cid()));
      }
      commit_or_die(std::move(t), 2000 + side);
    }
    heads = *op_heads->heads();
    // Merge once to learn the merged trees for the reference figures.
    MemoryOpHeadsStore scratch;
    for (const Cid& h : heads) (void)scratch.update(h, {});
    ReadonlyRepo merged =
        *ReadonlyRepo::load_at(blocks, op_heads, *merge_heads(*blocks, scratch, heads));
    merged_nodes = merged.head_commit()->nodes;
    merged_edges = merged.head_commit()->edges;
  }
};

TwoHeads& two_heads(bool both_add) {
  static std::optional<TwoHeads> both, one;
  auto& slot = both_add ? both : one;
  if (!slot) slot.emplace(both_add);
  return *slot;
}

void BM_MergeTwoHeads(benchmark::State& state) {
  TwoHeads& f = two_heads(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    MemoryOpHeadsStore op_heads;
    for (const Cid& h : f.heads) (void)op_heads.update(h, {});
    state.ResumeTiming();
    auto r = merge_heads(*f.blocks, op_heads, f.heads);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
// 1: both heads added nodes (index set built in full); 0: one head did (lent).
BENCHMARK(BM_MergeTwoHeads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Reference: building the merged node tree from its entries, from scratch.
void BM_RefBuildNodeTree(benchmark::State& state) {
  TwoHeads& f = two_heads(true);
  std::vector<TreeEntry> entries = *read_tree(*f.blocks, f.merged_nodes);
  for (auto _ : state) benchmark::DoNotOptimize(*build_tree(*f.blocks, entries));
}
BENCHMARK(BM_RefBuildNodeTree)->Unit(benchmark::kMillisecond);

// Reference: the full index build over the merged trees.
void BM_RefFullIndexBuild(benchmark::State& state) {
  TwoHeads& f = two_heads(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(*build_index_set(*f.blocks, f.merged_nodes, f.merged_edges));
  }
}
BENCHMARK(BM_RefFullIndexBuild)->Unit(benchmark::kMillisecond);

// A linear history of kOps operations and two heads one operation above it.
struct History {
  MemoryBlockstore blocks;
  std::vector<Cid> ops;  // oldest first
  std::vector<Cid> heads;

  History() {
    Cid view = Cid::mint(std::vector<uint8_t>{0});
    auto put = [&](std::vector<Cid> parents, uint64_t time) {
      Operation op = new_operation(view, "bench", time, "commit: bench");
      op.parents = std::move(parents);
      Block b = *encode_operation(op);
      (void)blocks.put_unverified(b.cid, std::move(b.bytes));
      return b.cid;
    };
    for (uint64_t i = 0; i < kOps; ++i) {
      ops.push_back(put(ops.empty() ? std::vector<Cid>{} : std::vector<Cid>{ops.back()}, i));
    }
    heads = {put({ops.back()}, kOps), put({ops.back()}, kOps + 1)};
  }
};

History& history() {
  static History h;
  return h;
}

void BM_AncestorSearch(benchmark::State& state) {
  History& h = history();
  for (auto _ : state) {
    auto r = lowest_common_ancestor(h.blocks, h.heads);
    if (!r || *r != h.ops.back()) state.SkipWithError("wrong ancestor");
  }
}
BENCHMARK(BM_AncestorSearch)->Unit(benchmark::kMillisecond);

// Reference: fetching and decoding every operation of the history once.
void BM_RefDecodeHistory(benchmark::State& state) {
  History& h = history();
  for (auto _ : state) {
    for (const Cid& id : h.ops) {
      benchmark::DoNotOptimize(*decode_operation(**h.blocks.get_required(id)));
    }
  }
}
BENCHMARK(BM_RefDecodeHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavo
