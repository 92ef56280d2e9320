// Prolly trees at 10k, 100k and 1M entries: full build, lookup, cursor
// iteration and incremental rewrites. Each figure carries a ratio to a
// reference timed in the same process (an ordered std::map over the same
// entries; for rewrites, a full build of the same tree), since the machines
// are shared and absolute rates drift.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"
#include "tavo/store/memory_stores.h"

namespace tavo {
namespace {

// Fills the 16 bytes from two 8-byte draws, so a given seed yields the same sequence of keys.
ProllyKey random_key(std::mt19937_64& rng) {
  Id16 k;
  uint64_t a = rng(), b = rng();
  std::memcpy(k.data(), &a, 8);
  std::memcpy(k.data() + 8, &b, 8);
  return ProllyKey(k);
}

// Derives the Cid from the bytes of i, so equal inputs give equal values and no real content has
// to be made.
Cid value_for(uint64_t i) {
  uint8_t in[8];
  std::memcpy(in, &i, 8);
  return Cid::mint(in);
}

// Holds the same pairs three ways: as a vector, as a map and as a tree under root in store. The
// references are fair only while these agree, so benchmarks must not change them.
struct Fixture {
  std::vector<TreeEntry> entries;  // sorted
  std::map<ProllyKey, Cid> map;
  std::shared_ptr<MemoryBlockstore> store = std::make_shared<MemoryBlockstore>();
  Cid root;
  std::vector<ProllyKey> probe;  // existing keys in random order
};

// Builds the data for a size on first use and keeps it for later benchmarks. References stay valid
// when another size is added, since std::map does not move its elements.
const Fixture& fixture(size_t n) {
  static std::map<size_t, Fixture> all;
  auto [it, fresh] = all.try_emplace(n);
  Fixture& f = it->second;
  if (fresh) {
    // Seeding with n makes the data repeatable. The loop below runs until the map holds n keys, so
    // a duplicate draw is simply tried again.
    std::mt19937_64 rng(n);
    while (f.map.size() < n) f.map.emplace(random_key(rng), value_for(f.map.size()));
    // Copying from the map yields the entries already in key order.
    f.entries.assign(f.map.begin(), f.map.end());
    f.root = build_tree(*f.store, f.entries).value();
    // Caps the probes at 100,000, so the 1M fixture samples a tenth of its size. Draws may repeat.
    for (size_t i = 0; i < std::min<size_t>(n, 100000); ++i) {
      f.probe.push_back(f.entries[rng() % n].first);
    }
  }
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Median wall time of `reps` runs of `fn`.
template <class Fn>
double median_seconds(int reps, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  // With three runs this is index 1, the middle time, so one slow run has no effect. reps must be
  // at least 1, or there is no element to return.
  return t[t.size() / 2];
}

// Each run writes to an empty store, so it cannot gain from chunks left by an earlier build.
double build_seconds(const Fixture& f) {
  return median_seconds(3, [&] {
    MemoryBlockstore s;
    benchmark::DoNotOptimize(build_tree(s, f.entries));
  });
}

void BM_Build(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  double spent = 0;
  for (auto _ : state) {
    MemoryBlockstore s;
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(build_tree(s, f.entries));
    // The manual clock stops before the store is destroyed, so the counters leave out teardown
    // that the framework's own time includes.
    spent += seconds_since(t0);
  }
  double per_build = spent / double(state.iterations());
  // The entries are sorted, and std::map builds from a sorted range in linear time, which makes
  // this a demanding reference.
  double map_build = median_seconds(3, [&] {
    std::map<ProllyKey, Cid> m(f.entries.begin(), f.entries.end());
    benchmark::DoNotOptimize(m);
  });
  state.counters["entries/s"] = double(f.entries.size()) / per_build;
  state.counters["x_std_map_build"] = per_build / map_build;
}

template <bool kCached>
void BM_Lookup(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  // Created anew whenever the framework calls the function, so a cached run starts cold and fills
  // up within its own loop.
  ChunkCache cache;
  ChunkCache* c = kCached ? &cache : nullptr;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lookup(*f.store, f.root, f.probe[i], c));
    if (++i == f.probe.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // The reference, uncached and cached timings below all use the same first probes, so their
  // ratios compare equal work. At 10k entries the sample is all 10,000 probes.
  const size_t sample = std::min<size_t>(f.probe.size(), 20000);
  double map_find = median_seconds(3,
                                   [&] {
                                     for (size_t k = 0; k < sample; ++k)
                                       benchmark::DoNotOptimize(f.map.find(f.probe[k]));
                                   }) /
                    double(sample);
  // Measured in both variants, because the cached one needs it to work out its speedup.
  double uncached =
      median_seconds(3,
                     [&] {
                       for (size_t k = 0; k < sample; ++k) {
                         benchmark::DoNotOptimize(lookup(*f.store, f.root, f.probe[k]));
                       }
                     }) /
      double(sample);
  state.counters["us_per_lookup_uncached"] = uncached * 1e6;
  state.counters["uncached_x_std_map"] = uncached / map_find;
  if (kCached) {
    // The cache still holds what the main loop loaded, and the median of three passes hides one
    // that has to fill it further.
    double cached =
        median_seconds(3,
                       [&] {
                         for (size_t k = 0; k < sample; ++k) {
                           benchmark::DoNotOptimize(lookup(*f.store, f.root, f.probe[k], &cache));
                         }
                       }) /
        double(sample);
    state.counters["cache_speedup"] = uncached / cached;
    state.counters["cache_MiB"] = double(cache.stats().bytes) / (1 << 20);
  }
}

template <bool kCached>
void BM_Cursor(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  // Shared by all iterations, so in the cached variant the first walk loads chunks that later
  // walks can reuse.
  ChunkCache cache;
  double spent = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Opening the cursor is inside the timed part, so a walk covers everything from the root to
    // the last entry.
    Cursor cursor = Cursor::open(f.store, f.root, kCached ? &cache : nullptr).value();
    size_t n = 0;
    while (cursor.next().value()) ++n;
    benchmark::DoNotOptimize(n);
    spent += seconds_since(t0);
  }
  double per_walk = spent / double(state.iterations());
  double map_walk = median_seconds(3, [&] {
    for (const auto& kv : f.map) benchmark::DoNotOptimize(kv);
  });
  state.counters["entries/s"] = double(f.entries.size()) / per_walk;
  state.counters["x_std_map_walk"] = per_walk / map_walk;
}

// Rewrites of `range(1)` random new keys, each from the same base; the store
// keeps the new chunks, as a commit's would.
template <bool kCached>
void BM_Rewrite(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  const size_t batch = state.range(1);
  std::mt19937_64 rng(batch);
  // Batches are made and sorted before timing starts, so only the rewrite itself is measured.
  std::vector<std::vector<TreeEntry>> batches(64);
  for (auto& b : batches) {
    for (size_t i = 0; i < batch; ++i) b.emplace_back(random_key(rng), value_for(rng()));
    std::sort(b.begin(), b.end());
  }
  ChunkCache cache;
  size_t i = 0;
  double spent = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The new root is dropped and f.root stays the base, so the tree does not grow from one
    // iteration to the next.
    benchmark::DoNotOptimize(
        rewrite_tree(*f.store, f.root, batches[i], {}, kCached ? &cache : nullptr));
    spent += seconds_since(t0);
    // After 64 iterations the same batches come round again, applied to the same base.
    if (++i == batches.size()) i = 0;
  }
  double per_rewrite = spent / double(state.iterations());
  state.counters["us_per_rewrite"] = per_rewrite * 1e6;
  // A rewrite of 1 ms against a full build of 50 ms gives 2. The rebuild is timed here, outside
  // the measured loop.
  state.counters["pct_of_rebuild"] = 100 * per_rewrite / build_seconds(f);
}

// One leaf of the average size (63 entries), decoded and encoded; the
// reference is SHA2-256 over the same bytes.
const Block& typical_leaf() {
  // Built once, on first use. The fixture's entries are sorted, so the first 63 are neighbours in
  // key order, as a leaf needs.
  static const Block b = [] {
    const Fixture& f = fixture(10000);
    return encode_leaf(std::span(f.entries).first(63));
  }();
  return b;
}

void BM_LeafDecode(benchmark::State& state) {
  const Block& b = typical_leaf();
  for (auto _ : state) benchmark::DoNotOptimize(decode_chunk(b.bytes));
  state.SetItemsProcessed(state.iterations());
  // One call is too short to time well, so both sides run 1,000 per sample; the factor cancels out
  // in the ratio.
  double sha = median_seconds(3, [&] {
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(Cid::mint(b.bytes));
  });
  state.counters["x_sha256"] = median_seconds(3,
                                              [&] {
                                                for (int i = 0; i < 1000; ++i)
                                                  benchmark::DoNotOptimize(decode_chunk(b.bytes));
                                              }) /
                               sha;
}

void BM_LeafEncode(benchmark::State& state) {
  // Decoding the shared leaf supplies the items, so the encode and decode benchmarks work on the
  // same data.
  const Chunk leaf = decode_chunk(typical_leaf().bytes).value();
  for (auto _ : state) benchmark::DoNotOptimize(encode_leaf(leaf.items));
  state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000, 1000000}) b->Arg(n);
}
// Runs every size with both batch sizes, six cases in all. The order of the pair matters:
// BM_Rewrite reads the tree size from range(0) and the batch from range(1).
void sizes_and_batches(benchmark::internal::Benchmark* b) {
  for (int64_t n : {10000, 100000, 1000000}) {
    for (int64_t k : {1, 100}) b->Args({n, k});
  }
}

BENCHMARK(BM_LeafDecode);
BENCHMARK(BM_LeafEncode);
BENCHMARK(BM_Build)->Apply(sizes)->Unit(benchmark::kMillisecond);
// Name gives each template variant a plain label, so cached and uncached results can be told apart
// and filtered.
BENCHMARK(BM_Lookup<false>)->Name("BM_Lookup")->Apply(sizes);
BENCHMARK(BM_Lookup<true>)->Name("BM_LookupCached")->Apply(sizes);
BENCHMARK(BM_Cursor<false>)->Name("BM_Cursor")->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cursor<true>)->Name("BM_CursorCached")->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite<false>)->Name("BM_Rewrite")->Apply(sizes_and_batches);
BENCHMARK(BM_Rewrite<true>)->Name("BM_RewriteCached")->Apply(sizes_and_batches);

}  // namespace
}  // namespace tavo

BENCHMARK_MAIN();
