#include "tavo/retrieve/vector_index.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <map>
#include <random>

#include "retrieve/test_ids.h"
#include "tavo/retrieve/vector_search.h"

namespace tavo {
namespace {

using testing::bits;
using testing::id_of;

Embedding f32(std::string model, std::vector<float> values) {
  return f32_embedding(std::move(model), values);
}

// The bytes are taken as given, with no check against dtype and dim, so the tests can also make
// embeddings of the wrong size.
Embedding raw(DType dtype, uint32_t dim, Bytes bytes) {
  return {"m", dtype, dim, std::move(bytes)};
}

// A block holding the embedding's elements after a few other bytes, as a
// bucket does.
SharedBytes bucket_of(const Embedding& e) {
  Bytes bytes{0xa1, 0x66, 0x76};
  bytes.insert(bytes.end(), e.vector.begin(), e.vector.end());
  return std::make_shared<const Bytes>(std::move(bytes));
}

// Fails the test only when an add returns an error. An embedding that is skipped (a result of
// false) passes too, and some tests rely on that to get an index with fewer entries than were
// given.
VectorIndex build(std::initializer_list<std::pair<unsigned, Embedding>> entries) {
  VectorIndexBuilder b("m");
  for (const auto& [n, e] : entries) EXPECT_TRUE(b.add(id_of(n), e).has_value());
  return std::move(b).finish();
}

TEST(VectorIndexBuild, FirstEmbeddingFixesDimAndOthersAreSkipped) {
  VectorIndexBuilder b("m");
  // The result tells inserted (true) from skipped (false); neither is an error.
  EXPECT_EQ(b.add(id_of(1), f32("other", {1, 2})), Result<bool>(false))
      << "filed under m but naming another model: fixes the dim, not inserted";
  EXPECT_EQ(b.add(id_of(2), f32("m", {1, 2, 3})), Result<bool>(false));
  EXPECT_EQ(b.add(id_of(3), f32("m", {3, 4})), Result<bool>(true));
  EXPECT_EQ(b.add(id_of(4), raw(DType::kI8, 2, {3, 4})), Result<bool>(true));
  VectorIndex index = std::move(b).finish();
  EXPECT_EQ(index.model(), "m");
  EXPECT_EQ(index.dim(), 2u);
  EXPECT_EQ(index.dim_source(), id_of(1));
  EXPECT_EQ(index.ids(), (std::vector<StableId>{id_of(3), id_of(4)}));
  // (3, 4) has length 5, so it is stored as (0.6, 0.8). The int8 entry gives the same floats, as
  // both are normalised on the way in.
  EXPECT_EQ(index.vector(0), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(index.vector(1), (std::vector<float>{0.6f, 0.8f}));
}

TEST(VectorIndexBuild, SizeMismatchFailsEvenForTheFirst) {
  struct Case {
    Embedding e;
    uint64_t expected;
    uint64_t got;
  };
  // The expected size is dim times the element width: 3 * 4 = 12 for f32, 2 * 2 = 4 for f16, 1 * 8
  // = 8 for f64. Dim 0 allows no bytes at all, so a single one is already a mismatch.
  const Case cases[] = {
      {raw(DType::kF32, 3, Bytes(8)), 12, 8},
      {raw(DType::kF16, 2, Bytes(5)), 4, 5},
      {raw(DType::kF64, 1, Bytes(4)), 8, 4},
      {raw(DType::kI8, 0, Bytes(1)), 0, 1},
  };
  for (const Case& c : cases) {
    VectorIndexBuilder b("m");
    auto r = b.add(id_of(1), c.e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::embedding_size_mismatch(c.expected, c.got));
  }
}

TEST(VectorSearch, EmptyAndErrorCases) {
  // Nothing was added, so no dim is fixed and a query of any of these lengths gives an empty list
  // instead of a mismatch.
  VectorIndex none = VectorIndexBuilder("m").finish();
  for (size_t len : {0, 3, 384}) {
    auto r = search_vector(none, std::vector<float>(len, 1.0f), 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  // The four-element embedding is skipped because node 1 fixed the dim at 3, so the query of
  // length 4 is refused although one given embedding had that length.
  VectorIndex three = build({{1, f32("m", {1, 0, 0})}, {2, f32("m", {1, 2, 3, 4})}});
  auto mismatch = search_vector(three, std::vector<float>{1, 0, 0, 0}, 10);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "repo: vector dim mismatch: index dim is 3, query dim is 4");
  EXPECT_TRUE(search_vector(three, std::vector<float>{1, 0, 0}, 0)->empty());

  // A dim fixed by an embedding that was not inserted still checks queries.
  VectorIndex dim_only = build({{1, f32("other", {1, 2})}});
  // Having no entries is not the same as having no dim: here the dim is 2, so a query of length 1
  // is an error and one of length 2 finds nothing.
  EXPECT_TRUE(dim_only.empty());
  EXPECT_FALSE(search_vector(dim_only, std::vector<float>{1}, 5).has_value());
  EXPECT_TRUE(search_vector(dim_only, std::vector<float>{1, 0}, 5)->empty());

  // Zero-dimensional embeddings are entries too; they score 0.
  VectorIndex zero_dim = build({{1, f32("m", {})}, {2, f32("m", {})}});
  auto z = search_vector(zero_dim, {}, 5);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, (RankedList{{id_of(1), 0.0f}, {id_of(2), 0.0f}}));
}

TEST(VectorSearch, CosineExamples) {
  // Node 2 is a zero vector, which cannot be normalised but still counts as an entry with score 0.
  VectorIndex index = build({{1, raw(DType::kF16, 2, {0x00, 0x3C, 0x00, 0x00})},  // (1, 0)
                             {2, f32("m", {0, 0})},
                             {3, raw(DType::kI8, 2, {3, 4})},
                             {4, f32("m", {0, -5})}});
  // The query becomes (1, 0), so each score is the first element of the stored unit vector: 1, 0,
  // 0.6 and 0 for nodes 1 to 4. Nodes 2 and 4 tie and are ordered by id.
  auto r = search_vector(index, std::vector<float>{2, 0}, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            (RankedList{{id_of(1), 1.0f}, {id_of(3), 0.6f}, {id_of(2), 0.0f}, {id_of(4), 0.0f}}));
  auto top1 = search_vector(index, std::vector<float>{0, 1}, 1);
  EXPECT_EQ(*top1, (RankedList{{id_of(3), 0.8f}}));
}

// A plain loop: normalise, then one dot product per vector in element order.
std::vector<float> plain_scores(const std::vector<std::vector<float>>& vectors,
                                std::vector<float> query) {
  // Sums run in float and in element order. Rounding depends on both, so a double or a reordered
  // sum here would break the bitwise comparison.
  auto unit = [](std::vector<float>& v) {
    float s = 0;
    for (float x : v) s += x * x;
    float len = std::sqrt(s);
    // A zero vector, or one whose squared length overflows, is left as it is; dividing a zero
    // vector by its length would turn it into NaN.
    if (s > 0 && std::isfinite(len)) {
      for (float& x : v) x /= len;
    }
  };
  unit(query);
  std::vector<float> out;
  // Taken by value, so normalising does not change the caller's vectors.
  for (std::vector<float> v : vectors) {
    unit(v);
    float dot = 0;
    for (size_t e = 0; e < v.size(); ++e) dot += query[e] * v[e];
    out.push_back(dot);
  }
  return out;
}

// Scores are bit-identical to the plain loop for sizes around the block and
// group widths, and the ranking is the full sort cut to k: with the vectors
// kept in the index, read from the buckets (sourced), and sourced until an
// element type that cannot be read in place comes half way.
TEST(VectorSearch, MatchesPlainLoopBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (int mode : {0, 1, 2}) {
    for (size_t n : {1, 7, 8, 9, 31, 32, 33, 100, 257}) {
      for (uint32_t dim : {1, 3, 16, 97}) {
        std::vector<std::vector<float>> vectors(n, std::vector<float>(dim));
        VectorIndexBuilder b("m", 0, mode != 0 ? 0 : SIZE_MAX);
        for (size_t i = 0; i < n; ++i) {
          for (float& x : vectors[i]) x = normal(rng);
          if (i % 5 == 0) vectors[i] = vectors[i / 2];  // equal scores, ties by id
          Embedding e = f32("m", vectors[i]);
          if (mode == 2 && i == n / 2) {
            e.dtype = DType::kF64;
            e.vector.clear();
            for (float x : vectors[i]) {
              auto d = std::bit_cast<std::array<uint8_t, 8>>(static_cast<double>(x));
              e.vector.insert(e.vector.end(), d.begin(), d.end());
            }
          }
          SharedBytes bucket = i % 3 == 0 ? nullptr : bucket_of(e);
          ASSERT_TRUE(b.add(id_of(static_cast<unsigned>(i)), e, std::nullopt, bucket).has_value());
        }
        VectorIndex index = std::move(b).finish();
        EXPECT_EQ(index.sourced(), mode == 1) << n << "x" << dim;
        std::vector<float> query(dim);
        for (float& x : query) x = normal(rng);
        std::vector<float> want = plain_scores(vectors, query);

        std::vector<float> unit = query;
        float s = 0;
        for (float x : unit) s += x * x;
        for (float& x : unit) x /= std::sqrt(s);
        std::vector<float> got = score_all(index, unit);
        ASSERT_EQ(got.size(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << n << "x" << dim;

        RankedList all;
        for (size_t i = 0; i < n; ++i) all.push_back({id_of(static_cast<unsigned>(i)), want[i]});
        std::stable_sort(all.begin(), all.end(), [](const ScoredId& x, const ScoredId& y) {
          return x.score != y.score ? x.score > y.score : x.id < y.id;
        });
        size_t k = std::min<size_t>(n, 10);
        auto top = search_vector(index, query, 10);
        ASSERT_TRUE(top.has_value());
        EXPECT_EQ(*top, RankedList(all.begin(), all.begin() + static_cast<ptrdiff_t>(k)));
      }
    }
  }
}

// Carrying an index forward across random changes gives exactly the index a
// fresh build over the changed node set gives, or asks for a fresh build.
TEST(VectorIndexCarryForward, EqualsFreshBuild) {
  std::mt19937 rng(9);
  auto random_embedding = [&](uint32_t dims_from) {
    uint32_t dim = dims_from + rng() % 2;  // mostly dim 4, some dim 5
    std::vector<float> v(dim);
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 9) - 4);
    return f32(rng() % 10 == 0 ? "other" : "m", v);
  };
  // Each embedding is filed for a version of its node of its own.
  uint32_t versions_made = 0;
  auto next_version = [&] {
    uint32_t n = ++versions_made;
    return Cid::mint(ByteView(reinterpret_cast<const uint8_t*>(&n), sizeof n));
  };
  std::map<StableId, Cid> versions;
  // Sourced (half the rounds) or not; the fresh build to compare with is
  // not, so the floats read from buckets are checked against kept ones.
  auto fresh = [&](const std::map<StableId, Embedding>& state, bool sourced = false) {
    VectorIndexBuilder b("m", 0, sourced ? 0 : SIZE_MAX);
    for (const auto& [id, e] : state) {
      EXPECT_TRUE(b.add(id, e, versions.at(id), bucket_of(e)).has_value());
    }
    return std::move(b).finish();
  };
  auto same = [](const VectorIndex& a, const VectorIndex& b) {
    EXPECT_EQ(a.dim(), b.dim());
    EXPECT_EQ(a.dim_source(), b.dim_source());
    ASSERT_EQ(a.ids(), b.ids());
    ASSERT_TRUE(a.has_versions());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a.vector(i), b.vector(i));
      EXPECT_EQ(a.version(i), b.version(i));
    }
  };

  int carried = 0;
  int rebuilt = 0;
  for (int round = 0; round < 40; ++round) {
    std::map<StableId, Embedding> state;
    for (unsigned i = 0; i < 40; ++i) {
      if (rng() % 3 != 0) {
        state[id_of(i * 10)] = random_embedding(4);
        versions.insert_or_assign(id_of(i * 10), next_version());
      }
    }
    VectorIndex index = fresh(state, round % 2 == 1);
    EXPECT_EQ(index.sourced(), round % 2 == 1);
    for (int commit = 0; commit < 10; ++commit) {
      std::vector<StableId> removed;
      std::vector<NodeEmbedding> added;
      int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        // Half the changes touch an existing node, the first one often.
        StableId id = id_of(static_cast<unsigned>(rng() % 450));
        if (!state.empty() && rng() % 2 == 0) {
          auto it = state.begin();
          if (rng() % 4 != 0) std::advance(it, rng() % state.size());
          id = it->first;
        }
        if (std::any_of(added.begin(), added.end(),
                        [&](const NodeEmbedding& a) { return a.node == id; })) {
          continue;  // one change per node and commit
        }
        if (state.contains(id) && rng() % 2 == 0) {
          removed.push_back(id);  // deleted, or updated without an embedding
          state.erase(id);
        } else {
          Embedding e = random_embedding(4);
          Cid version = next_version();
          added.push_back({id, e, version, rng() % 2 == 0 ? bucket_of(e) : nullptr});
          state[id] = e;  // new, or a new version replacing the old one
          versions.insert_or_assign(id, version);
        }
      }
      // Both from a shared index (copied) and from one moved in (reused).
      VectorIndex moved = index;
      auto next = commit % 2 == 0
                      ? VectorIndexBuilder::carry_forward(index, removed, added)
                      : VectorIndexBuilder::carry_forward(std::move(moved), removed, added);
      ASSERT_TRUE(next.has_value());
      VectorIndex want = fresh(state);
      if (next->has_value()) {
        ++carried;
        EXPECT_EQ((*next)->sourced(), index.sourced());
        same(**next, want);
        if (want.dim() > 0) {
          std::vector<float> query(want.dim(), 1.0f);
          query[0] = -2.0f;
          EXPECT_EQ(search_vector(**next, query, 12), search_vector(want, query, 12));
        }
      } else {
        ++rebuilt;
      }
      index = fresh(state, round % 2 == 1);
    }
  }
  EXPECT_GT(carried, 200);
  EXPECT_GT(rebuilt, 0);
}

TEST(VectorIndexCarryForward, AppendAtTheEndAndErrors) {
  VectorIndex base = build({{1, f32("m", {1, 0})}, {2, f32("m", {0, 1})}});
  // No embedding of the model before: the added ones make the index.
  VectorIndex none = VectorIndexBuilder("m").finish();
  std::vector<NodeEmbedding> added = {{id_of(9), f32("m", {0, 2})},
                                      {id_of(8), f32("m", {1, 2, 3})}};
  auto from_none = VectorIndexBuilder::carry_forward(none, {}, added);
  ASSERT_TRUE(from_none.has_value() && from_none->has_value());
  EXPECT_EQ((*from_none)->dim(), 3u);
  EXPECT_EQ((*from_none)->ids(), (std::vector<StableId>{id_of(8)}));
  // Filed without a version: the index knows none.
  EXPECT_FALSE((*from_none)->has_versions());
  EXPECT_EQ((*from_none)->version(0), std::nullopt);

  std::vector<NodeEmbedding> bad = {{id_of(5), raw(DType::kF32, 2, Bytes(7))},
                                    {id_of(4), raw(DType::kF32, 2, Bytes(6))}};
  auto err = VectorIndexBuilder::carry_forward(base, {}, bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), Error::embedding_size_mismatch(8, 6)) << "the first bad one by id";

  // The node that fixed the dim leaves: only a fresh build knows the next.
  StableId gone[] = {id_of(1)};
  auto unknown = VectorIndexBuilder::carry_forward(base, gone, {});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
}  // namespace tavo
