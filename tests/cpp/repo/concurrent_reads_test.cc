// Readers of a repository file while a writer commits to it: each reader opens the
// repository at whatever head is current and must find exactly the nodes of whole
// commits, never fewer than had been committed when it began, never a part of one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tavo/prolly/lookup.h"
#include "tavo/repo/readonly_repo.h"
#include "tavo/repo/transaction.h"
#include "tavo/store/lode_open.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::add_ok;
using testing::commit_ok;
using testing::id_of;
using testing::make_node;
using testing::options;

constexpr int kCommits = 40;
constexpr int kNodesPerCommit = 3;

StableId node_of(int commit, int k) {
  return id_of(static_cast<uint64_t>(commit * 10 + k));
}

// The number of whole commits the repository holds, or -1 when it holds a part
// of one or a gap.
int commits_seen(const ReadonlyRepo& repo) {
  if (repo.head_commit() == nullptr) return 0;
  const Blockstore& blocks = *repo.blockstore();
  const Cid& root = repo.head_commit()->nodes;
  int seen = 0;
  for (int c = 1; c <= kCommits; ++c) {
    int present = 0;
    for (int k = 0; k < kNodesPerCommit; ++k) {
      auto found = lookup(blocks, root, ProllyKey(node_of(c, k)));
      if (!found) return -1;
      present += found->has_value();
    }
    if (present == 0) break;
    if (present != kNodesPerCommit) return -1;
    seen = c;
  }
  return seen;
}

TEST(ConcurrentReads, ReadersDuringCommitsSeeWholeCommits) {
  fs::path dir = fs::temp_directory_path() / ("concurrent_reads." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto stores = open_or_init((dir / "repo.lode").string());
    ASSERT_TRUE(stores.has_value()) << stores.error().message();
    LodeStores s = std::move(*stores);
    auto base = ReadonlyRepo::init(s.blocks, s.op_heads);
    ASSERT_TRUE(base.has_value()) << base.error().message();

    std::atomic<int> committed{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      ReadonlyRepo repo = *base;
      for (int c = 1; c <= kCommits; ++c) {
        Transaction tx(repo);
        for (int k = 0; k < kNodesPerCommit; ++k) add_ok(tx, make_node(node_of(c, k), "Memory"));
        repo = commit_ok(std::move(tx), options("commit " + std::to_string(c), 1000 + c));
        committed.store(c, std::memory_order_release);
      }
      done.store(true, std::memory_order_release);
    });
    std::vector<std::thread> readers;
    std::atomic<int> reads{0}, problems{0};
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&] {
        int last = 0;
        while (!done.load(std::memory_order_acquire)) {
          int before = committed.load(std::memory_order_acquire);
          auto repo = ReadonlyRepo::open(s.blocks, s.op_heads);
          int seen = repo ? commits_seen(*repo) : -1;
          if (seen < before || seen < last) ++problems;
          last = std::max(last, seen);
          ++reads;
        }
      });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(problems.load(), 0);
    EXPECT_GT(reads.load(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavo
