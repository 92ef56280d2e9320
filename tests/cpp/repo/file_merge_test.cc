// Concurrent heads on a repository file: two commits from one base leave two
// heads in the file, and the next open merges them for good.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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

class FileMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_merge_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "repo.lode").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  LodeStores open_stores_at_path() {
    auto s = open_or_init(path_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(s).value();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileMergeTest, TwoHeadsLeftInTheFileAreMergedByTheNextOpen) {
  {
    LodeStores s = open_stores_at_path();
    auto base = ReadonlyRepo::init(s.blocks, s.op_heads);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    // Both transactions start from the same base and commit without linearize.
    Transaction left(*base);
    add_ok(left, make_node(id_of(1), "Memory"));
    Transaction right(*base);
    add_ok(right, make_node(id_of(2), "Memory"));
    commit_ok(std::move(left), options("left", 1000));
    commit_ok(std::move(right), options("right", 2000));
    EXPECT_EQ(s.op_heads->heads()->size(), 2u);
  }

  Cid merged;
  {
    LodeStores s = open_stores_at_path();
    EXPECT_EQ(s.op_heads->heads()->size(), 2u);
    auto repo = ReadonlyRepo::open(s.blocks, s.op_heads);
    ASSERT_TRUE(repo.has_value()) << repo.error().message();
    merged = repo->op_id();
    EXPECT_EQ(*s.op_heads->heads(), std::vector<Cid>{merged});
    ASSERT_NE(repo->head_commit(), nullptr);
    EXPECT_EQ(repo->head_commit()->parents.size(), 2u);
    for (uint64_t n : {1, 2}) {
      auto found = lookup(*s.blocks, repo->head_commit()->nodes, ProllyKey(id_of(n)));
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_TRUE(found->has_value()) << "node " << n;
    }
  }

  // The merge was written back: the next open loads it without merging again.
  LodeStores s = open_stores_at_path();
  auto repo = ReadonlyRepo::open(s.blocks, s.op_heads);
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  EXPECT_EQ(repo->op_id(), merged);
}

}  // namespace
}  // namespace tavo
