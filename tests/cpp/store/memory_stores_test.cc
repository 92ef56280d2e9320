/*
 * Exercises the in-memory block store and the in-memory set of operation heads through their
 * public calls. Block tests write with put, which checks the bytes against the CID, or with
 * put_unverified, which does not, and then read back through has, get and the block count printed
 * by debug_string. CIDs are minted from short strings, built from chosen digests, or taken from a
 * fixture table where another hash function or version is needed. Larger tests compare the store
 * with a std::map and run it from several threads. The head tests check replacement, ordering and
 * what a concurrent reader sees.
 */
#include "tavo/store/memory_stores.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tavo/base/blake3.h"
#include "tavo/base/strings.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;

Bytes bytes_of(std::string_view s) {
  auto b = as_bytes(s);
  return Bytes(b.begin(), b.end());
}

// A CID from the reference fixtures (tests/fixtures/cids.txt) with its input.
struct RefCid {
  Cid cid;
  Bytes input;
  // The string form of the CID, compared with what the store prints in its mismatch messages.
  std::string text;
};

// Looks a row up by its name in column 0; column 1 is the input in hex, column 2 the binary CID in
// hex and column 3 its text. An unknown name records a failure but does not stop the caller, which
// goes on with an empty RefCid.
RefCid reference_cid(std::string_view name) {
  for (const auto& row : testing::read_fixture("cids.txt")) {
    if (row[0] == name)
      return {Cid::from_bytes(from_hex(row[2])).value(), from_hex(row[1]), row[3]};
  }
  ADD_FAILURE() << "no fixture CID " << name;
  return {};
}

// GoogleTest builds a new fixture object for each test, so every block count below starts from
// zero.
class MemoryBlockstoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryBlockstore> store_ = std::make_shared<MemoryBlockstore>();
};

TEST_F(MemoryBlockstoreTest, AbsentBlocksAreNotErrors) {
  Cid never = Cid::mint(as_bytes("never stored"));
  EXPECT_EQ(store_->has(never).value(), false);
  // Absence is a successful result holding a null pointer, so callers must test the pointer as
  // well as the result. Only get_required turns absence into an error.
  EXPECT_EQ(store_->get(never).value(), nullptr);
  auto required = store_->get_required(never);
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().message(), "store: not found: " + never.to_string());
  // A version-1 SHA-256 CID is 4 header bytes and a 32-byte digest: 36 bytes or 288 bits, which
  // take 58 base32 characters, plus the leading "b".
  EXPECT_EQ(never.to_string().size(), 59u);
}

TEST_F(MemoryBlockstoreTest, PutVerifiesSha256) {
  Bytes block = bytes_of("hello");
  Cid good = Cid::mint(block);
  ASSERT_TRUE(store_->put(good, block).has_value());
  EXPECT_TRUE(store_->has(good).value());
  EXPECT_EQ(*store_->get(good).value(), block);

  // The claimed CID belongs to other bytes, so put must fail and store nothing under it; the count
  // stays at the one good block.
  Cid claimed = Cid::mint(as_bytes("something else"));
  auto r = store_->put(claimed, bytes_of("hello!"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(StoreErrorKind::kCidMismatch));
  EXPECT_EQ(r.error().message(), "store: cid mismatch: claimed " + claimed.to_string() +
                                     ", computed " + Cid::mint(as_bytes("hello!")).to_string());
  EXPECT_FALSE(store_->has(claimed).value());
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 1 }");
}

TEST_F(MemoryBlockstoreTest, PutVerifiesBlake3) {
  RefCid ref = reference_cid("blake3");  // made by the reference multiformats package
  ASSERT_EQ(ref.cid.hash_code(), Cid::kBlake3);
  ASSERT_TRUE(store_->put(ref.cid, ref.input).has_value());
  EXPECT_TRUE(store_->has(ref.cid).value());

  auto wrong = store_->put(ref.cid, bytes_of("abd"));
  ASSERT_FALSE(wrong.has_value());
  // The recomputation has to use the hash function named by the claimed CID. A store that always
  // hashed with SHA-256 would also reject these bytes, but would report a different computed CID.
  Cid computed(1, Cid::kDagCbor, Cid::kBlake3, blake3(as_bytes("abd")));
  EXPECT_EQ(wrong.error().message(),
            "store: cid mismatch: claimed " + ref.text + ", computed " + computed.to_string());
  // The text after "b" encodes 5 bits per character, so its first six characters come wholly from
  // the 4 header bytes and are the same for every DAG-CBOR BLAKE3 CID.
  EXPECT_TRUE(computed.to_string().starts_with("bafyr4i"));
}

TEST_F(MemoryBlockstoreTest, ForeignHashFunctionsAreStoredUnverified) {
  RefCid sha512 = reference_cid("sha512");
  // These bytes match neither CID, yet both puts succeed: for hash functions the store does not
  // recompute, a successful put says nothing about the content.
  Bytes garbage = bytes_of("not what the digest says");
  ASSERT_TRUE(store_->put(sha512.cid, garbage).has_value());
  EXPECT_EQ(*store_->get(sha512.cid).value(), garbage);
  RefCid identity = reference_cid("identity");
  ASSERT_TRUE(store_->put(identity.cid, garbage).has_value());
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 2 }");
}

TEST_F(MemoryBlockstoreTest, CorrectVersionZeroCidNeverPasses) {
  RefCid v0 = reference_cid("v0");
  ASSERT_TRUE(v0.text.starts_with("Qm"));
  // The input is the one the digest was made from, so only the version differs. The comparison
  // covers the whole CID, not just the digest.
  auto r = store_->put(v0.cid, v0.input);
  ASSERT_FALSE(r.has_value());
  // The recomputation is the version-1 form with the same codec and digest.
  EXPECT_EQ(r.error().message(),
            "store: cid mismatch: claimed " + v0.text +
                ", computed bafybeif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu");
  EXPECT_FALSE(store_->has(v0.cid).value());
}

TEST_F(MemoryBlockstoreTest, PutUnverifiedStoresAnyBytes) {
  Cid cid = Cid::mint(as_bytes("a"));
  Bytes other = bytes_of("definitely not a");
  ASSERT_TRUE(store_->put_unverified(cid, other).has_value());
  EXPECT_EQ(*store_->get(cid).value(), other);
  // A second write under the same CID replaces the entry.
  ASSERT_TRUE(store_->put_unverified(cid, bytes_of("a")).has_value());
  EXPECT_EQ(*store_->get(cid).value(), bytes_of("a"));
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 1 }");
}

TEST_F(MemoryBlockstoreTest, CountsDistinctBlocks) {
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 0 }");
  // Five puts of three distinct strings: repeating "x" and "y" must not raise the count.
  for (const char* s : {"x", "y", "x", "z", "y"}) {
    ASSERT_TRUE(store_->put(Cid::mint(as_bytes(s)), bytes_of(s)).has_value());
  }
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 3 }");
}

TEST_F(MemoryBlockstoreTest, DeleteAndSharedHandles) {
  Cid cid = Cid::mint(as_bytes("kept"));
  ASSERT_TRUE(store_->delete_block(cid).has_value());  // absent: fine
  ASSERT_TRUE(store_->put(cid, bytes_of("kept")).has_value());
  SharedBytes first = store_->get(cid).value();
  // Compares the raw pointers, not the contents: two reads share one buffer instead of copying it.
  EXPECT_EQ(store_->get(cid).value().get(), first.get()) << "get hands out the stored buffer";
  ASSERT_TRUE(store_->delete_block(cid).has_value());
  EXPECT_EQ(store_->get(cid).value(), nullptr);
  EXPECT_FALSE(store_->has(cid).value());
  // A handle taken before the delete stays valid.
  EXPECT_EQ(*first, bytes_of("kept"));
}

// A put reaches the table only a few puts later: until then every read, a
// second put of the same block and a delete must still see it.
TEST_F(MemoryBlockstoreTest, RecentPutsAreSeenBeforeTheyReachTheTable) {
  std::vector<Cid> cids;
  for (int n = 0; n < 12; ++n) {
    std::string s = cat("block ", n);
    cids.push_back(Cid::mint(as_bytes(s)));
    ASSERT_TRUE(store_->put(cids.back(), bytes_of(s)));
    // Rereads every block so far after each put, 78 lookups in all, so each block is checked at
    // every stage of its way from the queue to the table.
    for (int m = 0; m <= n; ++m) {
      SharedBytes got = *store_->get(cids[m]);
      ASSERT_NE(got, nullptr) << "block " << m << " after put " << n;
      EXPECT_EQ(*got, bytes_of(cat("block ", m)));
      EXPECT_TRUE(*store_->has(cids[m]));
    }
    // The count must include blocks still waiting in the queue, and each only once.
    EXPECT_EQ(store_->debug_string(), cat("MemoryBlockstore { n_blocks: ", n + 1, " }"));
  }
  // Replaced while queued, and once in the table: the last bytes win.
  ASSERT_TRUE(store_->put_unverified(cids[11], bytes_of("eleven")));
  ASSERT_TRUE(store_->put_unverified(cids[0], bytes_of("zero")));
  ASSERT_TRUE(store_->put_unverified(cids[0], bytes_of("zero again")));
  EXPECT_EQ(**store_->get(cids[11]), bytes_of("eleven"));
  EXPECT_EQ(**store_->get(cids[0]), bytes_of("zero again"));
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 12 }");
  // Deleted while a newer version of it waits in the queue.
  ASSERT_TRUE(store_->delete_block(cids[0]));
  EXPECT_FALSE(*store_->has(cids[0]));
  EXPECT_EQ(**store_->get(cids[11]), bytes_of("eleven"));
  EXPECT_EQ(store_->debug_string(), "MemoryBlockstore { n_blocks: 11 }");
}

// Random puts, replacements and deletes against a map, over CIDs of which
// many share the low bits of their hash (one probe sequence) and over the
// table's growth.
TEST_F(MemoryBlockstoreTest, MatchesAMapThroughCollisionsDeletesAndGrowth) {
  std::mt19937_64 rng(5);
  // Maps a number to a fixed CID. The first 8 digest bytes steer the hash: for n below 20 the
  // number sits above bit 40, so n = 1 gives 0x10000001234 and n = 2 gives 0x20000001234, equal in
  // their low bits.
  auto cid_of = [](uint64_t n) {
    // Clustered: the first 20 share their low 32 bits; the rest spread.
    uint64_t head = n < 20 ? (n << 40) | 0x1234 : n * 0x9E3779B97F4A7C15ull;
    std::array<uint8_t, 32> digest{};
    std::memcpy(digest.data(), &head, 8);
    // Keeps the number itself in the digest too, so that different numbers always give different
    // CIDs.
    std::memcpy(digest.data() + 8, &n, 8);
    return Cid(1, Cid::kDagCbor, Cid::kSha256, digest);
  };
  std::map<Cid, Bytes> want;
  for (int step = 0; step < 20000; ++step) {
    // The first half spreads over 4000 keys to make the table grow; the second keeps hitting 40
    // keys, half of them clustered, so deletes and reinsertions pile up in the same probe
    // sequence.
    uint64_t n = step < 10000 ? rng() % 4000 : rng() % 40;
    Cid cid = cid_of(n);
    if (rng() % 3 == 0) {
      ASSERT_TRUE(store_->delete_block(cid));
      want.erase(cid);
    } else {
      // The step number is the content, so a stale version left behind by a replacement shows up
      // as a mismatch.
      Bytes b = bytes_of(std::to_string(step));
      ASSERT_TRUE(store_->put_unverified(cid, b));
      want.insert_or_assign(cid, b);
    }
    // A full sweep costs 4000 lookups, so it runs at every 997th step and after each of the last
    // 99.
    if (step % 997 == 0 || step > 19900) {
      for (uint64_t m = 0; m < 4000; ++m) {
        Cid c = cid_of(m);
        SharedBytes got = *store_->get(c);
        auto it = want.find(c);
        // Checks both directions: a block lost by the store and a deleted block that comes back
        // both fail here.
        ASSERT_EQ(got != nullptr, it != want.end()) << "step " << step << " block " << m;
        if (got != nullptr) {
          ASSERT_EQ(*got, it->second);
        }
        ASSERT_EQ(*store_->has(c), it != want.end());
      }
    }
  }
  EXPECT_EQ(store_->debug_string(), cat("MemoryBlockstore { n_blocks: ", want.size(), " }"));
}

TEST_F(MemoryBlockstoreTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number is part of the content, so no two threads touch the same CID and each
        // can expect to read back its own block.
        Bytes b = bytes_of(cat(t, ":", i));
        Cid cid = Cid::mint(b);
        ASSERT_TRUE(store_->put(cid, b).has_value());
        ASSERT_EQ(*store_->get(cid).value(), b);
        // Odd i are deleted, 250 of each thread's 500 blocks, which leaves 4 * 500 / 2 = 1000 at
        // the end.
        if (i % 2 == 1) {
          ASSERT_TRUE(store_->delete_block(cid).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->debug_string(),
            cat("MemoryBlockstore { n_blocks: ", kThreads * kPerThread / 2, " }"));
}

class MemoryOpHeadsStoreTest : public ::testing::Test {
 protected:
  MemoryOpHeadsStore heads_;
  Cid a_ = Cid::mint(as_bytes("op a"));
  Cid b_ = Cid::mint(as_bytes("op b"));
  Cid x_ = Cid::mint(as_bytes("op x"));

  std::vector<Cid> heads() { return heads_.heads().value(); }
  void update(const Cid& head, std::vector<Cid> old) {
    ASSERT_TRUE(heads_.update(head, old).has_value());
  }
};

TEST_F(MemoryOpHeadsStoreTest, NewStoreHasNoHeads) {
  EXPECT_TRUE(heads().empty());
  EXPECT_EQ(heads_.debug_string(), "MemoryOpHeadsStore { n_heads: 0 }");
}

TEST_F(MemoryOpHeadsStoreTest, UpdateReplacesOldHeads) {
  update(a_, {});
  update(b_, {a_});
  EXPECT_EQ(heads(), std::vector<Cid>{b_});
  EXPECT_EQ(heads_.debug_string(), "MemoryOpHeadsStore { n_heads: 1 }");
}

TEST_F(MemoryOpHeadsStoreTest, ConcurrentHeadsComeSortedInCidOrder) {
  update(a_, {});
  update(b_, {});
  update(b_, {});  // already a head: no change
  // The order of the two hashes is not evident from the labels, so the expected list is sorted
  // with the CIDs' own comparison.
  std::vector<Cid> expected = {a_, b_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(heads(), expected);
  EXPECT_EQ(heads_.debug_string(), "MemoryOpHeadsStore { n_heads: 2 }");
  // Foreign CIDs order by version first.
  Cid v0(0, Cid::kDagPb, Cid::kSha256, Bytes(32, 0xff));
  // Its digest is all 0xff, so it would not be expected in front if digests decided the order.
  update(v0, {});
  EXPECT_EQ(heads().front(), v0);
}

TEST_F(MemoryOpHeadsStoreTest, InsertionComesBeforeRemoval) {
  update(a_, {});
  // The same CID is both new head and old head. Inserting first and then removing leaves nothing;
  // the other order would keep a_.
  update(a_, {a_});
  EXPECT_TRUE(heads().empty());
  // An old head that is not present is ignored.
  update(b_, {x_});
  EXPECT_EQ(heads(), std::vector<Cid>{b_});
}

// A reader never sees the new head added without the old one removed.
TEST_F(MemoryOpHeadsStoreTest, UpdateIsIndivisibleForReaders) {
  // Must come before the reader starts, since an empty set would count as a bad observation.
  update(a_, {});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Each update swaps one head for another, so a size of 0 or 2 means a half-done update was
      // visible.
      if (heads_.heads().value().size() != 1) ++bad;
    }
  });
  Cid current = a_;
  for (int i = 0; i < 5000; ++i) {
    Cid next = Cid::mint(as_bytes(cat("op ", i)));
    ASSERT_TRUE(heads_.update(next, std::vector<Cid>{current}).has_value());
    current = next;
  }
  // Ends the reader's loop; without it the join would wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(heads(), std::vector<Cid>{current});
}

}  // namespace
}  // namespace tavo
