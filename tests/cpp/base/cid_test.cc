/*
 * Checks how CIDs are minted, read, printed, ordered and recomputed. Fixed strings and a fixture
 * of reference CIDs pin the binary and text forms, and from_bytes and read_prefix are run on the
 * same input to show where they differ. Recomputation is what verifies content: it hashes given
 * bytes in the way a CID prescribes, and the caller compares the result.
 */
#include "tavo/base/cid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

TEST(Cid, EmptyBytesMintAsCidV1DagCborSha256) {
  Cid cid = Cid::mint({});
  Bytes bin = cid.to_bytes();
  // Four prefix bytes and a 32-byte digest: 01 is the version, 71 DAG-CBOR, 12 SHA-256 and 20 the
  // digest length.
  ASSERT_EQ(bin.size(), 36u);
  EXPECT_EQ(to_hex(ByteView(bin).first(4)), "01711220");
  std::string text = cid.to_string();
  // 36 bytes are 288 bits, which take 58 base32 digits of five bits, plus the leading "b" that
  // names the base. The next six digits depend on the fixed prefix alone, which gives "bafyrei".
  EXPECT_EQ(text.size(), 59u);
  EXPECT_TRUE(text.starts_with("bafyrei")) << text;
  EXPECT_EQ(cid.version(), 1);
  EXPECT_EQ(cid.codec(), Cid::kDagCbor);
  EXPECT_EQ(cid.hash_code(), Cid::kSha256);
}

// Binary and text forms, minting and verification recomputation, checked
// against CIDs built by the reference multiformats package.
TEST(Cid, MatchesReferenceCids) {
  for (const auto& row : testing::read_fixture("cids.txt")) {
    ASSERT_EQ(row.size(), 4u);
    const std::string& name = row[0];
    SCOPED_TRACE(name);
    Bytes input = from_hex(row[1]);
    Bytes binary = from_hex(row[2]);

    auto cid = Cid::from_bytes(binary);
    ASSERT_TRUE(cid.has_value()) << cid.error().message();
    EXPECT_EQ(to_hex(cid->to_bytes()), row[2]);
    EXPECT_EQ(cid->to_string(), row[3]);

    auto prefix = Cid::read_prefix(binary);
    ASSERT_TRUE(prefix.has_value());
    EXPECT_EQ(prefix->first, *cid);
    // The second member is the number of bytes read, here the whole input.
    EXPECT_EQ(prefix->second, binary.size());

    std::optional<Cid> recomputed = cid->recompute(input);
    // Minting makes only version 1 DAG-CBOR SHA-256 CIDs, so the comparison is limited to rows of
    // that form.
    if (cid->version() == 1 && cid->codec() == Cid::kDagCbor && cid->hash_code() == Cid::kSha256) {
      EXPECT_EQ(Cid::mint(input), *cid);
    }
    if (cid->hash_code() == Cid::kSha256 || cid->hash_code() == Cid::kBlake3) {
      ASSERT_TRUE(recomputed.has_value());
      EXPECT_EQ(recomputed->version(), 1);
      EXPECT_EQ(recomputed->codec(), cid->codec());
      EXPECT_EQ(to_hex(recomputed->digest()), to_hex(cid->digest()));
      // A version-0 CID never equals its recomputation, which is version 1.
      EXPECT_EQ(*recomputed == *cid, cid->version() == 1);
    } else {
      EXPECT_FALSE(recomputed.has_value()) << "hash code " << cid->hash_code();
    }
  }
}

TEST(Cid, VersionZeroReadsAsDagPbSha256) {
  // The input starts directly with the multihash, 12 20, without version or codec; the reader
  // supplies version 0 and DAG-PB itself.
  Bytes bin = from_hex("1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto cid = Cid::from_bytes(bin);
  ASSERT_TRUE(cid.has_value());
  EXPECT_EQ(cid->version(), 0);
  EXPECT_EQ(cid->codec(), Cid::kDagPb);
  EXPECT_EQ(cid->hash_code(), Cid::kSha256);
  EXPECT_EQ(cid->to_string(), "QmatYkNGZnELf8cAGdyJpUca2PyY4szai3RHyyWofNY1pY");
  // The recomputation keeps the codec but is version 1.
  auto again = cid->recompute(as_bytes("abc"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_string(), "bafybeif2pall7dybz7vecqka3zo24irdwabwdi4wc55jznaq75q7eaavvu");
}

TEST(Cid, RecomputeDetectsChangedBytes) {
  Cid cid = Cid::mint(as_bytes("abc"));
  auto other = cid.recompute(as_bytes("abd"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, cid);
  // A CID with a hash that cannot be computed here can still be held, but recomputing gives no
  // value, which callers must tell apart from a mismatch.
  Cid sha512(1, Cid::kDagCbor, 0x13, Bytes(64, 0xab));
  EXPECT_FALSE(sha512.recompute(as_bytes("abc")).has_value());
}

TEST(Cid, ReaderErrors) {
  struct Case {
    std::string hex;
    std::string prefix;  // the full message begins with this
  };
  // The start of the message shows how far the reader came: version and codec faults are "cid",
  // and anything from the hash code on is "multihash". The 65-byte digest is complete, 0x41 being
  // 65, so it is the length itself that is refused.
  const Case cases[] = {
      {"-", "id: cid: "},
      {"02711220", "id: cid: "},                                // version 2
      {"00711220", "id: cid: "},                                // version 0 written as a varint
      {"0180", "id: cid: "},                                    // codec varint cut short
      {"01ffffffffffffffffff01", "id: cid: "},                  // codec varint over 9 bytes
      {"018100", "id: cid: "},                                  // codec varint not minimal
      {"0171", "id: multihash: "},                              // no multihash
      {"01711220abcd", "id: multihash: "},                      // digest cut short
      {"01711241" + std::string(130, 'a'), "id: multihash: "},  // 65-byte digest
      {"1220abcd", "id: multihash: "},                          // version 0 cut short
      {"0171122000", "id: multihash: "},                        // one digest byte of 32
  };
  for (const Case& c : cases) {
    auto r = Cid::from_bytes(from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.hex << ": " << r.error().message();
    EXPECT_EQ(r.error().category(), ErrorCategory::kId);
  }
}

TEST(Cid, TrailingBytesAreAnErrorOnlyForWholeReads) {
  Bytes bin = Cid::mint(as_bytes("x")).to_bytes();
  bin.push_back(0x00);
  auto whole = Cid::from_bytes(bin);
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(whole.error().is(IdErrorKind::kCid)) << whole.error().message();
  auto prefix = Cid::read_prefix(bin);
  ASSERT_TRUE(prefix.has_value());
  // The count excludes the extra byte, so a caller can go on reading right after the CID.
  EXPECT_EQ(prefix->second, 36u);
}

TEST(Cid, OrderIsVersionCodecHashLengthThenDigest) {
  Bytes low(32, 0x00), high(32, 0xff), short_high(20, 0xff);
  // Listed in ascending order; each differs from the next in one field.
  std::vector<Cid> ascending = {
      Cid(0, Cid::kDagPb, Cid::kSha256, high),         Cid(1, Cid::kRaw, Cid::kSha256, high),
      Cid(1, Cid::kDagCbor, Cid::kSha256, short_high), Cid(1, Cid::kDagCbor, Cid::kSha256, low),
      Cid(1, Cid::kDagCbor, Cid::kSha256, high),       Cid(1, Cid::kDagCbor, Cid::kBlake3, low),
  };
  std::vector<Cid> shuffled(ascending.rbegin(), ascending.rend());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, ascending);
  // Minted CIDs order by their digest bytes.
  Cid a = Cid::mint(as_bytes("a")), b = Cid::mint(as_bytes("b"));
  EXPECT_EQ(a < b, std::ranges::lexicographical_compare(a.digest(), b.digest()));
}

// Each thread hashes with its own digest context; concurrent minting must give
// the same CIDs as minting one after another.
TEST(Cid, ConcurrentMintingAgreesWithSequential) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<Bytes> inputs;
  std::vector<Cid> expected;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // Lengths run from 0 to 299 and the fill byte changes with i, so mixed-up digest state between
    // threads would be likely to show.
    inputs.push_back(Bytes(static_cast<size_t>(i % 300), static_cast<uint8_t>(i)));
    expected.push_back(Cid::mint(inputs.back()));
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 4, t + 8 and so on, so the threads split the inputs without overlap.
      // The shared vectors are complete before the first thread starts and are only read after
      // that.
      for (int i = t; i < kThreads * kPerThread; i += kThreads) {
        if (Cid::mint(inputs[i]) != expected[i]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Cid, MultibaseEncodings) {
  EXPECT_EQ(base32_lower({}), "");
  // The byte 0x66 splits into 01100 and 110, filled up to 11000, which are the digits 12 and 24,
  // "m" and "y"; no padding signs follow.
  EXPECT_EQ(base32_lower(as_bytes("f")), "my");
  EXPECT_EQ(base32_lower(as_bytes("foobar")), "mzxw6ytboi");
  EXPECT_EQ(base58btc({}), "");
  // Each leading zero byte becomes one "1", since it would vanish in the base conversion; in
  // 00000f the value 15 then adds "G".
  EXPECT_EQ(base58btc(from_hex("0000")), "11");
  EXPECT_EQ(base58btc(from_hex("00000f")), "11G");
  EXPECT_EQ(base58btc(as_bytes("hello world")), "StV1DL6CwTryKyV");
}

}  // namespace
}  // namespace tavo
