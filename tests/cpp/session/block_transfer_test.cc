// Raw block transfer between open repositories: every reachable block copied
// into a fresh repository gives the same head; bad bytes, unverifiable CIDs
// and incomplete copies are refused without moving the heads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tavo/session/block_transfer.h"
#include "tavo/session/history.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/open_repo.h"
#include "tavo/session/read_path.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;
using testing::make_node;

void land(RepoCell& cell, uint64_t n) {
  CommitOptions o;
  o.author = "tester";
  o.message = "add";
  std::vector<StagedWrite> writes;
  writes.push_back(NodeAddition{make_node(id_of(n), "Memory", {}), std::nullopt});
  auto r = commit_writes(cell, std::move(o), std::move(writes));
  ASSERT_TRUE(r && *r);
}

std::vector<std::pair<Cid, Bytes>> copy_of(RepoCell& from) {
  std::vector<Cid> cids = reachable_blocks(from).value();
  std::vector<SharedBytes> bytes = read_blocks(from, cids).value();
  std::vector<std::pair<Cid, Bytes>> out;
  for (size_t i = 0; i < cids.size(); ++i) out.emplace_back(cids[i], *bytes[i]);
  return out;
}

std::set<StableId> ids(RepoCell& cell) {
  std::set<StableId> out;
  std::vector<std::shared_ptr<const Node>> nodes = query(cell, StructuredQuery{}).value();
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

TEST(BlockTransfer, CopyIntoFreshRepositoryGivesTheSameHead) {
  RepoCell from(init_memory_repo().value());
  for (uint64_t n = 1; n <= 3; ++n) land(from, n);
  Snapshot head = from.snapshot().value();
  std::vector<Cid> cids = reachable_blocks(from).value();
  EXPECT_EQ(cids.front(), head.repo.op_id());
  EXPECT_EQ(std::set<Cid>(cids.begin(), cids.end()).size(), cids.size());
  EXPECT_EQ(read_blocks(from, std::vector<Cid>{Cid::mint(Bytes{7})}).value()[0], nullptr);
  // From chosen roots: the head commit's blocks without the history above it,
  // a root repeated or inside another's walk listed once.
  const Cid commit = *head.repo.head_commit_cid();
  std::vector<Cid> roots{commit, commit, head.repo.head_commit()->nodes};
  std::vector<Cid> below = reachable_blocks(from, roots).value();
  EXPECT_EQ(below.front(), commit);
  EXPECT_EQ(std::set<Cid>(below.begin(), below.end()).size(), below.size());
  EXPECT_LT(below.size(), cids.size());
  EXPECT_EQ(std::ranges::count(below, head.repo.op_id()), 0);

  RepoCell to(init_memory_repo().value());
  ASSERT_TRUE(put_blocks(to, copy_of(from)));
  const Cid op = head.repo.op_id();
  auto adopted = adopt_heads(to, std::span<const Cid>(&op, 1));
  ASSERT_TRUE(adopted);
  Snapshot copied = to.snapshot().value();
  EXPECT_EQ(copied.repo.head_commit_cid(), head.repo.head_commit_cid());
  EXPECT_EQ(ids(to), ids(from));
}

TEST(BlockTransfer, AdoptingBesideOtherHistoryMerges) {
  RepoCell from(init_memory_repo().value());
  land(from, 1);
  RepoCell to(init_memory_repo().value());
  auto adopt = [&] {
    ASSERT_TRUE(put_blocks(to, copy_of(from)));
    const Cid op = from.snapshot().value().repo.op_id();
    ASSERT_TRUE(adopt_heads(to, std::span<const Cid>(&op, 1)));
  };
  adopt();
  land(to, 2);
  land(from, 3);
  adopt();
  EXPECT_EQ(ids(to), (std::set<StableId>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_EQ(to.snapshot().value().repo.op_heads_store()->heads().value().size(), 1u);
  adopt();  // again: nothing new
  EXPECT_EQ(ids(to).size(), 3u);
  // Adopting the head itself changes nothing.
  const Snapshot now = to.snapshot().value();
  const Cid own = now.repo.op_id();
  ASSERT_TRUE(adopt_heads(to, std::span<const Cid>(&own, 1)));
  EXPECT_EQ(now.repo.op_heads_store()->heads().value(), std::vector<Cid>{own});
  EXPECT_EQ(to.snapshot().value().repo.op_id(), own);

  // Histories that share nothing do not merge; the heads stay.
  RepoCell other(init_memory_repo().value());
  land(other, 4);
  const Cid before = to.snapshot().value().repo.op_id();
  ASSERT_TRUE(put_blocks(to, copy_of(other)));
  const Cid op = other.snapshot().value().repo.op_id();
  ASSERT_FALSE(adopt_heads(to, std::span<const Cid>(&op, 1)));
  EXPECT_EQ(to.snapshot().value().repo.op_heads_store()->heads().value(), std::vector<Cid>{before});
}

TEST(BlockTransfer, RefusesBadBlocksAndIncompleteCopies) {
  RepoCell from(init_memory_repo().value());
  land(from, 1);
  std::vector<std::pair<Cid, Bytes>> blocks = copy_of(from);
  RepoCell to(init_memory_repo().value());
  const Cid before = to.snapshot().value().repo.op_id();

  auto flipped = blocks;
  flipped[1].second[3] ^= 1;
  auto bad = put_blocks(to, {flipped[1]});
  ASSERT_FALSE(bad);
  EXPECT_NE(std::get<Error>(bad.error()).message().find("cid mismatch"), std::string::npos);
  EXPECT_FALSE(to.snapshot().value().repo.blockstore()->has(blocks[1].first).value());

  // A CID whose hash function the store cannot recompute is not taken on trust.
  const Cid odd(1, Cid::kDagCbor, 0x13, blocks[1].first.digest());
  ASSERT_FALSE(put_blocks(to, {{odd, blocks[1].second}}));

  // All but one block: the operation cannot be adopted, the heads stay.
  const Blockstore& store = *to.snapshot().value().repo.blockstore();
  blocks.erase(std::find_if(blocks.begin() + 1, blocks.end(),
                            [&](const auto& b) { return !store.has(b.first).value(); }));
  ASSERT_TRUE(put_blocks(to, blocks));
  const Cid op = blocks[0].first;
  ASSERT_FALSE(adopt_heads(to, std::span<const Cid>(&op, 1)));
  EXPECT_EQ(to.snapshot().value().repo.op_heads_store()->heads().value(), std::vector<Cid>{before});

  // A view is read-only.
  auto view = *open_view(to, before).value();
  auto refused = adopt_heads(*view, std::span<const Cid>(&op, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<HandleState>(refused.error()), HandleState::kReadOnly);
}

}  // namespace
}  // namespace tavo
