// Retrievals over a committed repository: validation, the lanes alone and
// fused, candidate gathering and the pure-filter path, the filters, community
// expansion, reranking, packing and the "execute" span.
#include "tavo/retrieve/retriever.h"

#include <gtest/gtest.h>

#include "retrieve/fake_reranker.h"
#include "retrieve/retrieve_fixture.h"
#include "tavo/prolly/lookup.h"
#include "tavo/query/query.h"
#include "tavo/retrieve/render.h"
#include "tavo/retrieve/vector_build.h"

namespace tavo {
namespace {

using testing::add_embedded;
using testing::add_ok;
using testing::commit_ok;
using testing::f32_entry;
using testing::id_of;
using testing::summarised;

using Hits = std::vector<std::pair<StableId, float>>;

// Reduces a result to ids and scores in output order, so one comparison checks which nodes came
// back, their order and their exact float scores.
Hits hits(const RetrievalResult& r) {
  Hits out;
  for (const RetrievedItem& item : r.items) out.emplace_back(item.node->id, item.score);
  return out;
}

// The two vectors run in parallel: values[i] belongs to indices[i]. Node 2 has 0.5 for term 1 and
// 1 for term 2, so a query with weight 1 on both scores it 1.5.
Node with_sparse(Node n, std::vector<uint32_t> indices, std::vector<float> values) {
  n.sparse_embed = SparseEmbedding{std::move(indices), std::move(values), "v"};
  return n;
}

Value stamp(uint64_t t) {
  return Value(Integer::from_u64(t));
}

// Vector lane for the query (1, 0): 1 > 2 > 3 > 4 with cosines 1, 0.8, 0.6,
// 0 (exact in f32). Sparse lane for terms {1, 2}: 5 > 3 > 2 > 1 with dot
// products 3, 2, 1.5, 1. Node 6 is in neither lane.
class RetrieverTest : public ::testing::Test {
 protected:
  // Node 4 has no sparse part and node 5 no embedding, so each lane holds one node the other
  // lacks. Term 4 has the same value in nodes 1 and 2, which gives a lane without any spread when
  // a test needs one. Changing a number here shifts the expected scores of many tests below.
  void SetUp() override {
    Transaction tx(m.repo);
    add_embedded(tx,
                 with_sparse(summarised(id_of(1), "Memory", "one",
                                        {{"topic", "a"}, {"tavo:created_at", stamp(100)}}),
                             {1, 4}, {1.0f, 1.0f}),
                 f32_entry("m", {1, 0}));
    // The vector (4, 3) has length 5, so its cosine with (1, 0) is 4 / 5 = 0.8.
    add_embedded(tx,
                 with_sparse(summarised(id_of(2), "Memory", "two",
                                        {{"topic", "b"}, {"tavo:created_at", stamp(200)}}),
                             {1, 2, 4}, {0.5f, 1.0f, 1.0f}),
                 f32_entry("m", {4, 3}));
    add_embedded(tx,
                 with_sparse(summarised(id_of(3), "Person", "three",
                                        {{"topic", "a"}, {"tavo:created_at", "yesterday"}}),
                             {2}, {2.0f}),
                 f32_entry("m", {3, 4}));
    add_embedded(tx,
                 summarised(id_of(4), "Memory", "four",
                            {{"topic", Value::integer(1)},
                             {"tavo:created_at", stamp(300)},
                             {"tavo:updated_at", stamp(400)}}),
                 f32_entry("m", {0, 1}));
    // The topic is the float 1.0 here and the integer 1 on node 4; the filter tests rely on the
    // two being different values.
    add_ok(tx, with_sparse(summarised(id_of(5), "Memory", "five", {{"topic", 1.0}}), {1}, {3.0f}));
    add_ok(tx, summarised(id_of(6), "Memory", "six"));
    // The member was copied from m.repo before there was a commit, so it has to be replaced by the
    // view that the commit returns.
    repo = commit_ok(std::move(tx));
  }

  Retriever vector_retriever() {
    Retriever r(repo);
    r.set_vector_query("m", {1, 0});
    return r;
  }
  static void set_sparse(Retriever& r) {
    r.options().sparse_query = SparseQuery{{1, 2}, {1, 1}, "v"};
  }

  // execute() consumes the retriever, so it is taken by value and callers move theirs in. On
  // failure the test is marked failed, but an empty result comes back so that no error is
  // dereferenced.
  static RetrievalResult run(Retriever r) {
    auto result = std::move(r).execute();
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : RetrievalResult();
  }

  // `m` must be declared before `repo`, which is initialised from it.
  testing::MemoryRepo m;
  ReadonlyRepo repo = m.repo;
};

TEST_F(RetrieverTest, NeedsARankerOrAFilter) {
  const std::string message =
      "repo: retrieve: no filters or rankers configured. A text query requires an embedder: "
      "`tavo config set embed.provider ollama && tavo config set embed.model nomic-embed-text` "
      "(or pass `--where K=V` / `--label L` for a pure filter query).";
  Retriever none(repo);
  EXPECT_EQ(std::move(none).execute().error().message(), message);
  // A text and a time window count neither as a ranker nor as a filter, so setting both still
  // leaves the retrieval unconfigured.
  Retriever text_and_window(repo);
  text_and_window.options().text = "what";
  text_and_window.options().time_window = TimeWindow{.created_after = 1};
  EXPECT_EQ(std::move(text_and_window).execute().error(), Error::retrieval_not_configured());

  // With a label the text only matters to a reranker: a pure filter query.
  Retriever text_and_label(repo);
  text_and_label.options().text = "what";
  text_and_label.options().label = "Person";
  EXPECT_EQ(hits(run(std::move(text_and_label))), (Hits{{id_of(3), 1.0f}}));
}

TEST_F(RetrieverTest, OneLaneKeepsItsNativeScoresWhateverItsWeight) {
  const Hits vector = {{id_of(1), 1.0f}, {id_of(2), 0.8f}, {id_of(3), 0.6f}, {id_of(4), 0.0f}};
  const Hits sparse = {{id_of(5), 3.0f}, {id_of(3), 2.0f}, {id_of(2), 1.5f}, {id_of(1), 1.0f}};
  // With a single lane there is nothing to fuse, so the weight is not applied: 0 does not drop the
  // hits and 7 does not scale them.
  for (float weight : {1.0f, 0.0f, 7.0f}) {
    Retriever v = vector_retriever();
    v.options().vector_weight = weight;
    RetrievalResult rv = run(std::move(v));
    EXPECT_EQ(hits(rv), vector) << weight;
    EXPECT_EQ(rv.items[1].lane_scores, (std::vector<LaneScore>{{LaneKind::kVector, 0.8f}}));

    Retriever s(repo);
    set_sparse(s);
    s.options().sparse_weight = weight;
    RetrievalResult rs = run(std::move(s));
    EXPECT_EQ(hits(rs), sparse) << weight;
    EXPECT_EQ(rs.items[0].lane_scores, (std::vector<LaneScore>{{LaneKind::kSparse, 3.0f}}));
  }
}

TEST_F(RetrieverTest, LaneTopKCutsEachLane) {
  Retriever r = vector_retriever();
  r.options().lane_top_k = 2;
  EXPECT_EQ(hits(run(std::move(r))), (Hits{{id_of(1), 1.0f}, {id_of(2), 0.8f}}));
}

// A lane's scores are scaled to (score - min) / (max - min) before the lanes are added. For the
// sparse lane node 3 gives (2 - 1) / 2 = 0.5 and node 2 gives (1.5 - 1) / 2 = 0.25. Node 5 gets
// the full 1 and node 1 gets 0 there, so these two tie at 1.0 in total.
TEST_F(RetrieverTest, MinMaxFusion) {
  Retriever r = vector_retriever();
  set_sparse(r);
  RetrievalResult result = run(std::move(r));
  // Vector normalised over [0, 1], sparse over [1, 3]; ties go by id.
  EXPECT_EQ(hits(result), (Hits{{id_of(3), 0.6f + 0.5f},
                                {id_of(2), 0.8f + 0.25f},
                                {id_of(1), 1.0f + 0.0f},
                                {id_of(5), 1.0f},
                                {id_of(4), 0.0f}}));
  // The lane scores stay native after fusion: the sparse entry is 2.0, not the scaled 0.5.
  EXPECT_EQ(result.items[0].lane_scores,
            (std::vector<LaneScore>{{LaneKind::kVector, 0.6f}, {LaneKind::kSparse, 2.0f}}));

  // A lane whose hits all score alike gives each weight x 0.5.
  Retriever flat = vector_retriever();
  // Term 4 scores 1 in nodes 1 and 2, so max equals min and the usual scaling would divide by
  // zero. With weight 2 both nodes get 2 x 0.5 = 1 on top of their vector score.
  flat.options().sparse_query = SparseQuery{{4}, {1}, "v"};
  flat.options().sparse_weight = 2.0f;
  EXPECT_EQ(
      hits(run(std::move(flat))),
      (Hits{{id_of(1), 1.0f + 1.0f}, {id_of(2), 0.8f + 1.0f}, {id_of(3), 0.6f}, {id_of(4), 0.0f}}));
}

// Each lane adds weight / (k + rank), with ranks from 1 and a default k of 60. Node 1 is first by
// vector and fourth by sparse, so it gets 1/61 + 1/64. Nodes 2 and 3 hold ranks 2 and 3 in swapped
// lanes and tie, which leaves their order to the id.
TEST_F(RetrieverTest, ReciprocalRankFusion) {
  Retriever r = vector_retriever();
  set_sparse(r);
  r.options().score_fusion = false;
  EXPECT_EQ(hits(run(std::move(r))), (Hits{{id_of(1), 1.0f / 61 + 1.0f / 64},
                                           {id_of(2), 1.0f / 62 + 1.0f / 63},
                                           {id_of(3), 1.0f / 63 + 1.0f / 62},
                                           {id_of(5), 1.0f / 61},
                                           {id_of(4), 1.0f / 64}}));

  Retriever k = vector_retriever();
  set_sparse(k);
  k.options().score_fusion = false;
  // With k at 0 the rank alone divides the weight: node 5 gets 2 / 1 = 2, ahead of node 1 with 1 /
  // 1 + 2 / 4 = 1.5.
  k.options().rrf_k = 0.0f;
  k.options().sparse_weight = 2.0f;
  EXPECT_EQ(hits(run(std::move(k)))[0], std::make_pair(id_of(5), 2.0f / 1));
}

TEST_F(RetrieverTest, ZeroWeightLaneDropsItsOwnNodesWhenFused) {
  for (bool score_fusion : {true, false}) {
    Retriever r = vector_retriever();
    set_sparse(r);
    r.options().score_fusion = score_fusion;
    // It is the weight that drops node 4, not a score of zero: min-max fusion with equal weights
    // keeps it at 0, and node 1 stays here although its scaled sparse score is 0.
    r.options().vector_weight = 0.0f;
    std::vector<StableId> ids;
    for (const auto& [id, score] : hits(run(std::move(r)))) ids.push_back(id);
    // Node 4 is only in the vector lane; the order is the sparse lane's.
    EXPECT_EQ(ids, (std::vector<StableId>{id_of(5), id_of(3), id_of(2), id_of(1)})) << score_fusion;
  }
}

TEST_F(RetrieverTest, PrebuiltIndexesAreUsedAsGiven) {
  // Built from another state: node 99 is not in the head commit and is
  // skipped; node 2 has another vector there.
  VectorIndexBuilder vb("m");
  ASSERT_TRUE(vb.add(id_of(2), f32_entry("m", {1, 0}).embedding));
  ASSERT_TRUE(vb.add(id_of(99), f32_entry("m", {1, 0}).embedding));
  Retriever v = vector_retriever();
  v.options().vector_index = std::make_shared<VectorIndex>(std::move(vb).finish());
  RetrievalResult rv = run(std::move(v));
  EXPECT_EQ(hits(rv), (Hits{{id_of(2), 1.0f}}));
  // The id without a node in the commit is left out of the count as well as out of the items.
  EXPECT_EQ(rv.candidates_seen, 1u);

  SparseIndexBuilder sb("v");
  // Node 6 has no sparse embedding in the commit, so this hit can come only from the given index.
  sb.add(id_of(6), SparseEmbedding{{1}, {9.0f}, "v"});
  Retriever s(repo);
  set_sparse(s);
  s.options().sparse_index = std::make_shared<SparseIndex>(std::move(sb).finish());
  EXPECT_EQ(hits(run(std::move(s))), (Hits{{id_of(6), 9.0f}}));
}

TEST_F(RetrieverTest, LaneErrorsEndTheRetrieval) {
  // The error names the dimension of the stored vectors first, 2, and that of the query second, 3.
  Retriever wrong_dim(repo);
  wrong_dim.set_vector_query("m", {1, 0, 0});
  EXPECT_EQ(std::move(wrong_dim).execute().error(), Error::vector_dim_mismatch(2, 3));

  // A ranked node whose block is gone is an error, not a skipped hit.
  Cid second = **lookup(*m.blocks, repo.head_commit()->nodes, ProllyKey(id_of(2)));
  Retriever prebuilt = vector_retriever();
  // The index is built while the block still exists, so the failure below comes from loading a
  // ranked hit and not from building the index.
  prebuilt.options().vector_index = std::make_shared<VectorIndex>(*build_vector_index(repo, "m"));
  ASSERT_TRUE(m.blocks->delete_block(second));
  EXPECT_EQ(std::move(prebuilt).execute().error(), Error::not_found(second));

  testing::MemoryRepo empty;
  Retriever uninitialised(empty.repo);
  uninitialised.set_vector_query("m", {1, 0});
  EXPECT_EQ(std::move(uninitialised).execute().error(), Error::not_initialized());
  // The pure-filter path must report the missing commit too, rather than return an empty result.
  Retriever filter_only(empty.repo);
  filter_only.options().label = "Memory";
  EXPECT_EQ(std::move(filter_only).execute().error(), Error::not_initialized());
}

TEST_F(RetrieverTest, LabelAndPropertyFiltersOnTheRankedPath) {
  Retriever label = vector_retriever();
  label.options().label = "Memory";
  EXPECT_EQ(hits(run(std::move(label))),
            (Hits{{id_of(1), 1.0f}, {id_of(2), 0.8f}, {id_of(4), 0.0f}}));

  // Integer 1 matches node 4 only; float 1.0 would be node 5 (not ranked).
  Retriever int_one(repo);
  // The sparse lane brings in node 5, whose topic is 1.0, so the type of the value is what tells
  // it from node 4. Node 4 is last in the vector lane and scales to 0.
  set_sparse(int_one);
  int_one.set_vector_query("m", {1, 0});
  int_one.options().where_eq = {"topic", Value::integer(1)};
  EXPECT_EQ(hits(run(std::move(int_one))), (Hits{{id_of(4), 0.0f}}));

  Retriever topic = vector_retriever();
  topic.options().where_eq = {"topic", "a"};
  EXPECT_EQ(hits(run(std::move(topic))), (Hits{{id_of(1), 1.0f}, {id_of(3), 0.6f}}));
}

// Without a ranker each match gets the same score of 1.0, and the nodes come back in id order.
// Such items have no lane scores, as no lane took part.
TEST_F(RetrieverTest, PureFilterScoresOneInQueryOrder) {
  Retriever label(repo);
  label.options().label = "Memory";
  EXPECT_EQ(hits(run(std::move(label))), (Hits{{id_of(1), 1.0f},
                                               {id_of(2), 1.0f},
                                               {id_of(4), 1.0f},
                                               {id_of(5), 1.0f},
                                               {id_of(6), 1.0f}}));
  Retriever where(repo);
  where.options().where_eq = {"topic", "a"};
  RetrievalResult r = run(std::move(where));
  EXPECT_EQ(hits(r), (Hits{{id_of(1), 1.0f}, {id_of(3), 1.0f}}));
  EXPECT_TRUE(r.items[0].lane_scores.empty());
}

TEST_F(RetrieverTest, TombstonedNodesLeaveUnlessIncluded) {
  Transaction tx(repo);
  tx.add_tombstone(id_of(2), "wrong");
  tx.add_tombstone(id_of(5), "stale");
  // `repo` stays at the earlier commit; only retrievers made from `later` see the tombstones.
  ReadonlyRepo later = commit_ok(std::move(tx));

  Retriever r(later);
  r.set_vector_query("m", {1, 0});
  EXPECT_EQ(hits(run(std::move(r))), (Hits{{id_of(1), 1.0f}, {id_of(3), 0.6f}, {id_of(4), 0.0f}}));
  Retriever filter(later);
  // Node 5 alone has the float 1.0 as its topic, so an empty result shows that the pure-filter
  // path hides tombstoned nodes too.
  filter.options().where_eq = {"topic", 1.0};
  EXPECT_TRUE(hits(run(std::move(filter))).empty());

  Retriever all(later);
  all.set_vector_query("m", {1, 0});
  all.options().include_tombstoned = true;
  EXPECT_EQ(hits(run(std::move(all))).size(), 4u);
}

TEST_F(RetrieverTest, TimeWindow) {
  // Created stamps: 1 -> 100, 2 -> 200, 3 -> a string (missing), 4 -> 300
  // with updated 400; 5 and 6 have none.
  struct Case {
    TimeWindow window;
    std::vector<StableId> kept;
  };
  // The lower bounds include their value and the upper bounds do not: node 2 at 200 passes
  // created_after 200 but fails created_before 200. A node without the stamp passes any window,
  // which is why nodes 5 and 6 are in each row. Node 3 is absent because of its label, not its
  // stamp.
  const Case cases[] = {
      {{}, {id_of(1), id_of(2), id_of(4), id_of(5), id_of(6)}},
      {{.created_after = 200}, {id_of(2), id_of(4), id_of(5), id_of(6)}},
      {{.created_before = 200}, {id_of(1), id_of(5), id_of(6)}},
      {{.created_after = 100, .created_before = 300}, {id_of(1), id_of(2), id_of(5), id_of(6)}},
      {{.updated_after = 401}, {id_of(1), id_of(2), id_of(5), id_of(6)}},
      {{.updated_before = 400}, {id_of(1), id_of(2), id_of(5), id_of(6)}},
      {{.updated_before = 401}, {id_of(1), id_of(2), id_of(4), id_of(5), id_of(6)}},
  };
  for (const Case& c : cases) {
    Retriever r(repo);
    r.options().label = "Memory";
    r.options().time_window = c.window;
    std::vector<StableId> got;
    for (const auto& [id, score] : hits(run(std::move(r)))) got.push_back(id);
    EXPECT_EQ(got, c.kept);
  }
  Retriever person(repo);
  person.options().label = "Person";
  // No number can be at least 1000 and below 1, so the node can pass only by having no usable
  // stamp.
  person.options().time_window = TimeWindow{.created_after = 1000, .created_before = 1};
  EXPECT_EQ(hits(run(std::move(person))).size(), 1u) << "a string stamp counts as missing";
}

class FakeCommunities : public CommunityIndex {
 public:
  // Nodes 1 and 2, the two best vector hits, share community 7; for other nodes there is no
  // community to expand.
  std::optional<uint32_t> community_of(const StableId& node) const override {
    if (node == id_of(1) || node == id_of(2)) return 7;
    return std::nullopt;
  }
  std::vector<StableId> members(uint32_t c) const override {
    if (c != 7) return {};
    // The order matters because members are taken in the order given. The list mixes nodes that
    // are already fused, one that is not in the repository and two that are new.
    return {id_of(2), id_of(99), id_of(3), id_of(6), id_of(5)};
  }
};

TEST_F(RetrieverTest, CommunityMembersFollowTheFusedHitsAndPassTheFilters) {
  Retriever r = vector_retriever();
  r.options().community_index = std::make_shared<FakeCommunities>();
  r.options().community_expand = true;
  r.options().community_seeds = 2;
  // Node 99 uses up one of the two places although it has no node to return, so node 6 gets the
  // other and node 5 is not reached. Both seeds belong to community 7, yet node 5 does not turn up
  // through the second one either. Node 3 takes no place as a fused hit, and the label filter then
  // removes it.
  r.options().community_members = 2;
  r.options().label = "Memory";
  // Fused 1, 2, 3, 4; members 99 (not in the repository) and 6 are appended
  // at 1.0 x 0.85 (2 and 3 are fused already and do not count), not re-sorted.
  RetrievalResult result = run(std::move(r));
  EXPECT_EQ(hits(result),
            (Hits{{id_of(1), 1.0f}, {id_of(2), 0.8f}, {id_of(4), 0.0f}, {id_of(6), 0.85f}}));
  EXPECT_TRUE(result.items[3].lane_scores.empty());

  Retriever off = vector_retriever();
  off.options().community_index = std::make_shared<FakeCommunities>();
  EXPECT_EQ(hits(run(std::move(off))).size(), 4u) << "community_expand is off by default";
}

using testing::FakeReranker;

TEST_F(RetrieverTest, RerankReordersTheHead) {
  auto reranker = std::make_shared<FakeReranker>(std::vector<float>{0.1f, 0.9f, 0.5f});
  Retriever r = vector_retriever();
  r.options().text = "question";
  r.options().reranker = reranker;
  // Node 4 lies beyond the first three, so it is not sent and keeps its fused score at the end of
  // the list.
  r.options().rerank_top_n = 3;
  RetrievalResult result = run(std::move(r));
  EXPECT_EQ(reranker->query_, "question");
  ASSERT_EQ(reranker->documents_.size(), 3u);
  // Node 1 was sent first and ends up third, so its document is compared with the third item; both
  // must be the same rendered text.
  EXPECT_EQ(reranker->documents_[0], result.items[2].rendered);
  EXPECT_EQ(hits(result),
            (Hits{{id_of(2), 0.9f}, {id_of(3), 0.5f}, {id_of(1), 0.1f}, {id_of(4), 0.0f}}));
  EXPECT_EQ(result.items[0].lane_scores,
            (std::vector<LaneScore>{{LaneKind::kVector, 0.8f}, {LaneKind::kRerank, 0.9f}}));

  // Without text the reranker is not asked.
  auto unused = std::make_shared<FakeReranker>(std::vector<float>{});
  Retriever no_text = vector_retriever();
  no_text.options().reranker = unused;
  run(std::move(no_text));
  EXPECT_EQ(unused->calls, 0);
}

TEST_F(RetrieverTest, RerankFailuresFallBackToTheFusedOrder) {
  struct Case {
    std::expected<std::vector<float>, ProviderError> answer;
    const char* line;
  };
  const Case cases[] = {
      {std::unexpected(ProviderError::rate_limited("later")),
       "[tavo] reranker failed: rate limited: later; falling back to fused order\n"},
      {std::vector<float>{1.0f, 2.0f, 3.0f},
       "[tavo] reranker score-count mismatch: expected 4, got 3; falling back to fused order\n"},
  };
  // The retrieval itself still succeeds, which run() checks, so a failing reranker costs the new
  // order but not the result. All four hits are sent under the default rerank_top_n, hence the
  // expected count of 4.
  for (const Case& c : cases) {
    Retriever r = vector_retriever();
    r.options().text = "question";
    r.options().reranker = std::make_shared<FakeReranker>(c.answer);
    ::testing::internal::CaptureStderr();
    RetrievalResult result = run(std::move(r));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(hits(result),
              (Hits{{id_of(1), 1.0f}, {id_of(2), 0.8f}, {id_of(3), 0.6f}, {id_of(4), 0.0f}}));
  }
}

// Charges a fixed number of tokens per node, by its summary.
class TableEstimator : public TokenEstimator {
 public:
  // An estimator sees text and no ids, so nodes are recognised by their rendered summary line.
  // Nodes 3 and 4 fall through to a cost of 2.
  uint32_t estimate(std::string_view text) const override {
    if (text.find("summary: one") != text.npos) return 8;
    if (text.find("summary: two") != text.npos) return 5;
    return 2;
  }
};

TEST_F(RetrieverTest, PackingBudgetLimitAndCounters) {
  Retriever r = vector_retriever();
  // A node that does not fit is passed over and packing goes on: after 8 tokens node 2 would make
  // 13 and is dropped, while node 3 makes exactly 10 and is kept. Node 4 would then make 12.
  r.options().token_budget = 10;
  r.options().estimator = std::make_shared<TableEstimator>();
  RetrievalResult result = run(std::move(r));
  // 8 fits, 5 does not, 2 fits, the next 2 does not.
  EXPECT_EQ(hits(result), (Hits{{id_of(1), 1.0f}, {id_of(3), 0.6f}}));
  EXPECT_EQ(result.tokens_used, 10u);
  EXPECT_EQ(result.tokens_budget, 10u);
  EXPECT_EQ(result.dropped, 2u);
  // Candidates are counted before packing, so the two packed and the two dropped nodes add up to
  // 4.
  EXPECT_EQ(result.candidates_seen, 4u);
  EXPECT_EQ(result.items[1].tokens, 2u);
  EXPECT_EQ(result.items[1].rendered, render(*result.items[1].node));
  EXPECT_FALSE(result.graph_too_large);

  Retriever limited = vector_retriever();
  limited.options().limit = 1;
  RetrievalResult one = run(std::move(limited));
  EXPECT_EQ(one.items.size(), 1u);
  // Nodes cut by the limit count as dropped just like those over budget: 4 - 1 = 3.
  EXPECT_EQ(one.dropped, 3u);
  EXPECT_EQ(one.tokens_budget, kUnlimitedTokens);
  EXPECT_EQ(one.tokens_used, one.items[0].tokens);
}

// A vector lane given `where` but no id list checks the nodes it ranks, best
// first, until it has its hits: the same result as ranking the listed
// matching nodes, for filters that keep nearly all nodes, some, one or none.
// Coarse vectors make many exact ties, broken by id. A zero query, which the
// codes cannot bound, takes the widening search. Given a way to list the
// matches, a filter that a probe of the nodes finds rare ranks the listed
// ones; without one that can list, the check goes on.
TEST(FilteredVectorLane, EqualsRankingTheListedMatches) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  for (uint64_t i = 1; i <= 3000; ++i) {
    // The three components repeat together every 7 x 5 x 11 = 385 nodes, so each distinct vector
    // occurs seven or eight times among the 3000 and its copies tie exactly.
    std::vector<float> v = {float(i % 7), float(i % 5), float((i * 7919) % 11) - 5.0f};
    add_embedded(
        tx,
        summarised(id_of(i), "Memory", "n" + std::to_string(i),
                   {{"p", Value::integer(int64_t(i % 10))}, {"q", Value::integer(int64_t(i))}}),
        f32_entry("m", v));
  }
  ReadonlyRepo repo = commit_ok(std::move(tx));
  auto cond = [](std::string key, FilterOp op, int64_t v) {
    return Filter{{{Condition{std::move(key), op, {Value::integer(v)}}}}};
  };
  // Of the 3000 nodes these match 2900, 2400, 300, 1 and 0. The 300 can still fill a lane of 256,
  // while the last two filters leave even a lane of 40 short, so the search must also end when it
  // runs out of nodes.
  const Filter filters[] = {
      cond("q", FilterOp::kGt, 100),  // nearly all
      cond("p", FilterOp::kLt, 8),    // most
      cond("p", FilterOp::kEq, 3),    // a tenth: widens past the first search
      cond("q", FilterOp::kEq, 17),   // one
      cond("q", FilterOp::kGt, 5000)  // none
  };
  const std::vector<float> queries[] = {{1.0f, 0.5f, -0.25f}, {0.0f, 0.0f, 0.0f}};
  for (size_t top_k : {size_t{1}, size_t{40}, size_t{256}}) {
    // One counter walks all pairs: f / 5 picks the query and f % 5 the filter, so case 7 is the
    // zero query with the third filter.
    for (size_t f = 0; f < std::size(filters) * std::size(queries); ++f) {
      SCOPED_TRACE("case " + std::to_string(f) + ", lane_top_k " + std::to_string(top_k));
      // kListed hands over the matching ids up front and serves as the reference. kChecked gives
      // the filter alone, and the other two add a callback that either lists the matches or says
      // that it cannot.
      enum How { kListed, kChecked, kListsWhenRare, kCannotList };
      auto retrieve = [&](How how) {
        Retriever r(repo);
        r.set_vector_query("m", queries[f / std::size(filters)]);
        r.options().lane_top_k = top_k;
        const Filter& filter = filters[f % std::size(filters)];
        r.options().where = filter;
        if (how == kListed) {
          r.options().lane_ids = std::make_shared<const std::vector<StableId>>(
              scan_matching_ids(repo, filter).value());
        } else if (how == kListsWhenRare) {
          // The callback holds `filter` and `repo` by reference, which works because execute()
          // runs before this lambda returns.
          r.options().list_where = [&]() -> Result<std::optional<std::vector<StableId>>> {
            return scan_matching_ids(repo, filter);
          };
        } else if (how == kCannotList) {
          // An empty optional means that no list can be given; an empty list would instead say
          // that nothing matches.
          r.options().list_where = []() -> Result<std::optional<std::vector<StableId>>> {
            return std::nullopt;
          };
        }
        // run() belongs to the RetrieverTest fixture and this is a plain test, so the same
        // fallback to an empty result is repeated here.
        auto result = std::move(r).execute();
        EXPECT_TRUE(result.has_value()) << result.error().message();
        return result ? hits(*result) : Hits();
      };
      // Scores are compared exactly and in order, so ties at the cut must be broken the same way
      // on each path.
      Hits want = retrieve(kListed);
      EXPECT_EQ(retrieve(kChecked), want);
      EXPECT_EQ(retrieve(kListsWhenRare), want);
      EXPECT_EQ(retrieve(kCannotList), want);
    }
  }
}

TEST_F(RetrieverTest, ExecuteSpan) {
  // The recorder has to exist before the retrieval runs, since it is read afterwards for the spans
  // seen in between.
  testing::SpanRecorder spans;
  Retriever r = vector_retriever();
  set_sparse(r);
  r.options().limit = 2;
  run(std::move(r));
  const TraceRecord* execute = nullptr;
  for (const TraceRecord& s : spans.spans) {
    if (s.name == "execute") execute = &s;
  }
  ASSERT_NE(execute, nullptr);
  EXPECT_EQ(execute->target, "tavo::retrieve");
  EXPECT_EQ(execute->level, TraceLevel::kInfo);
  using Field = std::pair<std::string_view, uint64_t>;
  // The lanes together rank nodes 1 to 5, and a node found by both counts once, which gives 5
  // candidates; the limit then returns 2. The comparison also fixes the order of the fields.
  EXPECT_EQ(execute->fields,
            (std::vector<Field>{{"lane_count", 2}, {"candidate_count", 5}, {"items_returned", 2}}));
}

}  // namespace
}  // namespace tavo
