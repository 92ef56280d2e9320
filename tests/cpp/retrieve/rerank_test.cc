/*
 * Checks the step that scores the head of a candidate list again through a reranker, and the error
 * texts that step may log. Each candidate carries its node because the reranker is sent rendered
 * text, not ids. On success the call changes scores and order in place and adds its own entry to
 * the lane scores. On an error or a wrong number of scores it writes one line to stderr and leaves
 * the list and the lane scores as they were. FakeReranker gives a prepared answer and keeps the
 * query and documents it was sent.
 */
#include "tavo/retrieve/rerank.h"

#include <gtest/gtest.h>

#include <limits>

#include "retrieve/fake_reranker.h"
#include "retrieve/test_ids.h"
#include "tavo/retrieve/render.h"

namespace tavo {
namespace {

using testing::id_of;

TEST(ProviderError, DisplayTexts) {
  struct Case {
    ProviderError error;
    const char* text;
  };
  // score_count_mismatch takes the expected count first and the received one second; both are
  // plain numbers, so a swap would still compile.
  const Case cases[] = {
      {ProviderError::network("timed out"), "network error: timed out"},
      {ProviderError::authentication("bad key"), "authentication failed: bad key"},
      {ProviderError::rate_limited("slow down"), "rate limited: slow down"},
      {ProviderError::bad_request(400, "no model"), "bad request (400): no model"},
      {ProviderError::server_error(65535, "boom"), "server error (65535): boom"},
      {ProviderError::decode("eof"), "decode error: eof"},
      {ProviderError::config("missing url"), "config error: missing url"},
      {ProviderError::inference("oom"), "inference error: oom"},
      {ProviderError::score_count_mismatch(5, 4), "score count mismatch: expected 5, got 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

using testing::FakeReranker;

// The number goes into the summary as well as the id, so each candidate renders to different text
// and a document can be traced to its node.
std::vector<Candidate> candidates(std::initializer_list<std::pair<unsigned, float>> entries) {
  std::vector<Candidate> out;
  for (auto [n, score] : entries) {
    auto node = std::make_shared<Node>();
    node->id = id_of(n);
    node->ntype = "note";
    node->summary = "summary " + std::to_string(n);
    out.push_back({id_of(n), score, node});
  }
  return out;
}

std::vector<std::pair<StableId, float>> order(const std::vector<Candidate>& cs) {
  std::vector<std::pair<StableId, float>> out;
  for (const Candidate& c : cs) out.emplace_back(c.id, c.score);
  return out;
}

TEST(Rerank, ReordersTheHeadByRerankerScoresAndKeepsTheTail) {
  auto cs = candidates({{1, 0.9f}, {2, 0.8f}, {3, 0.7f}, {4, 0.6f}});
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  FakeReranker reranker(std::vector<float>{0.1f, kNaN, 0.1f});
  LaneScoreMap lanes;
  // Node 1 starts with a lane score and node 3 without one, which covers both appending to an
  // entry and creating it.
  lanes[id_of(1)].push_back({LaneKind::kVector, 0.9f});
  rerank_candidates(cs, lanes, reranker, "what", 3);

  EXPECT_EQ(reranker.query_, "what");
  ASSERT_EQ(reranker.documents_.size(), 3u);
  // The list is already reordered here: the second document sent was node 2, which its NaN score
  // has moved to index 2.
  EXPECT_EQ(reranker.documents_[1], render(*cs[2].node)) << "documents are the rendered nodes";
  // Ties go by id; the NaN score ranks last within the head; node 4 untouched.
  auto got = order(cs);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::make_pair(id_of(1), 0.1f));
  EXPECT_EQ(got[1], std::make_pair(id_of(3), 0.1f));
  EXPECT_EQ(got[2].first, id_of(2));
  // NaN is not equal to itself, so this pair cannot be compared whole like the others.
  EXPECT_TRUE(std::isnan(got[2].second));
  EXPECT_EQ(got[3], std::make_pair(id_of(4), 0.6f));
  EXPECT_EQ(lanes[id_of(1)],
            (std::vector<LaneScore>{{LaneKind::kVector, 0.9f}, {LaneKind::kRerank, 0.1f}}));
  EXPECT_EQ(lanes[id_of(3)], (std::vector<LaneScore>{{LaneKind::kRerank, 0.1f}}));
  EXPECT_FALSE(lanes.contains(id_of(4)));
}

TEST(Rerank, TopNBeyondTheListSendsEverythingAndZeroSkips) {
  auto cs = candidates({{1, 0.9f}, {2, 0.8f}});
  FakeReranker reranker(std::vector<float>{1.0f, 2.0f});
  LaneScoreMap lanes;
  rerank_candidates(cs, lanes, reranker, "q", 25);
  EXPECT_EQ(reranker.documents_.size(), 2u);
  EXPECT_EQ(order(cs),
            (std::vector<std::pair<StableId, float>>{{id_of(2), 2.0f}, {id_of(1), 1.0f}}));

  // Zero top_n and an empty list must both return before the reranker is called; its empty answer
  // would not matter.
  FakeReranker unused(std::vector<float>{});
  rerank_candidates(cs, lanes, unused, "q", 0);
  std::vector<Candidate> none;
  rerank_candidates(none, lanes, unused, "q", 5);
  EXPECT_EQ(unused.calls, 0);
}

TEST(Rerank, FailuresFallBackWithOneLine) {
  struct Case {
    std::expected<std::vector<float>, ProviderError> answer;
    const char* line;
  };
  const Case cases[] = {
      {std::unexpected(ProviderError::server_error(503, "busy")),
       "[tavo] reranker failed: server error (503): busy; falling back to fused order\n"},
      {std::vector<float>{1.0f, 2.0f},
       "[tavo] reranker score-count mismatch: expected 3, got 2; falling back to fused order\n"},
      {std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f},
       "[tavo] reranker score-count mismatch: expected 3, got 4; falling back to fused order\n"},
  };
  // Three candidates are sent, so two scores are too few and four too many. A short answer must
  // not be applied to part of the list, which the unchanged order and scores confirm.
  for (const Case& c : cases) {
    auto cs = candidates({{1, 0.9f}, {2, 0.8f}, {3, 0.7f}});
    auto before = order(cs);
    FakeReranker reranker(c.answer);
    LaneScoreMap lanes;
    ::testing::internal::CaptureStderr();
    rerank_candidates(cs, lanes, reranker, "q", 10);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(order(cs), before);
    EXPECT_TRUE(lanes.empty());
  }
}

}  // namespace
}  // namespace tavo
