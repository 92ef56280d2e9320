// Derived indexes kept beside a repository file: a reopened repository reads
// back the vector index and the node catalog of its head instead of building
// them, with the same answers; a saved index of another commit, or one whose
// bytes were damaged, is built afresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tavo/index/index_build.h"
#include "tavo/query/query.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/retrieve/vector_search.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/derived_store.h"
#include "tavo/session/node_writes.h"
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

TEST_F(DerivedStoreTest, OtherCommitsAreNotRead) {
  auto cell = open();
  fill(*cell);
  ReadonlyRepo repo = cell->snapshot().value().repo;
  DerivedData& store = *derived_data_of(repo);
  Cid head = *repo.head_commit_cid();
  Cid before = *repo.operation().parents.begin();
  // Keyed by the commit: another commit's payload is not this one's.
  Bytes payload{1, 2, 3};
  ASSERT_TRUE(save_derived(store, "x", head, payload).has_value());
  EXPECT_EQ(load_derived(store, "x", head), payload);
  EXPECT_EQ(load_derived(store, "x", before), std::nullopt);
  Bytes blocks(64, 7);
  ASSERT_TRUE(save_blocks(store, "y", head, blocks, 16).has_value());
  EXPECT_NE(load_blocks(store, "y", head, false), nullptr);
  EXPECT_EQ(load_blocks(store, "y", before, false), nullptr);
}

// The index read back is a fresh build's, vectors, codes and versions alike.
TEST_F(DerivedStoreTest, ReadBackIndexIsAFreshBuild) {
  {
    auto cell = open();
    fill(*cell);
    ranked(*cell);
  }
  auto cell = open();
  ReadonlyRepo repo = cell->snapshot().value().repo;
  std::shared_ptr<VectorIndex> loaded = load_vector_index(repo, "m");
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->read_back());
  VectorIndex fresh = build_vector_index(repo, "m", nullptr).value();
  ASSERT_EQ(loaded->ids(), fresh.ids());
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(loaded->vector(i), fresh.vector(i));
    EXPECT_EQ(loaded->version(i), fresh.version(i));
    EXPECT_EQ(loaded->code_error(i), fresh.code_error(i));
    EXPECT_EQ(loaded->code_scales(i / VectorIndex::kLanes)[i % VectorIndex::kLanes],
              fresh.code_scales(i / VectorIndex::kLanes)[i % VectorIndex::kLanes]);
  }
  for (size_t b = 0; b < fresh.block_count(); ++b) {
    size_t codes = fresh.dim() * VectorIndex::kLanes;
    EXPECT_EQ(Bytes(loaded->code_block(b), loaded->code_block(b) + codes),
              Bytes(fresh.code_block(b), fresh.code_block(b) + codes));
  }
  EXPECT_FALSE(loaded->damaged());
}

// A changed byte in the kept vectors, codes or versions is found where the
// block is used, and the retrieval that used it is answered by a fresh build;
// a damaged header, or a part missing, and the index is not read back at all.
TEST_F(DerivedStoreTest, DamageIsBuiltAfresh) {
  std::vector<StableId> want;
  {
    auto cell = open();
    fill(*cell);
    want = ranked(*cell);
  }
  const std::vector<float> q{1.0f, 0.5f};
  struct Case {
    const char* name;
    bool piece;         // damage a piece, else the header
    bool in_retrieval;  // the retrieval above reads the damaged block
  };
  const Case cases[] = {{"vector-blocks-1/m", true, true},
                        {"vector-code-blocks-1/m", true, false},
                        {"vector-version-blocks-1/m", true, true},
                        {"vector-blocks-1/m", false, false},
                        {"vector-code-blocks-1/m", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.piece ? " piece" : " header"));
    auto cell = open();
    ReadonlyRepo repo = cell->snapshot().value().repo;
    DerivedData& store = *derived_data_of(repo);
    Bytes key =
        c.piece ? block_piece_key(store, c.name, 0) : Bytes(c.name, c.name + strlen(c.name));
    Bytes bytes = store.read_derived(key).value().value();
    bytes[bytes.size() / 2] ^= 1;
    std::vector<DerivedData::Change> damage{{key, bytes}};
    ASSERT_TRUE(store.write_derived(damage).has_value());
    std::shared_ptr<VectorIndex> loaded = load_vector_index(repo, "m");
    if (c.piece) {
      ASSERT_NE(loaded, nullptr) << "checked as used";
      (void)score_all(*loaded, q);
      (void)search_vector_codes(*loaded, q, 1, nullptr, SIZE_MAX);
      for (size_t i = 0; i < loaded->size(); ++i) (void)loaded->version(i);
      EXPECT_TRUE(loaded->damaged());
    } else {
      EXPECT_EQ(loaded, nullptr);
    }
    EXPECT_EQ(ranked(*cell), want);
    EXPECT_EQ(stats(*cell).built, c.in_retrieval || !c.piece ? 1u : 0u);
    EXPECT_EQ(ranked(*cell), want) << "the fresh build is kept";
  }
  // Without its codes, the index is built afresh too.
  {
    auto cell = open();
    ReadonlyRepo repo = cell->snapshot().value().repo;
    DerivedData& store = *derived_data_of(repo);
    std::string name = "vector-code-blocks-1/m";
    std::vector<DerivedData::Change> gone{{Bytes(name.begin(), name.end()), std::nullopt}};
    ASSERT_TRUE(store.write_derived(gone).has_value());
    EXPECT_EQ(load_vector_index(repo, "m"), nullptr);
    EXPECT_EQ(ranked(*cell), want);
    EXPECT_EQ(stats(*cell).built, 1u);
  }
}

// A file of an earlier version keeps its index in other payloads: they are
// not read, the index is built afresh, and saving it removes them.
TEST_F(DerivedStoreTest, EarlierPayloadsAreBuiltAfreshAndRemoved) {
  std::vector<StableId> want;
  {
    auto cell = open();
    fill(*cell);
    want = ranked(*cell);
  }
  auto key = [](const std::string& name) { return Bytes(name.begin(), name.end()); };
  {
    auto cell = open();
    ReadonlyRepo repo = cell->snapshot().value().repo;
    DerivedData& store = *derived_data_of(repo);
    Cid head = *repo.head_commit_cid();
    ASSERT_TRUE(save_derived(store, "vectors/m", head, Bytes(40 * 2 * 4, 0)).has_value());
    ASSERT_TRUE(save_derived(store, "vector/m", head, Bytes{1, 2, 3}).has_value());
    std::vector<DerivedData::Change> newer{{key("vector-2/m"), std::nullopt}};
    ASSERT_TRUE(store.write_derived(newer).has_value());
    EXPECT_EQ(load_vector_index(repo, "m"), nullptr);
    EXPECT_EQ(ranked(*cell), want);
    EXPECT_EQ(stats(*cell).built, 1u);
  }
  auto cell = open();
  ReadonlyRepo repo = cell->snapshot().value().repo;
  DerivedData& store = *derived_data_of(repo);
  EXPECT_EQ(store.read_derived(key("vectors/m")).value(), std::nullopt);
  EXPECT_EQ(store.read_derived(key("vector/m")).value(), std::nullopt);
  EXPECT_EQ(ranked(*cell), want);
  EXPECT_EQ(stats(*cell).loaded, 1u);
}

// The first commits after a reopen that only add nodes do not read the saved
// catalog back: they are logged, and the log is saved at close beside the
// catalog it starts from. Whatever reads the catalog later (a commit that
// changes or removes nodes, a query, a filtered retrieval) gets it carried
// over the log, with the answers of the node scan and of a fresh index.
TEST_F(DerivedStoreTest, CatalogFollowsTheFirstCommitsAfterAReopen) {
  {
    auto cell = open();
    fill(*cell);
    ASSERT_EQ(users_b(*cell).size(), 10u);  // builds the catalog, saved at close
  }
  auto add = [](RepoCell& cell, uint64_t i, const char* user) {
    auto r = write(cell, now_options(), [&](Transaction& tx) -> Result<bool> {
      Node n = testing::make_node(
          id_of(i), "Memory",
          {{"user", std::string(user)}, {"n", Integer::from_i64(static_cast<int64_t>(i))}});
      Cid cid = TAVO_TRY(tx.add_node(n));
      TAVO_TRY(tx.add_embedding(cid, f32_entry("m", {1.0f, static_cast<float>(i) / 40})));
      return true;
    });
    ASSERT_TRUE(r.has_value() && r->has_value());
  };
  auto catalog_kept = [](RepoCell& cell) { return RepoCell::Guard(cell).catalog() != nullptr; };
  const Filter filters[] = {
      Filter{{{Condition{"user", FilterOp::kEq, {std::string("b")}}}}},
      Filter{{{Condition{"n", FilterOp::kGt, {Integer::from_i64(30)}}}}},
  };
  // The catalog the cell keeps is the one built from every node, and the
  // query, filter and retrieval answers are the scan's and a fresh index's.
  auto expect_fresh_answers = [&](RepoCell& cell) {
    EXPECT_FALSE(catalog_kept(cell));
    std::vector<StableId> users = users_b(cell);
    ReadonlyRepo repo = cell.snapshot().value().repo;
    StructuredQuery q;
    q.where_eq = std::pair(std::string("user"), Value(std::string("b")));
    std::vector<StableId> scanned;
    std::vector<std::shared_ptr<const Node>> nodes = run_query(repo, q).value();
    for (const auto& n : nodes) scanned.push_back(n->id);
    EXPECT_EQ(users, scanned);
    std::shared_ptr<NodeCatalog> kept = RepoCell::Guard(cell).catalog();
    ASSERT_NE(kept, nullptr);
    std::unique_ptr<NodeCatalog> fresh = build_catalog(repo, nullptr).value();
    fresh->set_index_is_full_build(kept->index_is_full_build());
    EXPECT_TRUE(*kept == *fresh);
    for (const Filter& f : filters) {
      EXPECT_EQ(*matching_ids(cell, repo, f).value(), scan_matching_ids(repo, f).value());
      RetrieverOptions o;
      o.model = "m";
      o.vector = std::vector<float>{1.0f, 0.5f};
      o.where = f;
      RetrievalResult served = retrieve(cell, o, true).value();
      Retriever built(repo);
      built.options() = o;
      RetrievalResult want = std::move(built).execute().value();
      ASSERT_EQ(served.items.size(), want.items.size());
      for (size_t i = 0; i < want.items.size(); ++i) {
        EXPECT_EQ(*served.items[i].node, *want.items[i].node);
        EXPECT_EQ(served.items[i].score, want.items[i].score);
      }
    }
  };
  {
    auto cell = open();
    add(*cell, 41, "b");
    EXPECT_FALSE(catalog_kept(*cell)) << "an append does not read the catalog";
  }
  {
    auto cell = open();
    add(*cell, 42, "b");
    EXPECT_FALSE(catalog_kept(*cell));
    // A change reads it back, carried over the two appends.
    ValueMap props{{"user", std::string("b")}, {"n", Integer::from_i64(3)}};
    NodeEdit edit;
    edit.props = props;
    ASSERT_TRUE(update_node(*cell, now_options(), id_of(3), edit).value());
    EXPECT_TRUE(catalog_kept(*cell));
    ASSERT_TRUE(delete_node(*cell, now_options(), id_of(8)).value());
    add(*cell, 43, "a");
    RepoCell::Guard(*cell).catalog().reset();  // the answers below read it again
    expect_fresh_answers(*cell);
  }
  // Saved as a log again; and a log whose bytes were damaged is not read:
  // the catalog is built from every node.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    if (damaged) {
      auto repo = open_repository((dir_ / "repo.lode").string(), OpenOptions{});
      ASSERT_TRUE(repo.has_value());
      DerivedData& store = *derived_data_of(*repo);
      Bytes key{'c', 'a', 't', 'a', 'l', 'o', 'g', '-', 'l', 'o', 'g', '-', '1', '#'};
      key.resize(key.size() + 8, 0);  // the first piece
      Bytes bytes = store.read_derived(key).value().value();
      bytes[bytes.size() / 2] ^= 1;
      std::vector<DerivedData::Change> damage{{key, bytes}};
      ASSERT_TRUE(store.write_derived(damage).has_value());
    }
    auto cell = open();
    expect_fresh_answers(*cell);
  }
}

}  // namespace
}  // namespace tavo

namespace tavo {
namespace {

// A file whose index set is known to be a full build keeps knowing it over a
// close, so that the first revision after the reopen patches the index set
// from a catalog of the nodes instead of building it in full; an append of an
// id below the others (which may keep it over an older holder) forgets it.
TEST_F(DerivedStoreTest, KnowingTheIndexIsAFullBuildOutlivesTheClose) {
  struct Case {
    uint64_t appended;  // id of the node the second commit appends
    bool known;
  };
  for (const Case& c : {Case{41, true}, Case{0, false}}) {
    SCOPED_TRACE(c.appended);
    fs::remove_all(dir_ / "repo.lode");
    {
      auto cell = open();
      fill(*cell);
      auto r = write(*cell, now_options(), [&](Transaction& tx) -> Result<bool> {
        TAVO_TRY(tx.add_node(
            testing::make_node(id_of(c.appended), "Memory", {{"user", std::string("b")}})));
        return true;
      });
      ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(RepoCell::Guard(*cell).full_index().has_value(), c.known);
    }
    auto cell = open();
    ReadonlyRepo opened = cell->snapshot().value().repo;
    ASSERT_EQ(load_full_index(opened).has_value(), c.known);
    testing::SpanRecorder spans;
    auto r = write(*cell, now_options(), [](Transaction& tx) -> Result<bool> {
      tx.remove_node(id_of(40));
      return true;
    });
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(spans.saw("build_index_set"), !c.known);
    ReadonlyRepo head = cell->snapshot().value().repo;
    const Commit& commit = *head.head_commit();
    EXPECT_EQ(commit.indexes,
              build_index_set(*head.blockstore(), commit.nodes, commit.edges).value());
    // The user b nodes but the one removed, in id order.
    std::vector<StableId> want{id_of(c.appended)};
    for (uint64_t i = 4; i < 40; i += 4) want.push_back(id_of(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(users_b(*cell), want);
  }
}

}  // namespace
}  // namespace tavo
