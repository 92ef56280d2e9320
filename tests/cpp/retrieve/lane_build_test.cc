// Building the vector and sparse indexes from committed repositories: which
// node versions and embeddings go in, the build errors, and the diagnostics
// TAVO_DEBUG_VEC turns on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "retrieve/retrieve_fixture.h"
#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/retrieve/sparse_build.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/retrieve/vector_search.h"

namespace tavo {
namespace {

using testing::add_embedded;
using testing::add_ok;
using testing::commit_ok;
using testing::f32_entry;
using testing::id_of;
using testing::le_bytes;
using testing::make_node;
using testing::raw_entry;

// Sets TAVO_DEBUG_VEC (or unsets it for nullptr) for the guard's lifetime.
class DebugVec {
 public:
  explicit DebugVec(const char* value) {
    if (value) {
      setenv("TAVO_DEBUG_VEC", value, 1);
    } else {
      unsetenv("TAVO_DEBUG_VEC");
    }
  }
  // Unsets instead of restoring, so a value the process had before the guard is gone once the
  // guard ends. ReadAtEveryBuild counts on this: its last build runs with no guard alive and must
  // print nothing.
  ~DebugVec() { unsetenv("TAVO_DEBUG_VEC"); }
};

// A failed build is recorded as a non-fatal failure and an empty index comes back, so the calling
// test carries on and its later checks on ids or size fail too.
VectorIndex build_ok(const ReadonlyRepo& r, std::string_view model) {
  auto index = build_vector_index(r, model);
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return index ? std::move(*index) : VectorIndex();
}

// A new repository has no head commit, so there is no node tree to walk. Both builders must report
// that as an error and not return an empty index.
TEST(LaneBuild, NeedsACommit) {
  testing::MemoryRepo m;
  EXPECT_EQ(build_vector_index(m.repo, "m").error(), Error::not_initialized());
  EXPECT_EQ(build_sparse_index(m.repo, "v").error(), Error::not_initialized());
}

TEST(VectorBuild, NoEmbeddingOfTheModelGivesAnEmptyLane) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "M"));
  // Node 2 does have an embedding, but filed under another model. With nothing added for "m", no
  // vector ever sets the dim, which is why 0 is expected below.
  add_embedded(tx, make_node(id_of(2), "M"), f32_entry("other", {1, 0}));
  ReadonlyRepo r = commit_ok(std::move(tx));
  VectorIndex index = build_ok(r, "m");
  EXPECT_EQ(index.model(), "m");
  EXPECT_EQ(index.dim(), 0u);
  EXPECT_TRUE(index.empty());
  // Lengths 2 and 7 differ from the index dim of 0, yet they must give an empty list and not the
  // dim mismatch error that a filled index returns.
  for (size_t len : {0, 2, 7}) {
    EXPECT_EQ(search_vector(index, std::vector<float>(len, 1.0f), 10), Result<RankedList>());
  }
}

TEST(VectorBuild, StoredElementTypesAreConvertedAndNormalised) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  // f16 1.0 and 0.0; i8 and f64 (3, 4); an all-zero f32 vector stays as it is.
  add_embedded(tx, make_node(id_of(1), "M"),
               raw_entry("m", DType::kF16, 2, le_bytes<uint16_t>({0x3C00, 0x0000})));
  // (3, 4) has length 5, so it is stored as (3/5, 4/5) = (0.6, 0.8). The f64 vector of node 3 has
  // the same values and must end up with the same floats.
  add_embedded(tx, make_node(id_of(2), "M"),
               raw_entry("m", DType::kI8, 2, le_bytes<int8_t>({3, 4})));
  add_embedded(tx, make_node(id_of(3), "M"),
               raw_entry("m", DType::kF64, 2, le_bytes<double>({3, 4})));
  // The length here is 0, so dividing by it would give NaN in both elements. The vector has to go
  // in undivided.
  add_embedded(tx, make_node(id_of(4), "M"), f32_entry("m", {0, 0}));
  ReadonlyRepo r = commit_ok(std::move(tx));

  VectorIndex index = build_ok(r, "m");
  ASSERT_EQ(index.ids(), (std::vector<StableId>{id_of(1), id_of(2), id_of(3), id_of(4)}));
  EXPECT_EQ(index.dim(), 2u);
  EXPECT_EQ(index.vector(0), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(index.vector(1), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(index.vector(2), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(index.vector(3), (std::vector<float>{0.0f, 0.0f}));

  // Against the query (1, 0) each score is just the vector's first element. Nodes 2 and 3 tie at
  // 0.6 and are expected in id order, and the zero vector is still listed, with score 0.
  RankedList hits = *search_vector(index, std::vector<float>{1.0f, 0.0f}, 10);
  EXPECT_EQ(hits,
            (RankedList{{id_of(1), 1.0f}, {id_of(2), 0.6f}, {id_of(3), 0.6f}, {id_of(4), 0.0f}}));
}

TEST(VectorBuild, FirstDimWinsAndLaterDimsAreSkipped) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  // Node 1 is added to the index first and fixes the dim at 3. Node 2 with dim 4 is then left out
  // without failing the build, and node 3 with dim 3 still goes in after it.
  add_embedded(tx, make_node(id_of(1), "M"), f32_entry("m", {1, 0, 0}));
  add_embedded(tx, make_node(id_of(2), "M"), f32_entry("m", {0, 1, 0, 0}));
  add_embedded(tx, make_node(id_of(3), "M"), f32_entry("m", {0, 0, 1}));
  ReadonlyRepo r = commit_ok(std::move(tx));

  VectorIndex index = build_ok(r, "m");
  EXPECT_EQ(index.dim(), 3u);
  EXPECT_EQ(index.ids(), (std::vector<StableId>{id_of(1), id_of(3)}));
  // A stored vector of the wrong dim is passed over, but a query of the wrong dim is an error: 4
  // elements against an index dim of 3.
  auto mismatch = search_vector(index, std::vector<float>{0, 1, 0, 0}, 10);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(),
            "repo: vector dim mismatch: index dim is 3, query dim is 4");
}

TEST(VectorBuild, FollowsTheHeadVersionOfEachNode) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_embedded(tx, make_node(id_of(1), "M"), f32_entry("m", {1, 0}));
  add_embedded(tx, make_node(id_of(2), "M"), f32_entry("m", {0, 1}));
  add_embedded(tx, make_node(id_of(3), "M"), f32_entry("m", {1, 1}));
  ReadonlyRepo r1 = commit_ok(std::move(tx));

  // Node 1 gets a new version without an embedding, node 2 is removed.
  Transaction tx2(r1);
  // Embeddings are found by the Cid of a node version, not by the node's id. The changed property
  // gives node 1 a new Cid, so the embedding of its old version no longer counts for it.
  add_ok(tx2, make_node(id_of(1), "M", {{"changed", true}}));
  tx2.remove_node(id_of(2));
  ReadonlyRepo r2 = commit_ok(std::move(tx2));

  // The first commit still gives all three nodes after the second one: a build reads the commit of
  // the repo it is handed. In the second, only node 3 keeps both its place and its embedding.
  EXPECT_EQ(build_ok(r1, "m").size(), 3u);
  EXPECT_EQ(build_ok(r2, "m").ids(), std::vector<StableId>{id_of(3)});
}

TEST(VectorBuild, LookupEmbeddingReadsTheBucketOfOneVersion) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  Cid a = add_embedded(tx, make_node(id_of(1), "M"), f32_entry("m", {1, 2}));
  // Filed under the same node version as the entry for "m", so one bucket now holds two models and
  // the lookup has to choose by model name.
  ASSERT_TRUE(tx.add_embedding(a, f32_entry("n", {3})));
  Cid plain = add_ok(tx, make_node(id_of(2), "M"));
  ReadonlyRepo r = commit_ok(std::move(tx));
  const Commit& head = *r.head_commit();
  // The star unwraps the Result; what is compared is the optional inside it. The embedding comes
  // back as stored, (1, 2), since normalising happens only when the index is built.
  EXPECT_EQ(*lookup_embedding(*m.blocks, head, a, "m"), f32_entry("m", {1, 2}).embedding);
  EXPECT_EQ(*lookup_embedding(*m.blocks, head, a, "n"), f32_entry("n", {3}).embedding);
  // A bucket without the model and, on the next line, a version without a bucket both give an
  // empty optional, not an error.
  EXPECT_EQ(*lookup_embedding(*m.blocks, head, a, "x"), std::nullopt);
  EXPECT_EQ(*lookup_embedding(*m.blocks, head, plain, "m"), std::nullopt);

  // Starts again from the empty repository, so this commit has no embedding at all and therefore
  // no embedding tree root. The lookup must check for that before it reads the root, and answer
  // with an empty optional.
  Transaction tx2(m.repo);
  add_ok(tx2, make_node(id_of(1), "M"));
  ReadonlyRepo bare = commit_ok(std::move(tx2));
  ASSERT_FALSE(bare.head_commit()->embeddings.has_value());
  EXPECT_EQ(*lookup_embedding(*m.blocks, *bare.head_commit(), a, "m"), std::nullopt);
}

TEST(VectorBuild, BrokenBlocksEndTheBuild) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_embedded(tx, make_node(id_of(1), "M"), f32_entry("m", {1, 0, 0}));
  Cid second = add_embedded(tx, make_node(id_of(2), "M"), f32_entry("m", {0, 1, 0}));
  ReadonlyRepo r = commit_ok(std::move(tx));
  // The good bytes of the node and of the bucket are kept so that each kind of damage can be
  // undone before the next; otherwise a later check could fail because of an earlier one.
  SharedBytes node_bytes = *m.blocks->get_required(second);
  // The first star unwraps the Result, the second the optional. The value stored in the embedding
  // tree is the Cid of the bucket block, not the bucket itself.
  Cid bucket = **lookup(*m.blocks, *r.head_commit()->embeddings, embedding_key(second));
  SharedBytes bucket_bytes = *m.blocks->get_required(bucket);

  // A stored vector whose byte length does not match its dim.
  EmbeddingBucket bad;
  // Three f32 elements need 3 * 4 = 12 bytes and only 8 are given, which are the two numbers in
  // the expected message.
  bad.entries.push_back(raw_entry("m", DType::kF32, 3, Bytes(8)));
  // The changed bytes are filed under the bucket's old Cid, so the tree still leads to them. A
  // checked write would give them a Cid of their own that nothing refers to.
  ASSERT_TRUE(m.blocks->put_unverified(bucket, encode_embedding_bucket(bad)->bytes));
  auto r1 = build_vector_index(r, "m");
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error().message(), "object: embedding size mismatch: expected 12 bytes, got 8");
  ASSERT_TRUE(m.blocks->put_unverified(bucket, Bytes(*bucket_bytes)));

  // A node block that is missing, then one that does not decode.
  ASSERT_TRUE(m.blocks->delete_block(second));
  // The error names the missing block. The sparse build gives the same one although node 2 has no
  // sparse embedding, because it must read a node to find that out.
  EXPECT_EQ(build_vector_index(r, "m").error(), Error::not_found(second));
  EXPECT_EQ(build_sparse_index(r, "v").error(), Error::not_found(second));
  ASSERT_TRUE(m.blocks->put_unverified(second, Bytes{0xa0}));
  EXPECT_TRUE(build_vector_index(r, "m").error().is(CodecErrorKind::kDecode));
  EXPECT_TRUE(build_sparse_index(r, "v").error().is(CodecErrorKind::kDecode));
  ASSERT_TRUE(m.blocks->put_unverified(second, Bytes(*node_bytes)));
  // With all blocks put back the build succeeds again, which shows that the errors above came from
  // the damage alone.
  EXPECT_EQ(build_ok(r, "m").size(), 2u);
}

// The straightforward build: every node in id order, its embedding looked up
// from the root of the embedding tree. The ids it would index, or its error.
Result<std::vector<StableId>> reference_ids(const ReadonlyRepo& r, std::string_view model) {
  const Blockstore& store = *r.blockstore();
  VectorIndexBuilder builder{std::string(model)};
  Cursor cursor = TAVO_TRY(Cursor::open(r.blockstore(), r.head_commit()->nodes));
  while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
    // The decoded node is thrown away; only the possible error matters. It comes before the
    // embedding lookup, so for a node with both kinds of damage the node's own error is the one
    // returned.
    TAVO_TRY(decode_node(*TAVO_TRY(store.get_required(entry->second))));
    // Each lookup reads only the chunks on the path to its key, so a missing chunk on no such path
    // goes unnoticed. That is the behaviour the real build is held to.
    auto embedding = TAVO_TRY(lookup_embedding(store, *r.head_commit(), entry->second, model));
    if (embedding) TAVO_TRY(builder.add(entry->first.as_stable_id(), *embedding));
  }
  return std::move(builder).finish().ids();
}

TEST(VectorBuild, DamagedEmbeddingTreesFailOrSucceedAsLookupsWould) {
  // Many buckets, most of them of versions no longer in the node tree, so
  // that some chunks of the embedding tree hold no current node's key.
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  for (unsigned i = 1; i <= 800; ++i) {
    add_embedded(tx, make_node(id_of(i), "M"), f32_entry("m", {1.0f * i, 1}));
  }
  ReadonlyRepo full = commit_ok(std::move(tx));
  Transaction shrink(full);
  for (unsigned i = 1; i <= 800; ++i) {
    // Keeps nodes 40, 80, ... 800, which is 20 of the 800.
    if (i % 40 != 0) shrink.remove_node(id_of(i));
  }
  ReadonlyRepo r = commit_ok(std::move(shrink));

  std::vector<Cid> chunks;
  // Collects the Cid of every chunk of the embedding tree, from the root down, using a stack in
  // place of recursion. Only the items of inner chunks are followed; those of a leaf point to
  // buckets, which are not chunks.
  std::vector<Cid> todo{*r.head_commit()->embeddings};
  while (!todo.empty()) {
    Cid cid = todo.back();
    todo.pop_back();
    chunks.push_back(cid);
    std::shared_ptr<const Chunk> chunk = *load_chunk(*m.blocks, cid, nullptr);
    if (!chunk->leaf) {
      for (const auto& item : chunk->items) todo.push_back(item.second);
    }
  }
  // With too few chunks, each might hold a current key, and the case of harmless damage would
  // never be tried.
  ASSERT_GT(chunks.size(), 10u);

  size_t failed = 0;
  for (const Cid& cid : chunks) {
    SCOPED_TRACE(cid.to_string());
    SharedBytes bytes = *m.blocks->get_required(cid);
    // One chunk is missing at a time and is put back at the end of the round, so the outcome
    // depends on that chunk alone.
    ASSERT_TRUE(m.blocks->delete_block(cid));
    Result<std::vector<StableId>> want = reference_ids(r, "m");
    Result<VectorIndex> got = build_vector_index(r, "m");
    // Fatal, because the lines below read the value or the error of both results according to the
    // reference alone.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->ids(), *want);
    } else {
      EXPECT_EQ(got.error(), want.error());
      ++failed;
    }
    ASSERT_TRUE(m.blocks->put_unverified(cid, Bytes(*bytes)));
  }
  // Both kinds of damage occurred: chunks some lookup reaches, and chunks none does.
  EXPECT_GT(failed, 0u);
  // Removing the root makes the first lookup fail, so some rounds must fail. If all of them did,
  // the build would be reading chunks that no current node needs.
  EXPECT_LT(failed, chunks.size());
  EXPECT_EQ(build_ok(r, "m").ids(), *reference_ids(r, "m"));
}

// Five embedded nodes of model m, one of them filed under m but naming model
// x, one of dim 3 among dim 2, and two nodes without an embedding of m.
class DebugVecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Transaction tx(m.repo);
    // The entry's key is "m" while the embedding inside it names "x". The bucket lookup therefore
    // finds it, but it must not enter the index, as the ids expected in build_stderr show.
    add_embedded(tx, make_node(id_of(1), "M"),
                 EmbeddingEntry{"m", f32_embedding("x", std::vector<float>{1, 0})});
    add_embedded(tx, make_node(id_of(2), "M"), f32_entry("m", {1, 0}));
    add_ok(tx, make_node(id_of(3), "M"));
    add_embedded(tx, make_node(id_of(4), "M"), f32_entry("m", {1, 0, 0}));
    add_embedded(tx, make_node(id_of(5), "M"), f32_entry("m", {0, 1}));
    add_embedded(tx, make_node(id_of(6), "M"), f32_entry("other", {0, 1}));
    add_embedded(tx, make_node(id_of(7), "M"), f32_entry("m", {1, 1}));
    repo = commit_ok(std::move(tx));
  }
  // Returns what one build of "m" writes to stderr. The ids are checked on each call, so the tests
  // also show that turning the diagnostics on or off leaves the index unchanged.
  std::string build_stderr() {
    ::testing::internal::CaptureStderr();
    VectorIndex index = build_ok(repo, "m");
    EXPECT_EQ(index.ids(), (std::vector<StableId>{id_of(2), id_of(5), id_of(7)}));
    return ::testing::internal::GetCapturedStderr();
  }
  // Must stay declared before repo, whose initialiser reads it: members are initialised in the
  // order of declaration.
  testing::MemoryRepo m;
  ReadonlyRepo repo = m.repo;
};

TEST_F(DebugVecTest, ThreeNodeLinesAndATotal) {
  // The node lines are for nodes 1, 2 and 4, the first three with an embedding filed under "m";
  // nodes 5 and 7 get none. The total counts 7 nodes, 5 embeddings found (1, 2, 4, 5, 7) and 3
  // inserted (2, 5, 7).
  const std::string expected =
      "[tavo-debug-vec] node embed.model=x want=m dim=2\n"
      "[tavo-debug-vec] node embed.model=m want=m dim=2\n"
      "[tavo-debug-vec] node embed.model=m want=m dim=3\n"
      "[tavo-debug-vec] total=7 has_embed=5 inserted=3 idx_dim=2\n";
  // Being set is what counts, not the value: an empty string, "0" and "off" turn the output on
  // just as "1" does.
  for (const char* value : {"1", "", "0", "off"}) {
    DebugVec on(value);
    EXPECT_EQ(build_stderr(), expected) << "TAVO_DEBUG_VEC=" << value;
  }
}

// The setting changes between builds in one process. If the first reading were kept, the build
// under "yes" would print nothing and fail.
TEST_F(DebugVecTest, ReadAtEveryBuild) {
  {
    DebugVec off(nullptr);
    EXPECT_EQ(build_stderr(), "");
  }
  {
    DebugVec invalid("\xff\xfe");  // not valid text: off
    EXPECT_EQ(build_stderr(), "");
  }
  {
    DebugVec on("yes");
    EXPECT_NE(build_stderr(), "");
  }
  EXPECT_EQ(build_stderr(), "");
}

// The one node has no embedding, so it adds to the total but gets no line of its own, and idx_dim
// stays 0.
TEST(DebugVec, EmptyRepositoryPrintsOnlyTheTotal) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  add_ok(tx, make_node(id_of(1), "M"));
  ReadonlyRepo r = commit_ok(std::move(tx));
  DebugVec on("1");
  ::testing::internal::CaptureStderr();
  build_ok(r, "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tavo-debug-vec] total=1 has_embed=0 inserted=0 idx_dim=0\n");
}

// The two lists may differ in length; nothing is checked here, so a test can store an uneven pair.
Node with_sparse(StableId id, std::vector<uint32_t> indices, std::vector<float> values,
                 std::string vocab) {
  Node n = make_node(id, "M");
  n.sparse_embed = SparseEmbedding{std::move(indices), std::move(values), std::move(vocab)};
  return n;
}

TEST(SparseBuild, PostsTheNodesOfTheVocabulary) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  // Node 3 is added before node 1 on purpose: the postings of term 7 must come out in id order,
  // not in the order of adding.
  add_ok(tx, with_sparse(id_of(3), {7, 9}, {0.5f, 2.0f}, "v"));
  // Indices and values are paired from the front, giving (7, 1.0) and (8, 3.0). Index 9 has no
  // value and gets no posting, so term 9 lists node 3 alone.
  add_ok(tx, with_sparse(id_of(1), {7, 8, 9}, {1.0f, 3.0f}, "v"));  // more indices than values
  add_ok(tx, with_sparse(id_of(2), {7}, {4.0f}, "w"));              // another vocabulary
  add_ok(tx, with_sparse(id_of(4), {}, {}, "v"));                   // no terms
  add_ok(tx, make_node(id_of(5), "M"));
  ReadonlyRepo r = commit_ok(std::move(tx));

  auto index = build_sparse_index(r, "v");
  ASSERT_TRUE(index.has_value()) << index.error().message();
  EXPECT_EQ(index->vocab_id, "v");
  ASSERT_EQ(index->postings.size(), 3u);
  EXPECT_EQ(index->postings.at(7), (std::vector<Posting>{{id_of(1), 1.0f}, {id_of(3), 0.5f}}));
  EXPECT_EQ(index->postings.at(8), (std::vector<Posting>{{id_of(1), 3.0f}}));
  EXPECT_EQ(index->postings.at(9), (std::vector<Posting>{{id_of(3), 2.0f}}));

  // A vocabulary no node uses is not an error; the build succeeds with no postings.
  EXPECT_TRUE(build_sparse_index(r, "V")->postings.empty()) << "vocabularies match byte for byte";
}

}  // namespace
}  // namespace tavo
