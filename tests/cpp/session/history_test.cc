// History of an open repository (the operation log across a merge, past
// states as read-only views, differences between states, a node's versions),
// batches of writes that keep what they should or are refused whole, and
// closing: refusals afterwards, waiting for running calls, the file released.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "tavo/session/history.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/open_repo.h"
#include "tavo/session/read_path.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::f32_entry;
using testing::id_of;
using testing::make_node;

CommitOptions meta(std::string message = "m") {
  CommitOptions o;
  o.author = "tester";
  o.message = std::move(message);
  return o;
}

template <class T>
bool refused_with(const SessionResult<T>& r, HandleState state) {
  return !r.has_value() && std::holds_alternative<HandleState>(r.error()) &&
         std::get<HandleState>(r.error()) == state;
}

WritesLanded land(RepoCell& cell, std::vector<StagedWrite> writes, std::string message = "m") {
  auto r = commit_writes(cell, meta(std::move(message)), std::move(writes));
  if (!r || !*r) throw std::runtime_error("writes not landed");
  return std::move(**r);
}

StagedWrite add(uint64_t n, ValueMap props = {}, std::optional<EmbeddingEntry> e = std::nullopt) {
  return NodeAddition{make_node(id_of(n), "Memory", std::move(props)), std::move(e)};
}

NodeEdit edit_of(std::optional<std::string> summary, std::optional<ValueMap> props) {
  NodeEdit edit;
  edit.summary = std::move(summary);
  edit.props = std::move(props);
  return edit;
}

std::set<StableId> ids(RepoCell& cell) {
  std::set<StableId> out;
  std::vector<std::shared_ptr<const Node>> nodes = query(cell, StructuredQuery{}).value();
  for (const auto& n : nodes) out.insert(n->id);
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  testing::MemoryRepo m;
  std::shared_ptr<RepoCell> cell = std::make_shared<RepoCell>(m.repo);
};

// The log follows both sides of a merge, each operation once, newest first;
// only operations that made their commit carry a message.
TEST_F(HistoryTest, LogListsBothSidesOfAMergeOnce) {
  ReadonlyRepo base = land(*cell, {add(1)}, "base").repo;
  auto side = [&](uint64_t n, uint64_t time) {
    Transaction txn(base);
    (void)txn.add_node(make_node(id_of(n), "Memory"));
    CommitOptions o = meta("side");
    o.time = time;
    return std::move(txn).commit(o).value().repo.op_id();
  };
  Cid left = side(2, base.operation().time + 10);
  Cid right = side(3, base.operation().time + 20);
  RepoCell merged(ReadonlyRepo::open(m.blocks, m.op_heads).value());
  std::vector<LogEntry> log = operation_log(merged, std::nullopt).value();
  ASSERT_EQ(log.size(), 5u);  // merge, right, left, base, init
  EXPECT_EQ(log[1].op_id, right);
  EXPECT_EQ(log[2].op_id, left);
  EXPECT_EQ(log[3].op_id, base.op_id());
  EXPECT_TRUE(log[4].op->parents.empty());
  EXPECT_EQ(log[0].message, "tavo merge commit");
  EXPECT_EQ(log[3].message, "base");
  EXPECT_FALSE(log[4].message.has_value());
  EXPECT_EQ(operation_log(merged, 2).value().size(), 2u);
}

// A view at a past operation or commit reads that state and refuses writes;
// a CID that names neither finds nothing.
TEST_F(HistoryTest, ViewsReadThePastAndRefuseWrites) {
  ReadonlyRepo first = land(*cell, {add(1)}).repo;
  land(*cell, {add(2)});
  for (const Cid& ref : {first.op_id(), *first.head_commit_cid()}) {
    std::shared_ptr<RepoCell> view = *open_view(*cell, ref).value();
    EXPECT_EQ(ids(*view), std::set<StableId>{id_of(1)});
    EXPECT_TRUE(refused_with(commit_writes(*view, meta(), {add(3)}), HandleState::kReadOnly));
  }
  EXPECT_FALSE(open_view(*cell, Cid::mint(Bytes{1})).value().has_value());
  EXPECT_EQ(ids(*cell), (std::set<StableId>{id_of(1), id_of(2)}));
}

TEST_F(HistoryTest, DiffAndNodeHistory) {
  ReadonlyRepo first = land(*cell, {add(1), add(2), add(3)}, "one").repo;
  land(*cell, {NodeRevision{id_of(1), edit_of("s", std::nullopt)}, NodeRemoval{id_of(2)}, add(4)},
       "two");
  land(*cell, {NodeRemoval{id_of(1)}}, "three");
  NodeDiff d = diff_states(*cell, first.op_id(), std::nullopt).value().value();
  EXPECT_EQ(d.added, std::vector<StableId>{id_of(4)});
  EXPECT_EQ(d.removed, (std::vector<StableId>{id_of(1), id_of(2)}));
  EXPECT_TRUE(d.changed.empty());

  std::vector<NodeHistoryEntry> h = node_history(*cell, id_of(1), std::nullopt).value();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].message, "three");
  EXPECT_EQ(h[0].node, nullptr);
  EXPECT_EQ(h[1].node->summary, "s");
  EXPECT_EQ(h[2].message, "one");
  EXPECT_EQ(node_history(*cell, id_of(1), 1).value().size(), 1u);
}

// A revision keeps what the caller asks for; a batch naming a missing node,
// or an embedding of another length than the model's, lands nothing.
TEST_F(HistoryTest, RevisionsKeepWhatTheyShouldAndBatchesLandWhole) {
  land(*cell, {add(1, {{"a", Value::integer(1)}, {"b", "x"}}, f32_entry("m", {1, 0}))});
  NodeEdit edit;
  edit.props = ValueMap{{"b", "y"}};
  edit.props_merge = true;
  edit.keep_embeddings = true;
  land(*cell, {NodeRevision{id_of(1), edit}});
  NodeVersion got = get_node(*cell, id_of(1), true).value().value();
  EXPECT_EQ(got.node->props, (ValueMap{{"a", Value::integer(1)}, {"b", "y"}}));
  ASSERT_EQ(got.embeddings.size(), 1u);
  EXPECT_EQ(got.embeddings[0], f32_entry("m", {1, 0}));

  Cid before = cell->snapshot().value().repo.op_id();
  auto refused =
      commit_writes(*cell, meta(),
                    {add(2), EdgeAddition{testing::make_edge(id_of(50), "e", id_of(2), id_of(9))}});
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().reason, WriteRefusal::Reason::kNoNode);
  EXPECT_EQ(refused->error().id, id_of(9));
  auto wrong = commit_writes(*cell, meta(), {add(3, {}, f32_entry("m", {1, 0, 0}))});
  ASSERT_FALSE(wrong.value().has_value());
  EXPECT_EQ(wrong->error().expected, 2u);
  EXPECT_EQ(wrong->error().found, 3u);
  EXPECT_EQ(cell->snapshot().value().repo.op_id(), before);

  // An edge to a node added in the same batch lands; removing the node with
  // its edges takes them along.
  land(*cell, {add(2), EdgeAddition{testing::make_edge(id_of(50), "e", id_of(1), id_of(2))}});
  EXPECT_EQ(
      node_edges(*cell, id_of(2), EdgeDirection::kIn, std::nullopt, std::nullopt).value().size(),
      1u);
  land(*cell, {NodeRemoval{id_of(2), true}});
  EXPECT_TRUE(node_edges(*cell, id_of(1), EdgeDirection::kBoth, std::nullopt, std::nullopt)
                  .value()
                  .empty());
}

// Closing waits for a running call, then refuses every call on the cell and
// its views, and releases the repository file.
TEST(CloseTest, WaitsRefusesAndReleasesTheFile) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tavo-close-" + std::to_string(::getpid()) + ".lode"))
                         .string();
  std::filesystem::remove(path);
  auto cell = std::make_shared<RepoCell>(open_repository(path, {}).value());
  land(*cell, {add(1)});
  std::shared_ptr<RepoCell> view = *open_view(*cell, cell->snapshot().value().repo.op_id()).value();

  std::optional<Snapshot> running(cell->snapshot().value());
  auto closing = std::async(std::launch::async, [&] { cell->close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  running.reset();
  closing.get();

  EXPECT_TRUE(refused_with(cell->snapshot(), HandleState::kClosed));
  EXPECT_TRUE(refused_with(query(*view, StructuredQuery{}), HandleState::kClosed));
  EXPECT_TRUE(refused_with(commit_writes(*cell, meta(), {add(2)}), HandleState::kClosed));
  // The view kept no store open: the file opens again at once.
  auto again = open_repository(path, {});
  ASSERT_TRUE(again.has_value()) << again.error().error.message();
  cell->close();  // a second close does nothing
  std::filesystem::remove(path);
}

// Opening an existing repository only: nothing is created for a missing
// file, and a file held by another open repository is waited for.
TEST(CloseTest, OpenExistingAndWaitForTheLock) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("tavo-open-" + std::to_string(::getpid()) + ".lode"))
                         .string();
  std::filesystem::remove(path);
  OpenOptions existing;
  existing.create = false;
  auto missing = open_repository(path, existing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().missing);
  EXPECT_FALSE(std::filesystem::exists(path));

  auto cell = std::make_shared<RepoCell>(open_repository(path, {}).value());
  EXPECT_FALSE(open_repository(path, existing).has_value());  // held: fails at once
  auto waiting = std::async(std::launch::async, [&] {
    OpenOptions o = existing;
    o.lock_timeout = std::chrono::seconds(20);
    return open_repository(path, o).has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cell->close();
  EXPECT_TRUE(waiting.get());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tavo
