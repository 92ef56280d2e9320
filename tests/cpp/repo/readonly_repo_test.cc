/*
 * Checks how a repository is initialised, opened and loaded at a given operation. The tests write
 * blocks through init or put, read them back through ReadonlyRepo, and compare CIDs, decoded
 * objects and error messages. Loading follows a chain of CIDs from operation to view to the first
 * head commit, and the failure cases break that chain one link at a time. The op-heads store is
 * where open finds its starting point, so it has to be filled first.
 */
#include "tavo/repo/readonly_repo.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavo/base/cbor.h"
#include "tavo/base/ids.h"
#include "tavo/store/memory_stores.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

// The empty view's block and CID as the reference dag-cbor and multiformats
// packages compute them for {"_kind": "view", "heads": [], "refs": {}}.
constexpr char kEmptyViewHex[] = "a36472656673a0655f6b696e64647669657765686561647380";
constexpr char kEmptyViewCid[] = "bafyreiengdavuhwjowaan2a5ur44zkl6rd4jgrf25eelvzov56ar4zab7q";

// Both members are shared pointers, so what init or put writes is visible to a later open or
// load_at on the same object.
struct Stores {
  std::shared_ptr<MemoryBlockstore> blocks = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> op_heads = std::make_shared<MemoryOpHeadsStore>();

  Result<ReadonlyRepo> init() const { return ReadonlyRepo::init(blocks, op_heads); }
  Result<ReadonlyRepo> open() const { return ReadonlyRepo::open(blocks, op_heads); }
  Result<ReadonlyRepo> load_at(const Cid& op_id) const {
    return ReadonlyRepo::load_at(blocks, op_heads, op_id);
  }
  Cid put(const Block& block) const {
    EXPECT_TRUE(blocks->put(block.cid, block.bytes).has_value());
    return block.cid;
  }
};

std::set<std::string> map_keys(const Value& v) {
  std::set<std::string> keys;
  if (const auto* m = v.get_if<ValueMap>()) {
    for (const auto& [k, _] : *m) keys.insert(k);
  }
  return keys;
}

// The block must already be stored and decodable: EXPECT_TRUE records a failure but carries on to
// the dereference, and the fatal ASSERT macros cannot be used in a function that returns a value.
Value decode_stored(const Blockstore& blocks, const Cid& cid) {
  auto bytes = blocks.get_required(cid);
  EXPECT_TRUE(bytes.has_value());
  auto value = decode_value(**bytes);
  EXPECT_TRUE(value.has_value());
  return *value;
}

TEST(ReadonlyRepoInit, WritesOnlyTheEmptyViewAndRootOperation) {
  Stores s;
  uint64_t before = now_micros();
  auto repo = s.init();
  uint64_t after = now_micros();
  ASSERT_TRUE(repo.has_value()) << repo.error().message();

  // The two blocks are the view and the operation; an initial commit or an empty tree would raise
  // the count.
  EXPECT_EQ(s.blocks->debug_string(), "MemoryBlockstore { n_blocks: 2 }");
  auto heads = s.op_heads->heads();
  ASSERT_TRUE(heads.has_value());
  EXPECT_EQ(*heads, std::vector<Cid>{repo->op_id()});

  // The view block is exactly the reference encoding.
  const Operation& op = repo->operation();
  EXPECT_EQ(op.view.to_string(), kEmptyViewCid);
  auto view_bytes = s.blocks->get_required(op.view);
  ASSERT_TRUE(view_bytes.has_value());
  EXPECT_EQ(testing::to_hex(**view_bytes), kEmptyViewHex);
  EXPECT_EQ(repo->view(), View{});

  // The root operation carries only the always-present keys.
  Value op_value = decode_stored(*s.blocks, repo->op_id());
  EXPECT_EQ(map_keys(op_value),
            (std::set<std::string>{"_kind", "parents", "view", "author", "time", "description"}));
  EXPECT_TRUE(op.parents.empty());
  EXPECT_EQ(op.author, "");
  EXPECT_EQ(op.description, "init");
  EXPECT_GE(op.time, before);
  EXPECT_LE(op.time, after);
  EXPECT_EQ(Cid::mint(*s.blocks->get_required(repo->op_id()).value()), repo->op_id());

  EXPECT_EQ(repo->head_commit(), nullptr);
  EXPECT_EQ(repo->head_commit_cid(), std::nullopt);
  EXPECT_EQ(repo->blockstore(), s.blocks);
  EXPECT_EQ(repo->op_heads_store(), s.op_heads);
}

TEST(ReadonlyRepoInit, RepositoriesShareTheViewButNotTheRootOperation) {
  Stores a, b;
  auto ra = a.init();
  ASSERT_TRUE(ra.has_value());
  // The two root operations have the same parents, view, author and description, so time is what
  // makes their CIDs differ. Spinning until the microsecond changes keeps both inits from sharing
  // a timestamp, which would make the ids equal.
  uint64_t t = now_micros();
  while (now_micros() == t) {
  }
  auto rb = b.init();
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(ra->operation().view, rb->operation().view);
  EXPECT_NE(ra->op_id(), rb->op_id());
}

// A block store whose writes fail, to check that init stops at the first error.
class FailingPuts final : public Blockstore {
 public:
  std::string debug_string() const override { return "FailingPuts"; }
  Result<bool> has(const Cid&) const override { return false; }
  Result<SharedBytes> get(const Cid&) const override { return SharedBytes(); }
  Result<void> put_unverified(const Cid&, Bytes) override {
    return std::unexpected(Error::io("disk full"));
  }
  Result<void> delete_block(const Cid&) override { return {}; }
};

// init has to write its blocks before it records the operation as a head. The failing put
// therefore ends it with the store's error while the heads are still empty; the reverse order
// would leave a head naming a block that does not exist.
TEST(ReadonlyRepoInit, StoreFailureLeavesHeadsUnchanged) {
  auto op_heads = std::make_shared<MemoryOpHeadsStore>();
  auto repo = ReadonlyRepo::init(std::make_shared<FailingPuts>(), op_heads);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().message(), "store: io: disk full");
  EXPECT_TRUE(op_heads->heads().value().empty());
}

TEST(ReadonlyRepoOpen, ReturnsTheInitialisedOperation) {
  Stores s;
  auto created = s.init();
  ASSERT_TRUE(created.has_value());
  auto opened = s.open();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->op_id(), created->op_id());
  EXPECT_EQ(opened->operation(), created->operation());
  EXPECT_EQ(opened->view(), created->view());
  EXPECT_EQ(opened->head_commit(), nullptr);
}

TEST(ReadonlyRepoOpen, EmptyOpHeadsIsNotInitialized) {
  Stores s;
  auto repo = s.open();
  ASSERT_FALSE(repo.has_value());
  EXPECT_TRUE(repo.error().is(RepoErrorKind::kNotInitialized));
  EXPECT_EQ(repo.error().message(), "repo: repository not initialized (op-heads store is empty)");
}

// Stores an operation whose view names the given head commits.
Cid put_operation_with_heads(const Stores& s, std::vector<Cid> heads) {
  View view;
  view.heads = std::move(heads);
  // The view goes first because the operation names it by CID. The head commits are not looked up
  // here, so a caller may pass CIDs that were never stored.
  Cid view_cid = s.put(encode_view(view).value());
  return s.put(encode_operation(new_operation(view_cid, "me", 7, "test")).value());
}

Block commit_block(const std::string& message) {
  // The CID of zero bytes fills the three tree roots. No such block is stored, which works here
  // because loading a repository does not follow a commit's roots. The block is returned unstored,
  // leaving the caller to decide whether it exists.
  Cid empty = Cid::mint({});
  return encode_commit(new_commit(StableId::mint(), empty, empty, empty, "me", 1, message)).value();
}

TEST(ReadonlyRepoLoadAt, ReadsOnlyTheFirstHeadCommit) {
  Stores s;
  Block first = commit_block("first");
  Block second = commit_block("second");  // never stored: reading it would fail
  s.put(first);
  Cid op_id = put_operation_with_heads(s, {first.cid, second.cid});

  auto repo = s.load_at(op_id);
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  EXPECT_EQ(repo->op_id(), op_id);
  ASSERT_NE(repo->head_commit(), nullptr);
  EXPECT_EQ(repo->head_commit()->message, "first");
  EXPECT_EQ(repo->head_commit_cid(), first.cid);
  EXPECT_EQ(repo->view().heads.size(), 2u);
}

TEST(ReadonlyRepoLoadAt, MissingOrUndecodableBlocksFail) {
  Stores s;
  Block commit = commit_block("c");
  Cid missing_op = Cid::mint(as_bytes("no such operation"));
  // The operation is valid, but its view field holds the CID of a commit block that was encoded
  // and not stored. The next case uses the same CID as a head commit, so both expect the same
  // message from different steps of the load.
  Cid op_missing_view = s.put(encode_operation(new_operation(commit.cid, "", 0, "")).value());
  Cid op_missing_commit = put_operation_with_heads(s, {commit.cid});
  // A valid block of the wrong kind where an operation is expected.
  Cid not_an_op = s.put(commit_block("other"));

  struct Case {
    const char* name;
    Cid op_id;
    std::string message;  // the whole message, or its start for codec errors
  };
  const Case cases[] = {
      {"operation missing", missing_op, "store: not found: " + missing_op.to_string()},
      {"view missing", op_missing_view, "store: not found: " + commit.cid.to_string()},
      {"head commit missing", op_missing_commit, "store: not found: " + commit.cid.to_string()},
      {"not an operation", not_an_op, "codec: decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = s.load_at(c.op_id);
    ASSERT_FALSE(repo.has_value());
    if (repo.error().category() == ErrorCategory::kCodec) {
      EXPECT_TRUE(repo.error().message().starts_with(c.message)) << repo.error().message();
    } else {
      EXPECT_TRUE(repo.error().is(StoreErrorKind::kNotFound));
      EXPECT_EQ(repo.error().message(), c.message);
    }
  }
  // A CID of 36 bytes is 288 bits, which base32 writes as 58 characters at 5 bits each; the
  // leading base prefix makes 59.
  EXPECT_EQ(missing_op.to_string().size(), 59u);
}

TEST(ReadonlyRepo, CopiesShareDecodedObjects) {
  Stores s;
  auto repo = s.init();
  ASSERT_TRUE(repo.has_value());
  ReadonlyRepo copy = *repo;
  // Addresses are compared, not values: a copy must point at the same decoded objects, not hold
  // equal ones of its own.
  EXPECT_EQ(&copy.operation(), &repo->operation());
  EXPECT_EQ(&copy.view(), &repo->view());
  EXPECT_EQ(copy.op_id(), repo->op_id());
}

}  // namespace
}  // namespace tavo
