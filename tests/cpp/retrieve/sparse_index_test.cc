/*
 * Checks how sparse embeddings of one vocabulary become posting lists keyed by index, and how a
 * query is ranked against them. Both tests share one small index, so changing its weights changes
 * the expected lists and scores alike. A query scores a node by summing the products of weights on
 * the indices they have in common.
 */
#include "tavo/retrieve/sparse_index.h"

#include <gtest/gtest.h>

#include "retrieve/test_ids.h"

namespace tavo {
namespace {

using testing::id_of;

SparseEmbedding sparse(std::vector<uint32_t> indices, std::vector<float> values,
                       std::string vocab = "v") {
  return {std::move(indices), std::move(values), std::move(vocab)};
}

// Nodes go in out of id order, yet each list must come out sorted by id. Nodes 4 and 5 leave no
// postings, so just the lists for 1, 2 and 7 remain.
SparseIndex sample() {
  SparseIndexBuilder b("v");
  b.add(id_of(3), sparse({1, 2}, {0.5f, 2.0f}));
  b.add(id_of(1), sparse({1, 7}, {1.0f, 1.0f}));
  b.add(id_of(2), sparse({1, 2, 9}, {0.25f, 1.0f}));  // the extra index is ignored
  b.add(id_of(4), sparse({1}, {5.0f}, "V"));          // other vocabulary (case differs)
  b.add(id_of(5), sparse({}, {}));
  return std::move(b).finish();
}

TEST(SparseIndex, BuildKeepsListsByNodeId) {
  SparseIndex index = sample();
  EXPECT_EQ(index.vocab_id, "v");
  EXPECT_EQ(index.postings.size(), 3u);
  EXPECT_EQ(index.postings.at(1),
            (std::vector<Posting>{{id_of(1), 1.0f}, {id_of(2), 0.25f}, {id_of(3), 0.5f}}));
  EXPECT_EQ(index.postings.at(2), (std::vector<Posting>{{id_of(2), 1.0f}, {id_of(3), 2.0f}}));
  EXPECT_FALSE(index.postings.contains(9));
}

TEST(SparseIndex, SearchByDotProduct) {
  SparseIndex index = sample();
  struct Case {
    SparseEmbedding query;
    size_t k;
    RankedList want;
  };
  // In the first row node 3 scores 0.5*2 + 2*1 = 3, node 1 scores 1*2 = 2 and node 2 scores 0.25*2
  // + 1*1 = 1.5. Sharing an index is enough to be listed, even at a zero or negative score.
  const Case cases[] = {
      {sparse({1, 2}, {2.0f, 1.0f}), 10, {{id_of(3), 3.0f}, {id_of(1), 2.0f}, {id_of(2), 1.5f}}},
      {sparse({1, 2}, {2.0f, 1.0f}), 2, {{id_of(3), 3.0f}, {id_of(1), 2.0f}}},
      {sparse({2, 1}, {1.0f}), 10, {{id_of(3), 2.0f}, {id_of(2), 1.0f}}},  // values cut it short
      {sparse({7, 42}, {-1.0f, 3.0f}), 10, {{id_of(1), -1.0f}}},
      {sparse({1}, {0.0f}), 10, {{id_of(1), 0.0f}, {id_of(2), 0.0f}, {id_of(3), 0.0f}}},
      {sparse({1}, {1.0f}), 0, {}},
      {sparse({}, {1.0f}), 10, {}},
      {sparse({1}, {1.0f}, "w"), 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search_sparse(index, c.query, c.k), c.want);
  EXPECT_TRUE(search_sparse(SparseIndexBuilder("v").finish(), sparse({1}, {1.0f}), 5).empty());
}

}  // namespace
}  // namespace tavo
