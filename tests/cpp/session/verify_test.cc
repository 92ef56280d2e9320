// Verifying an open repository: an intact one is clean (deep included), a
// changed or missing block is reported by CID and the walk goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tavo/session/block_transfer.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/open_repo.h"
#include "tavo/session/verify.h"
#include "testing/repo_helpers.h"

namespace tavo {
namespace {

using testing::id_of;
using testing::make_node;

// Adds one node for each n in [from, to), all in a single commit. The range is half open, so
// land(cell, 1, 1500) followed by land(cell, 1500, 1600) uses no id twice. A failed ASSERT leaves
// only this function; the calling test goes on.
void land(RepoCell& cell, uint64_t from, uint64_t to) {
  CommitOptions o;
  o.author = "tester";
  o.message = "add";
  std::vector<StagedWrite> writes;
  for (uint64_t n = from; n < to; ++n) {
    writes.push_back(NodeAddition{
        make_node(id_of(n), "Memory", {{"n", Value::integer(int64_t(n % 7))}}), std::nullopt});
  }
  auto r = commit_writes(cell, std::move(o), std::move(writes));
  ASSERT_TRUE(r && *r);
}

// Searching with rfind from position 0 can match only at the start of a line, so a CID mentioned
// further along in another block's line does not count.
bool reported(const VerifyReport& report, const Cid& cid, std::string_view what) {
  return std::ranges::any_of(report.problems, [&](const std::string& line) {
    return line.rfind(cid.to_string() + ": ", 0) == 0 && line.find(what) != std::string::npos;
  });
}

TEST(Verify, IntactRepositoryIsClean) {
  RepoCell cell(init_memory_repo().value());
  land(cell, 1, 1500);
  land(cell, 1500, 1600);
  VerifyReport deep = verify_repository(cell, true).value();
  EXPECT_EQ(deep.problems, std::vector<std::string>{});
  EXPECT_TRUE(deep.index_checked);
  EXPECT_FALSE(deep.storage_checked);  // memory has no storage of its own
  EXPECT_EQ(deep.blocks, reachable_blocks(cell).value().size());
  EXPECT_GT(deep.chunks, 10u);
  EXPECT_FALSE(verify_repository(cell, false).value().index_checked);
}

TEST(Verify, ReportsChangedAndMissingBlocksAndGoesOn) {
  RepoCell cell(init_memory_repo().value());
  land(cell, 1, 100);
  land(cell, 100, 120);
  // Taken while the repository is intact, as the yardstick for the count below: the changed block
  // can still be read and counts, the deleted one does not, hence size() - 1.
  std::vector<Cid> cids = reachable_blocks(cell).value();
  Blockstore& store = *cell.snapshot().value().repo.blockstore();
  // A node block (leaves of the walk, so nothing else hides behind it).
  auto is_node = [&](const Cid& cid) {
    const Bytes& b = *store.get(cid).value();
    // In CBOR a short text string starts with 0x60 plus its length, so this looks for the
    // five-byte key "_kind" followed directly by the four-byte value "node".
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size())
               .find("\x65_kind\x64node") != std::string_view::npos;
  };
  const Cid changed = *std::ranges::find_if(cids, is_node);
  const Cid gone = *std::ranges::find_if(cids.rbegin(), cids.rend(), is_node);
  ASSERT_NE(changed, gone);
  Bytes bytes = *store.get(changed).value();
  // One flipped bit keeps the length but changes the hash. A verified put would reject these
  // bytes, hence put_unverified.
  bytes.back() ^= 1;
  ASSERT_TRUE(store.put_unverified(changed, bytes));
  ASSERT_TRUE(store.delete_block(gone));

  VerifyReport report = verify_repository(cell, false).value();
  EXPECT_TRUE(reported(report, changed, "bytes hash to"));
  EXPECT_TRUE(reported(report, gone, "missing"));
  // Everything else was still read.
  EXPECT_EQ(report.blocks, cids.size() - 1);
  EXPECT_EQ(report.problems.size(), 2u);
}

TEST(Verify, FileStorageIsCheckedToo) {
  std::string path = ::testing::TempDir() + "verify_file.lode";
  // A file left by an earlier run would already hold nodes.
  std::filesystem::remove(path);
  auto opened = open_repository(path, OpenOptions{});
  ASSERT_TRUE(opened);
  RepoCell cell(std::move(*opened));
  land(cell, 1, 50);
  VerifyReport report = verify_repository(cell, true).value();
  EXPECT_EQ(report.problems, std::vector<std::string>{});
  EXPECT_TRUE(report.storage_checked);
  cell.close();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tavo
