// Reading outgoing and incoming edges of committed repositories.
#include "tavo/query/edge_reads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::add_ok;
using testing::commit_ok;
using testing::id_of;
using testing::make_edge;

std::vector<std::string> etypes(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  for (const Edge& e : edges) out.push_back(e.etype);
  return out;
}

Result<std::vector<Edge>> out_of(const ReadonlyRepo& repo, StableId node,
                                 std::optional<std::vector<std::string>> labels = std::nullopt) {
  // Left unset, l means no label filter, while a list that is present but empty selects nothing.
  // The span points into labels, a by-value parameter that lives until outgoing_edges returns.
  EdgeLabels l;
  if (labels) l = std::span<const std::string>(*labels);
  return outgoing_edges(repo, node, l);
}

TEST(EdgeReads, NothingWithoutCommitsOrEdges) {
  testing::MemoryRepo m;
  EXPECT_EQ(out_of(m.repo, id_of(1))->size(), 0u);
  EXPECT_EQ(incoming_edges(m.repo, id_of(1), std::nullopt, 10)->size(), 0u);

  // The second case has a commit and an existing node but no edges, and it gives the same empty
  // result as a repository without commits.
  Transaction tx(m.repo);
  add_ok(tx, testing::make_node(id_of(1), "Memory"));
  ReadonlyRepo r = commit_ok(std::move(tx));
  EXPECT_EQ(out_of(r, id_of(1))->size(), 0u);
  EXPECT_EQ(incoming_edges(r, id_of(1), std::nullopt, 10)->size(), 0u);
}

TEST(EdgeReads, SelfLoopIsBothOutgoingAndIncoming) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  Edge loop = make_edge(id_of(10), "self", id_of(1), id_of(1));
  add_ok(tx, loop);
  ReadonlyRepo r = commit_ok(std::move(tx));
  EXPECT_EQ(*out_of(r, id_of(1)), std::vector<Edge>{loop});
  EXPECT_EQ(*incoming_edges(r, id_of(1), std::nullopt, 10), std::vector<Edge>{loop});
  // A node id that was never added gives an empty list, not an error.
  EXPECT_EQ(out_of(r, id_of(2))->size(), 0u);
}

TEST(EdgeReads, OutgoingOrderAndLabelLists) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  StableId src = id_of(1);
  Edge b = make_edge(id_of(10), "b", src, id_of(2));
  Edge a1 = make_edge(id_of(11), "a", src, id_of(3));
  Edge a2 = make_edge(id_of(12), "a", src, id_of(4));
  Cid c1 = add_ok(tx, b);
  Cid c2 = add_ok(tx, a1);
  Cid c3 = add_ok(tx, a2);
  ReadonlyRepo r = commit_ok(std::move(tx));

  // The two "a" edges follow their CIDs, whatever their ids.
  std::vector<Edge> want_a = c2 < c3 ? std::vector<Edge>{a1, a2} : std::vector<Edge>{a2, a1};
  // Labels order the result before CIDs do, so both "a" edges come ahead of b although b was added
  // first and has the lowest id.
  std::vector<Edge> all = want_a;
  all.push_back(b);
  EXPECT_EQ(*out_of(r, src), all);
  (void)c1;

  struct Case {
    std::vector<std::string> labels;
    std::vector<Edge> want;
  };
  // An empty list matches nothing, an unknown label such as "zzz" is ignored, the order of the
  // requested labels does not affect the result, and "A" does not match "a".
  const std::vector<Case> cases = {
      {{}, {}}, {{"a"}, want_a}, {{"b", "zzz"}, {b}}, {{"b", "a"}, all}, {{"A"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    EXPECT_EQ(*out_of(r, src, c.labels), c.want);
  }
}

TEST(EdgeReads, IncomingOrderLimitAndLabels) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  StableId dst = id_of(100);
  // Five incoming edges: labels first, then sources decide the order.
  std::vector<Edge> edges = {
      make_edge(id_of(10), "y", id_of(1), dst), make_edge(id_of(11), "x", id_of(3), dst),
      make_edge(id_of(12), "x", id_of(2), dst), make_edge(id_of(13), "y", id_of(0), dst),
      make_edge(id_of(14), "x", id_of(4), dst),
  };
  for (const Edge& e : edges) add_ok(tx, e);
  ReadonlyRepo r = commit_ok(std::move(tx));

  auto all = incoming_edges(r, dst, std::nullopt, 100);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(etypes(*all), (std::vector<std::string>{"x", "x", "x", "y", "y"}));
  std::vector<StableId> srcs;
  for (const Edge& e : *all) srcs.push_back(e.src);
  // The "x" edges come from sources 2, 3 and 4 and the "y" edges from 0 and 1. Source 0 is the
  // lowest but lands fourth, because the label is compared first.
  EXPECT_EQ(srcs, (std::vector<StableId>{id_of(2), id_of(3), id_of(4), id_of(0), id_of(1)}));

  auto two = *incoming_edges(r, dst, std::nullopt, 2);
  EXPECT_EQ(two, std::vector<Edge>(all->begin(), all->begin() + 2));
  // A limit of 0 means no edges, not an unlimited read.
  EXPECT_EQ(incoming_edges(r, dst, std::nullopt, 0)->size(), 0u);
  std::vector<std::string> y = {"y"};
  // The limit counts edges after label filtering. Applied before it, a limit of 1 would take an
  // "x" edge and leave nothing for "y", instead of the edge at index 3.
  auto ys = *incoming_edges(r, dst, std::span<const std::string>(y), 1);
  EXPECT_EQ(ys, std::vector<Edge>{(*all)[3]});
  std::vector<std::string> none;
  EXPECT_EQ(incoming_edges(r, dst, std::span<const std::string>(none), 5)->size(), 0u);
}

TEST(EdgeReads, MissingEdgeBlockIsTheStoreError) {
  testing::MemoryRepo m;
  Transaction tx(m.repo);
  Cid e = add_ok(tx, make_edge(id_of(10), "r", id_of(1), id_of(2)));
  ReadonlyRepo r = commit_ok(std::move(tx));
  // The block is deleted after the commit, so the committed repository still refers to the edge.
  // The read has to fail with the CID of the lost block and not return a shorter list.
  ASSERT_TRUE(m.blocks->delete_block(e));
  auto out = out_of(r, id_of(1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), Error::not_found(e));
}

}  // namespace
}  // namespace tavo
