// The compact codes of a VectorIndex and the search that prunes with them:
// the bound each code promises holds, and the pruned search returns exactly
// the full scan's ranked list, however the index was made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "retrieve/test_ids.h"
#include "tavo/retrieve/kept_blocks.h"
#include "tavo/retrieve/vector_index.h"
#include "tavo/retrieve/vector_math.h"
#include "tavo/retrieve/vector_search.h"

namespace tavo {
namespace {

using testing::id_of;

constexpr size_t kLanes = VectorIndex::kLanes;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Embedding f32(const std::vector<float>& values) {
  return f32_embedding("m", values);
}

VectorIndex build(const std::vector<std::vector<float>>& vectors) {
  VectorIndexBuilder b("m", vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    EXPECT_TRUE(b.add(id_of(static_cast<unsigned>(i)), f32(vectors[i])).has_value());
  }
  return std::move(b).finish();
}

std::vector<float> unit(std::vector<float> q) {
  normalize(q);
  return q;
}

// Today's search: every vector scored, then the top k.
RankedList full_scan(const VectorIndex& index, const std::vector<float>& unit_query, size_t k) {
  return top_k(index.ids(), score_all(index, unit_query), k);
}

// Equal id for id and score bit for bit (NaN and -0 scores too).
::testing::AssertionResult same_list(const RankedList& got, const RankedList& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " entries, want " << want.size();
  }
  for (size_t r = 0; r < got.size(); ++r) {
    if (got[r].id != want[r].id || testing::bits(got[r].score) != testing::bits(want[r].score)) {
      return ::testing::AssertionFailure()
             << "rank " << r << ": " << got[r].id.to_string() << " " << got[r].score << ", want "
             << want[r].id.to_string() << " " << want[r].score;
    }
  }
  return ::testing::AssertionSuccess();
}

int8_t code_of(const VectorIndex& index, size_t i, size_t e) {
  return index.code_block(i / kLanes)[e * kLanes + i % kLanes];
}

// Vectors that make the pruning work hard: random ones, exact copies of
// earlier ones (equal scores, ties by id), tiny perturbations of one vector
// (scores a few units in the last place apart) and vectors of small integers
// (many exact ties).
std::vector<std::vector<float>> crowded(std::mt19937& rng, size_t n, uint32_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> centre(dim);
  for (float& x : centre) x = normal(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    std::vector<float>& v = out[i];
    switch (rng() % 5) {
      case 0:
        if (i > 0) {
          v = out[rng() % i];
          break;
        }
        [[fallthrough]];
      case 1:
        for (float& x : v) x = normal(rng);
        break;
      case 2:
        v = centre;
        v[rng() % dim] += normal(rng) * 1e-6f;
        break;
      case 3:
        for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 5) - 2);
        if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) v[0] = 1;
        break;
      default:
        v = centre;
        break;
    }
  }
  return out;
}

// Queries of several kinds for those vectors, not normalised: random, one of
// the vectors, one near a vector.
std::vector<std::vector<float>> queries(std::mt19937& rng,
                                        const std::vector<std::vector<float>>& vectors) {
  std::normal_distribution<float> normal;
  uint32_t dim = static_cast<uint32_t>(vectors[0].size());
  std::vector<float> random(dim);
  for (float& x : random) x = normal(rng);
  std::vector<float> near = vectors[rng() % vectors.size()];
  for (float& x : near) x += 0.01f * normal(rng);
  return {random, vectors[rng() % vectors.size()], near};
}

// Every code keeps its promise: for any query, the float sum of query times
// code, scaled, lies within ||q|| * error + 2^-23 |approximation| (+ a term
// for underflow) of the exact score. Queries along an entry's residual make
// the Cauchy-Schwarz step tight.
TEST(VectorCodes, ErrorBoundsTheExactScore) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (uint32_t dim : {1u, 2u, 5u, 8u, 37u, 384u}) {
    std::vector<std::vector<float>> vectors = crowded(rng, 41, dim);
    // Mixed magnitudes: one large element, the rest tiny.
    std::vector<float> spiky(dim, 1e-4f);
    spiky[0] = 1;
    vectors.push_back(spiky);
    VectorIndex index = build(vectors);
    size_t tight = 0;
    for (size_t i = 0; i < index.size(); ++i) {
      std::vector<float> v = index.vector(i);
      float scale = index.code_scales(i / kLanes)[i % kLanes];
      float error = index.code_error(i);
      ASSERT_TRUE(std::isfinite(error)) << "a unit vector has a usable code";
      std::vector<float> residual(dim);
      for (size_t e = 0; e < dim; ++e) {
        residual[e] = v[e] - scale * static_cast<float>(code_of(index, i, e));
      }
      std::vector<std::vector<float>> qs = queries(rng, vectors);
      qs.push_back(residual);
      for (std::vector<float> q : qs) {
        q = unit(q);
        for (int sign : {1, -1}) {
          double q_length = 0;
          for (float& x : q) {
            x = -x;
            q_length += static_cast<double>(x) * x;
          }
          float sum = 0;
          for (size_t e = 0; e < dim; ++e) sum += q[e] * static_cast<float>(code_of(index, i, e));
          float approx = scale * sum;
          double gap = std::fabs(static_cast<double>(index.dot(i, q)) - approx);
          double allowed = std::sqrt(q_length) * error + 0x1p-23 * std::fabs(approx) + 1e-40;
          ASSERT_LE(gap, allowed) << dim << " " << i << " " << sign;
          if (gap > 0.5 * allowed) ++tight;
        }
      }
    }
    if (dim > 1) {
      EXPECT_GT(tight, 0u) << "the residual queries come close to the bound";
    }
  }
}

// The pruned search equals the full scan for indexes of every size around
// the block edges (and past the stretch of blocks it bounds at a time), dims
// that are and are not multiples of 8, crowded and tied scores, k from 1 past
// the size; search_vector agrees too.
TEST(VectorCodes, SearchEqualsFullScan) {
  std::mt19937 rng(11);
  size_t pruned = 0;
  size_t cases = 0;
  for (size_t n : {1, 7, 8, 9, 31, 32, 33, 64, 65, 200, 1000, 4200}) {
    for (uint32_t dim : {1u, 3u, 8u, 13u, 64u, 97u}) {
      std::vector<std::vector<float>> vectors = crowded(rng, n, dim);
      VectorIndex index = build(vectors);
      for (const std::vector<float>& raw : queries(rng, vectors)) {
        std::vector<float> q = unit(raw);
        for (size_t k : {size_t{1}, size_t{2}, size_t{8}, size_t{9}, n / 2, n - 1, n, n + 3}) {
          ++cases;
          RankedList want = full_scan(index, q, k);
          auto codes = search_vector_codes(index, q, k, nullptr, SIZE_MAX);
          if (codes) {
            ++pruned;
            ASSERT_TRUE(same_list(*codes, want)) << n << " x " << dim << " k " << k;
          } else {
            ASSERT_TRUE(k == 0 || k >= n) << "only k past the entries needs the full scan";
          }
          ASSERT_TRUE(same_list(search_vector(index, raw, k).value(), want))
              << n << " x " << dim << " k " << k;
        }
      }
    }
  }
  EXPECT_GT(pruned, cases / 2);
}

// Filtered search: the codes among the kept positions give what scoring just
// those entries gives, and search_vector_among agrees.
TEST(VectorCodes, SearchAmongEqualsScoringTheKept) {
  std::mt19937 rng(17);
  for (size_t n : {40, 300, 2000, 4200}) {
    for (uint32_t dim : {5u, 32u}) {
      std::vector<std::vector<float>> vectors = crowded(rng, n, dim);
      VectorIndex index = build(vectors);
      for (int keep_one_in : {1, 2, 9, 40}) {
        std::vector<size_t> at;
        std::vector<StableId> among;
        for (size_t i = 0; i < n; ++i) {
          if (rng() % keep_one_in == 0) {
            at.push_back(i);
            among.push_back(index.ids()[i]);
          }
        }
        std::vector<float> raw = queries(rng, vectors)[rng() % 3];
        std::vector<float> q = unit(raw);
        std::vector<float> all = score_all(index, q);
        std::vector<float> kept_scores;
        for (size_t i : at) kept_scores.push_back(all[i]);
        for (size_t k : {size_t{1}, size_t{10}, at.size() / 2, at.size() + 1}) {
          RankedList want = top_k(among, kept_scores, k);
          auto codes = search_vector_codes(index, q, k, &at, SIZE_MAX);
          if (k > 0 && k < at.size()) {
            ASSERT_TRUE(codes.has_value());
            EXPECT_TRUE(same_list(*codes, want))
                << n << " " << dim << " " << keep_one_in << " " << k;
          }
          EXPECT_TRUE(same_list(search_vector_among(index, raw, k, among).value(), want));
        }
      }
    }
  }
}

// The search that checks entries as it goes gives what scoring just the kept
// entries gives, offering each entry at most once, for kept sets of every
// density, batches of one and more, and entries without a usable code.
TEST(VectorCodes, CheckedSearchEqualsScoringTheKept) {
  std::mt19937 rng(19);
  for (size_t n : {1, 40, 300, 2000}) {
    for (uint32_t dim : {5u, 32u}) {
      const std::vector<std::vector<float>> plain = crowded(rng, n, dim);
      std::vector<std::vector<float>> vectors = plain;
      if (n > 10) {
        vectors[3][1] = kNaN;
        std::fill(vectors[7].begin(), vectors[7].end(), 0.0f);
      }
      VectorIndex index = build(vectors);
      for (int keep_one_in : {1, 2, 9, 40}) {
        std::vector<char> kept(n);
        std::vector<StableId> among;
        for (size_t i = 0; i < n; ++i) {
          kept[i] = rng() % keep_one_in == 0;
          if (kept[i]) among.push_back(index.ids()[i]);
        }
        std::vector<float> raw = queries(rng, plain)[rng() % 3];
        std::vector<float> all = score_all(index, unit(raw));
        std::vector<float> kept_scores;
        for (size_t i = 0; i < n; ++i) {
          if (kept[i]) kept_scores.push_back(all[i]);
        }
        for (size_t k : {size_t{1}, size_t{10}, among.size() / 2 + 1, among.size() + 1}) {
          for (size_t batch : {size_t{1}, size_t{64}}) {
            std::vector<char> offered(n);
            auto accept = [&](std::span<const size_t> positions,
                              std::vector<char>& keep) -> Result<bool> {
              for (size_t j = 0; j < positions.size(); ++j) {
                EXPECT_FALSE(offered[positions[j]]) << "offered twice";
                offered[positions[j]] = 1;
                keep[j] = kept[positions[j]];
              }
              return true;
            };
            auto got = search_vector_checked(index, raw, k, batch, accept);
            ASSERT_TRUE(got.has_value() && got->has_value());
            EXPECT_TRUE(same_list(**got, top_k(among, kept_scores, k)))
                << n << " " << dim << " " << keep_one_in << " k " << k << " batch " << batch;
          }
        }
      }
    }
  }
}

// The checker's error ends the search, and so does its asking to stop; a
// query the codes cannot bound is left to the caller; a query of another
// length is refused.
TEST(VectorCodes, CheckedSearchEdges) {
  std::mt19937 rng(29);
  VectorIndex index = build(crowded(rng, 100, 8));
  auto refuse = [](std::span<const size_t>, std::vector<char>&) -> Result<bool> {
    return std::unexpected(Error::io("checker failed"));
  };
  auto none = [](std::span<const size_t>, std::vector<char>&) -> Result<bool> { return true; };
  size_t calls = 0;
  auto stop = [&](std::span<const size_t>, std::vector<char>&) -> Result<bool> {
    ++calls;
    return false;
  };
  auto failed = search_vector_checked(index, std::vector<float>(8, 1.0f), 5, 16, refuse);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), Error::io("checker failed").message());
  EXPECT_EQ(search_vector_checked(index, std::vector<float>(8, 1.0f), 5, 16, none)->value().size(),
            0u);
  EXPECT_FALSE(search_vector_checked(index, std::vector<float>(8, 1.0f), 5, 16, stop)->has_value());
  EXPECT_EQ(calls, 1u);
  EXPECT_FALSE(search_vector_checked(index, std::vector<float>(8, 0.0f), 5, 16, none)->has_value());
  std::vector<float> with_nan(8, 1.0f);
  with_nan[2] = kNaN;
  EXPECT_FALSE(search_vector_checked(index, with_nan, 5, 16, none)->has_value());
  EXPECT_FALSE(search_vector_checked(index, std::vector<float>(7, 1.0f), 5, 16, none).has_value());
}

// The codes of a carried index and of one read back from bytes are exactly a
// fresh build's, and so are the searches over them.
void expect_same_codes(const VectorIndex& got, const VectorIndex& want) {
  ASSERT_EQ(got.ids(), want.ids());
  ASSERT_EQ(got.dim(), want.dim());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got.vector(i), want.vector(i));
    ASSERT_EQ(testing::bits(got.code_error(i)), testing::bits(want.code_error(i))) << i;
    ASSERT_EQ(got.code_scales(i / kLanes)[i % kLanes], want.code_scales(i / kLanes)[i % kLanes]);
    for (size_t e = 0; e < want.dim(); ++e) ASSERT_EQ(code_of(got, i, e), code_of(want, i, e));
  }
}

TEST(VectorCodes, CarriedForwardCodesMatchAFreshBuild) {
  std::mt19937 rng(23);
  std::normal_distribution<float> normal;
  const uint32_t dim = 11;
  auto random_vector = [&] {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  for (int round = 0; round < 6; ++round) {
    std::map<StableId, std::vector<float>> state;
    for (unsigned i = 0; i < 150; ++i) {
      if (rng() % 3 != 0) state[id_of(i * 4 + 1)] = random_vector();
    }
    auto fresh = [&] {
      VectorIndexBuilder b("m");
      for (const auto& [id, v] : state) EXPECT_TRUE(b.add(id, f32(v)).has_value());
      return std::move(b).finish();
    };
    VectorIndex index = fresh();
    for (int commit = 0; commit < 25; ++commit) {
      // A burst of inserts, removals and updates anywhere (shifting what
      // follows), never touching the first node, which fixes the dim.
      std::vector<StableId> removed;
      std::vector<NodeEmbedding> added;
      std::map<StableId, bool> touched;
      int changes = 1 + static_cast<int>(rng() % 12);
      for (int c = 0; c < changes; ++c) {
        StableId id = id_of(2 + static_cast<unsigned>(rng() % 640));
        if (touched.contains(id)) continue;
        touched[id] = true;
        if (state.contains(id) && rng() % 2 == 0) {
          removed.push_back(id);
          state.erase(id);
        } else {
          state[id] = random_vector();
          added.push_back({id, f32(state[id])});
        }
      }
      VectorIndex shared = index;
      auto next = commit % 2 == 0
                      ? VectorIndexBuilder::carry_forward(shared, removed, added)
                      : VectorIndexBuilder::carry_forward(std::move(shared), removed, added);
      ASSERT_TRUE(next.has_value() && next->has_value());
      VectorIndex want = fresh();
      expect_same_codes(**next, want);
      std::vector<float> q = unit(random_vector());
      for (size_t k : {1, 20}) {
        auto codes = search_vector_codes(**next, q, k, nullptr, SIZE_MAX);
        ASSERT_TRUE(codes.has_value());
        EXPECT_TRUE(same_list(*codes, full_scan(want, q, k)));
      }
      index = std::move(**next);
    }
  }
}

// Any digest serves the kept blocks' checks: FNV-1a.
uint64_t fnv(const uint8_t* data, size_t size) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001b3u;
  return h;
}

// `payload` as a store keeps it: blocks of `block_bytes`, `per_piece` to a
// piece, each piece a copy of its own, with a digest of each block. The
// copies stay writable, to damage them.
struct Pieces {
  std::shared_ptr<std::vector<Bytes>> copies;
  std::shared_ptr<const KeptBlocks> blocks;
};

Pieces keep(ByteView payload, size_t block_bytes, size_t per_piece) {
  auto copies = std::make_shared<std::vector<Bytes>>();
  std::vector<uint64_t> digests;
  for (size_t at = 0; at < payload.size(); at += block_bytes) {
    digests.push_back(fnv(payload.data() + at, block_bytes));
  }
  for (size_t at = 0; at < payload.size(); at += per_piece * block_bytes) {
    ByteView piece = payload.subspan(at, std::min(per_piece * block_bytes, payload.size() - at));
    copies->emplace_back(piece.begin(), piece.end());
  }
  std::vector<const uint8_t*> pieces;
  for (const Bytes& copy : *copies) pieces.push_back(copy.data());
  return {copies, std::make_shared<const KeptBlocks>(copies, std::move(pieces), per_piece,
                                                     block_bytes, std::move(digests), &fnv)};
}

struct KeptIndex {
  Pieces vectors, codes, versions;
  std::optional<VectorIndex> index;
};

// `index` saved and read back with its vectors, codes and versions kept in
// pieces of 3, 2 and 4 blocks.
KeptIndex read_back(const VectorIndex& index) {
  Bytes bytes, codes, versions;
  index.append_bytes(bytes);
  index.append_code_blocks(codes);
  index.append_version_blocks(versions);
  KeptIndex out{keep(index.vector_bytes(), index.vector_block_bytes(), 3),
                keep(codes, index.code_block_bytes(), 2),
                keep(versions, index.version_block_bytes(), 4), std::nullopt};
  ByteView ids = index.id_bytes();
  out.index =
      VectorIndexBuilder::from_kept(bytes, ids.size(),
                                    [&](std::span<uint8_t> to) {
                                      if (!ids.empty())
                                        std::memcpy(to.data(), ids.data(), to.size());
                                      return true;
                                    },
                                    {out.vectors.blocks, out.codes.blocks, out.versions.blocks});
  return out;
}

VectorIndex build_with_versions(const std::vector<std::vector<float>>& vectors) {
  VectorIndexBuilder b("m", vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    Cid version = Cid::mint(ByteView(reinterpret_cast<const uint8_t*>(&i), sizeof i));
    EXPECT_TRUE(b.add(id_of(static_cast<unsigned>(i)), f32(vectors[i]), version).has_value());
  }
  return std::move(b).finish();
}

TEST(VectorCodes, ReadBackFromKeptBlocksMatches) {
  std::mt19937 rng(29);
  for (size_t n : {0, 5, 8, 77}) {
    std::vector<std::vector<float>> vectors = crowded(rng, n == 0 ? 1 : n, 19);
    vectors.resize(n);
    VectorIndex index = build_with_versions(vectors);
    KeptIndex back = read_back(index);
    ASSERT_TRUE(back.index.has_value());
    EXPECT_EQ(back.index->read_back(), n > 0);
    expect_same_codes(*back.index, index);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(back.index->version(i), index.version(i));
    EXPECT_EQ(back.index->memory_bytes(), n * sizeof(StableId)) << "kept blocks are not counted";
    if (n > 1) {
      std::vector<float> q = unit(queries(rng, vectors)[0]);
      auto codes = search_vector_codes(*back.index, q, n / 2 + 1, nullptr, SIZE_MAX);
      ASSERT_TRUE(codes.has_value());
      EXPECT_TRUE(same_list(*codes, full_scan(index, q, n / 2 + 1)));
      EXPECT_TRUE(same_list(full_scan(*back.index, q, n), full_scan(index, q, n)));
    }
    EXPECT_FALSE(back.index->damaged());
    // Carried forward over nodes of greater ids, it keeps its blocks but the
    // last piece of each and adds the new entries after them, again and
    // again; over a removal it is copied into memory. Either way it is what
    // the carry of the index in memory gives.
    if (n > 0) {
      std::optional<VectorIndex> carried = std::move(back.index);
      std::optional<VectorIndex> want = std::move(index);
      const std::vector<std::pair<std::vector<unsigned>, bool>> steps = {
          {{1000}, false},
          {{1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}, false},
          {{1010}, false},
          {{}, true}};
      for (const auto& [ids, removes] : steps) {
        std::vector<NodeEmbedding> added;
        for (unsigned id : ids) {
          std::vector<float> v(19);
          for (float& x : v) x = std::uniform_real_distribution<float>(-1, 1)(rng);
          Cid version = Cid::mint(ByteView(reinterpret_cast<const uint8_t*>(&id), sizeof id));
          added.push_back({id_of(id), f32(v), version});
        }
        std::vector<StableId> removed;
        if (removes) removed.push_back(carried->ids()[carried->size() / 2]);
        auto next = VectorIndexBuilder::carry_forward(std::move(*carried), removed, added);
        auto next_want = VectorIndexBuilder::carry_forward(std::move(*want), removed, added);
        ASSERT_TRUE(next.has_value() && next->has_value() && next_want->has_value());
        carried = std::move(**next);
        want = std::move(**next_want);
        EXPECT_EQ(carried->read_back(), !removes);
        EXPECT_EQ(carried->kept_as_read(), removes);
        ASSERT_EQ(carried->ids(), want->ids());
        expect_same_codes(*carried, *want);
        for (size_t i = 0; i < want->size(); ++i) EXPECT_EQ(carried->version(i), want->version(i));
        std::vector<float> q = unit(queries(rng, vectors)[0]);
        EXPECT_TRUE(same_list(full_scan(*carried, q, 7), full_scan(*want, q, 7)));
        EXPECT_FALSE(carried->damaged());
      }
    }
  }
}

// One byte changed in a kept block of vectors, codes or versions: whatever
// reads that block marks the index damaged, and carrying it forward fails.
TEST(VectorCodes, DamagedKeptBlocksAreFoundWhereUsed) {
  std::mt19937 rng(31);
  std::vector<std::vector<float>> vectors = crowded(rng, 77, 19);
  VectorIndex index = build_with_versions(vectors);
  std::vector<float> q = unit(queries(rng, vectors)[0]);
  auto read_all = [&](const VectorIndex& x) {
    (void)score_all(x, q);
    (void)search_vector_codes(x, q, 5, nullptr, SIZE_MAX);
    for (size_t i = 0; i < x.size(); ++i) (void)x.version(i);
  };
  KeptIndex whole = read_back(index);
  read_all(*whole.index);
  EXPECT_FALSE(whole.index->damaged());
  for (Pieces KeptIndex::* part : {&KeptIndex::vectors, &KeptIndex::codes, &KeptIndex::versions}) {
    KeptIndex back = read_back(index);
    Bytes& piece = (*(back.*part).copies)[1];
    piece[piece.size() / 2] ^= 0x10;
    EXPECT_FALSE(back.index->damaged()) << "nothing read yet";
    read_all(*back.index);
    EXPECT_TRUE(back.index->damaged());
    auto carried = VectorIndexBuilder::carry_forward(*back.index, {}, {});
    ASSERT_TRUE(carried.has_value());
    EXPECT_FALSE(carried->has_value());
  }
}

// Values no code can stand for, and queries the bounds cannot hold for, give
// the full scan's list: entries without a usable code are always scored, a
// query that is not of unit length takes the full scan.
TEST(VectorCodes, UnusableValuesGiveTheFullScanResult) {
  std::mt19937 rng(31);
  std::normal_distribution<float> normal;
  const uint32_t dim = 12;
  std::vector<std::vector<float>> vectors(300, std::vector<float>(dim));
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
  }
  struct Odd {
    size_t at;
    float value;  // in element 3; 0 makes the whole vector zero
  };
  const Odd odd[] = {{4, kNaN}, {9, kInf},   {10, -kInf}, {100, 0},
                     {101, 0},  {299, kNaN}, {150, 3e38f}};
  for (const Odd& o : odd) {
    if (o.value == 0) {
      std::fill(vectors[o.at].begin(), vectors[o.at].end(), 0.0f);
    } else {
      vectors[o.at][3] = o.value;
    }
  }
  VectorIndex index = build(vectors);
  for (const Odd& o : odd) EXPECT_EQ(index.code_error(o.at), kInf) << o.at;

  std::vector<float> plain(dim);
  for (float& x : plain) x = normal(rng);
  std::vector<float> with_nan = plain;
  with_nan[0] = kNaN;
  std::vector<float> with_inf = plain;
  with_inf[5] = kInf;
  const std::vector<float> qs[] = {plain, with_nan, with_inf, std::vector<float>(dim, 0.0f),
                                   std::vector<float>(dim, 1e-30f)};
  for (const std::vector<float>& raw : qs) {
    std::vector<float> q = unit(raw);
    for (size_t k : {1, 3, 150, 295, 299, 300, 400}) {
      RankedList want = full_scan(index, q, k);
      EXPECT_TRUE(same_list(search_vector(index, raw, k).value(), want)) << k;
      auto codes = search_vector_codes(index, q, k, nullptr, SIZE_MAX);
      if (codes) {
        EXPECT_TRUE(same_list(*codes, want)) << k;
      }
    }
  }
  // The plain query settles through the codes even with those entries in.
  EXPECT_TRUE(search_vector_codes(index, unit(plain), 3, nullptr, SIZE_MAX).has_value());
  EXPECT_FALSE(search_vector_codes(index, unit(with_nan), 3, nullptr, SIZE_MAX).has_value());
  EXPECT_FALSE(
      search_vector_codes(index, std::vector<float>(dim, 0.0f), 3, nullptr, SIZE_MAX).has_value());
}

}  // namespace
}  // namespace tavo
