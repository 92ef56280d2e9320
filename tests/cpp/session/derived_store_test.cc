// Derived indexes kept beside a repository file: a reopened repository reads
// back the vector index and the node catalog of its head instead of building
// them, with the same answers; a saved index of another commit, or one whose
// bytes were damaged, is built afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "tavo/retrieve/vector_build.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/derived_store.h"
#include "tavo/session/open_repo.h"
#include "tavo/session/read_path.h"
#include "tavo/session/write_path.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::f32_entry;
using testing::id_of;
using testing::now_options;

class DerivedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("derived_store_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<RepoCell> open() {
    auto repo = open_repository((dir_ / "repo.lode").string(), OpenOptions{});
    if (!repo) throw std::runtime_error(repo.error().error.message());
    return std::make_unique<RepoCell>(*repo);
  }

  // Forty nodes with two-element embeddings, a property shared by ten and
  // a number of their own.
  void fill(RepoCell& cell) {
    auto r = write(cell, now_options(), [](Transaction& tx) -> Result<bool> {
      for (uint64_t i = 1; i <= 40; ++i) {
        Node n = testing::make_node(id_of(i), "Memory",
                                    {{"user", std::string(i % 4 ? "a" : "b")},
                                     {"n", Integer::from_i64(static_cast<int64_t>(i))}});
        Cid cid = TAVO_TRY(tx.add_node(n));
        float x = static_cast<float>(i);
        TAVO_TRY(tx.add_embedding(cid, f32_entry("m", {x, 40.0f - x})));
      }
      return true;
    });
    ASSERT_TRUE(r.has_value() && r->has_value());
  }

  static std::vector<StableId> ranked(RepoCell& cell) {
    RetrieverOptions o;
    o.model = "m";
    o.vector = std::vector<float>{1.0f, 0.5f};
    o.limit = 10;
    RetrievalResult r = retrieve(cell, o, true).value();
    std::vector<StableId> out;
    for (const RetrievedItem& item : r.items) out.push_back(item.node->id);
    return out;
  }

  static std::vector<StableId> users_b(RepoCell& cell) {
    StructuredQuery q;
    q.where_eq = std::pair(std::string("user"), Value(std::string("b")));
    std::vector<StableId> out;
    std::vector<std::shared_ptr<const Node>> nodes = query(cell, q).value();
    for (const auto& n : nodes) out.push_back(n->id);
    return out;
  }

  static VectorCache::Stats stats(RepoCell& cell) {
    return RepoCell::Guard(cell).vector_cache().stats();
  }

  fs::path dir_;
};

TEST_F(DerivedStoreTest, ReopenReadsBackWhatTheHeadHad) {
  std::vector<StableId> want_ranked, want_users;
  Cid head;
  {
    auto cell = open();
    fill(*cell);
    want_ranked = ranked(*cell);
    want_users = users_b(*cell);
    ASSERT_EQ(want_users.size(), 10u);
    head = *cell->snapshot().value().repo.head_commit_cid();
  }
  auto cell = open();
  ReadonlyRepo repo = cell->snapshot().value().repo;
  std::unique_ptr<NodeCatalog> loaded = load_catalog(repo);
  ASSERT_NE(loaded, nullptr);
  std::unique_ptr<NodeCatalog> fresh = build_catalog(repo, nullptr).value();
  fresh->set_index_is_full_build(loaded->index_is_full_build());
  EXPECT_TRUE(*loaded == *fresh);
  // What it tells of one node without reading it is read back too.
  Filter b{{{Condition{"user", FilterOp::kEq, {std::string("b")}}}}};
  Filter above_a{{{Condition{"user", FilterOp::kGt, {std::string("a")}}}}};
  for (const Filter& f : {b, above_a}) {
    std::optional<NodeCatalog::FilterCheck> check = loaded->check_of(f);
    ASSERT_TRUE(check.has_value());
    for (uint64_t i = 1; i <= 41; ++i) EXPECT_EQ(check->meets(id_of(i)), i % 4 == 0 && i <= 40);
  }
  EXPECT_EQ(ranked(*cell), want_ranked);
  EXPECT_EQ(stats(*cell).loaded, 1u);
  EXPECT_EQ(stats(*cell).built, 0u);
  EXPECT_EQ(users_b(*cell), want_users);
}

TEST_F(DerivedStoreTest, OtherCommitsAndDamageAreBuiltAfresh) {
  std::vector<StableId> want;
  {
    auto cell = open();
    fill(*cell);
    want = ranked(*cell);
  }
  {
    auto cell = open();
    ReadonlyRepo repo = cell->snapshot().value().repo;
    DerivedData& store = *derived_data_of(repo);
    Cid head = *repo.head_commit_cid();
    // Keyed by the commit: another commit's payload is not this one's.
    Bytes payload{1, 2, 3};
    ASSERT_TRUE(save_derived(store, "x", head, payload).has_value());
    EXPECT_EQ(load_derived(store, "x", head), payload);
    EXPECT_EQ(load_derived(store, "x", *repo.operation().parents.begin()), std::nullopt);
    // One flipped byte in a piece fails the digest.
    Bytes key{'v', 'e', 'c', 't', 'o', 'r', 's', '/', 'm', '#', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes piece = store.read_derived(key).value().value();
    piece[piece.size() / 2] ^= 1;
    std::vector<DerivedData::Change> damage{{key, piece}};
    ASSERT_TRUE(store.write_derived(damage).has_value());
    EXPECT_EQ(load_vector_index(repo, "m"), nullptr);
    EXPECT_EQ(ranked(*cell), want);
    EXPECT_EQ(stats(*cell).built, 1u);
  }
}

// The vector index's codes are kept beside it and read back when they are
// whole; damaged or missing ones (a file of an earlier version) are computed.
TEST_F(DerivedStoreTest, KeptCodesAreReadBackOrComputed) {
  {
    auto cell = open();
    fill(*cell);
    ranked(*cell);
  }
  auto cell = open();
  ReadonlyRepo repo = cell->snapshot().value().repo;
  DerivedData& store = *derived_data_of(repo);
  Cid head = *repo.head_commit_cid();
  VectorIndex fresh = build_vector_index(repo, "m", nullptr).value();
  auto codes_of = [](const VectorIndex& x) {
    auto copy = [](ByteView b) { return Bytes(b.begin(), b.end()); };
    return std::tuple(copy(x.code_bytes()), copy(x.code_scale_bytes()), copy(x.code_error_bytes()));
  };
  auto loaded = [&] {
    std::shared_ptr<VectorIndex> x = load_vector_index(repo, "m");
    EXPECT_NE(x, nullptr);
    return x != nullptr ? codes_of(*x) : decltype(codes_of(fresh)){};
  };
  EXPECT_EQ(loaded(), codes_of(fresh));
  // What is kept is what is read: codes saved otherwise come back as saved.
  Bytes other = std::get<0>(codes_of(fresh));
  other[3] ^= 1;
  ASSERT_TRUE(save_derived(store, "vector-codes-1/m", head, other).has_value());
  EXPECT_EQ(std::get<0>(loaded()), other);
  // A damaged piece, or no codes at all, and they are computed.
  Bytes key{'v', 'e', 'c', 't', 'o', 'r', '-', 'c', 'o', 'd', 'e', 's', '-',
            '1', '/', 'm', '#', 0,   0,   0,   0,   0,   0,   0,   0};
  Bytes piece = store.read_derived(key).value().value();
  piece[1] ^= 1;
  std::vector<DerivedData::Change> damage{{key, piece}};
  ASSERT_TRUE(store.write_derived(damage).has_value());
  EXPECT_EQ(loaded(), codes_of(fresh));
  std::vector<DerivedData::Change> gone{{Bytes(key.begin(), key.end() - 9), std::nullopt}};
  ASSERT_TRUE(store.write_derived(gone).has_value());
  EXPECT_EQ(loaded(), codes_of(fresh));
}

}  // namespace
}  // namespace tavo
