/*
 * Checks time-ordered UUID generation bit by bit, then the ids, keys and clock around it. The
 * generator tests pass in the millisecond time and a settable random source, and they carry one
 * state object through successive calls, so the order of calls decides the expected timestamp and
 * counter. Results are unpacked by a separate reader and also compared as raw bytes, because byte
 * order must equal creation order. The minting tests run on the real clock, one of them from
 * several threads, and can therefore check only properties, not exact values.
 */
#include "tavo/base/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tavo/base/cid.h"
#include "tavo/base/uuid_v7.h"
#include "testing/fixtures.h"

namespace tavo {
namespace {

using testing::from_hex;
using testing::to_hex;

// The fields of a UUIDv7 read from its 128-bit big-endian value, independently
// of the generator's byte layout.
struct Fields {
  // The counter has 42 bits and is stored in two pieces, 12 bits above the variant and 30 below
  // it. The widths add up to 48 + 4 + 42 + 2 + 32 = 128.
  uint64_t ms, version, counter, variant, tail;
};

Fields fields_of(const Id16& b) {
  unsigned __int128 v = 0;
  for (uint8_t byte : b) v = (v << 8) | byte;
  // Takes `width` bits starting `lo` bits above the least significant end. The mask is built in
  // 128 bits, and the widest field is 48 bits, so the cast to 64 bits loses nothing.
  auto bits = [&](int lo, int width) {
    return static_cast<uint64_t>((v >> lo) & ((static_cast<unsigned __int128>(1) << width) - 1));
  };
  // Joins the counter again by skipping the two variant bits at 62 and 63. Counter 0x1abcdef0123
  // is stored as 0x6af in the upper piece and 0xdef0123 in the lower one, and 0x6af << 30 puts it
  // back in place.
  return {bits(80, 48), bits(76, 4), (bits(64, 12) << 30) | bits(32, 30), bits(62, 2), bits(0, 32)};
}

// Random source whose next values the test sets.
struct FakeRandom {
  uint64_t seed = 0;
  uint32_t tail = 0;
  // Counts how often a counter seed was drawn, which shows whether a call reseeded or only
  // incremented.
  int seeds_taken = 0;
  // Both callbacks read through `this`, so a value changed between calls takes effect at the next
  // draw, and this object must outlive the source it returns.
  UuidRandom source() {
    return {[this] {
              ++seeds_taken;
              return seed;
            },
            [this] { return tail; }};
  }
};

constexpr uint64_t kMaxCounter = (uint64_t{1} << 42) - 1;

TEST(UuidV7, LaysOutTimeVersionCounterVariantAndRandomBits) {
  // The seed is 41 bits wide, so clearing the 42nd bit on reseeding leaves it unchanged and it can
  // be compared directly.
  FakeRandom rnd{.seed = 0x1abcdef0123, .tail = 0xdeadbeef};
  UuidV7State st;
  Fields f = fields_of(uuid_v7_next(st, 0x0123456789ab, rnd.source()));
  EXPECT_EQ(f.ms, 0x0123456789abu);
  EXPECT_EQ(f.version, 7u);
  EXPECT_EQ(f.variant, 0b10u);
  EXPECT_EQ(f.counter, 0x1abcdef0123u);
  EXPECT_EQ(f.tail, 0xdeadbeefu);
}

TEST(UuidV7, ReseedKeepsTheTopCounterBitClear) {
  // With all random bits set, a field that spilled over its width would corrupt the version or
  // variant. The clear top bit also leaves room for at least 2^41 increments before the counter
  // overflows.
  FakeRandom rnd{.seed = ~uint64_t{0}, .tail = ~uint32_t{0}};
  UuidV7State st;
  Fields f = fields_of(uuid_v7_next(st, 1000, rnd.source()));
  EXPECT_EQ(f.counter, kMaxCounter >> 1);  // 41 random bits, the 42nd is 0
  EXPECT_EQ(f.version, 7u);
  EXPECT_EQ(f.variant, 0b10u);
}

TEST(UuidV7, SameMillisecondIncrementsTheCounter) {
  FakeRandom rnd{.seed = 5};
  UuidV7State st;
  Id16 a = uuid_v7_next(st, 1000, rnd.source());
  rnd.seed = 99;  // must not be used within the millisecond
  Id16 b = uuid_v7_next(st, 1000, rnd.source());
  EXPECT_EQ(rnd.seeds_taken, 1);
  EXPECT_EQ(fields_of(b).ms, 1000u);
  EXPECT_EQ(fields_of(b).counter, 6u);
  EXPECT_LT(a, b);
  // The first six bytes are the timestamp. They are equal here, so the counter alone puts `a`
  // before `b`.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 6, b.begin()));
}

TEST(UuidV7, NewMillisecondReseeds) {
  FakeRandom rnd{.seed = 500};
  UuidV7State st;
  uuid_v7_next(st, 1000, rnd.source());
  rnd.seed = 3;  // lower than before: the later timestamp still orders the id
  Id16 b = uuid_v7_next(st, 1001, rnd.source());
  EXPECT_EQ(fields_of(b).ms, 1001u);
  EXPECT_EQ(fields_of(b).counter, 3u);
  EXPECT_EQ(rnd.seeds_taken, 2);
}

TEST(UuidV7, ClockGoingBackwardsKeepsTheLastTimestamp) {
  FakeRandom rnd{.seed = 10};
  UuidV7State st;
  Id16 a = uuid_v7_next(st, 5000, rnd.source());
  Id16 b = uuid_v7_next(st, 4000, rnd.source());
  Id16 c = uuid_v7_next(st, 4999, rnd.source());
  EXPECT_EQ(fields_of(b).ms, 5000u);
  EXPECT_EQ(fields_of(c).ms, 5000u);
  // The seed gave 10 and the two calls with an earlier clock gave 11 and 12, so a clock that steps
  // back is treated like another call within the kept millisecond.
  EXPECT_EQ(fields_of(c).counter, 12u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Once the clock passes the kept timestamp, it is used again.
  Id16 d = uuid_v7_next(st, 5001, rnd.source());
  EXPECT_EQ(fields_of(d).ms, 5001u);
  EXPECT_LT(c, d);
}

TEST(UuidV7, CounterOverflowAdvancesTheTimestamp) {
  FakeRandom rnd{.seed = kMaxCounter - 1};
  UuidV7State st;
  uuid_v7_next(st, 7000, rnd.source());
  // Reseeding clears the top bit, so no seed can bring the counter this high and the state is set
  // directly. This has to follow the first call: with 7000 not yet stored, the next call would see
  // a new millisecond and reseed.
  st.counter = kMaxCounter - 1;  // two steps from overflowing 42 bits
  Id16 a = uuid_v7_next(st, 7000, rnd.source());
  EXPECT_EQ(fields_of(a).counter, kMaxCounter);
  // The seed for the overflow: the counter is full at 7000, so the next id borrows millisecond
  // 7001 and starts from a fresh seed instead of wrapping to 0, which would break the order.
  rnd.seed = 42;
  Id16 b = uuid_v7_next(st, 7000, rnd.source());
  EXPECT_EQ(fields_of(b).ms, 7001u);
  EXPECT_EQ(fields_of(b).counter, 42u);
  EXPECT_LT(a, b);
  // The real clock catching up to the advanced timestamp continues the counter.
  Id16 c = uuid_v7_next(st, 7001, rnd.source());
  EXPECT_EQ(fields_of(c).ms, 7001u);
  EXPECT_EQ(fields_of(c).counter, 43u);
}

TEST(StableId, MintedIdsAreVersion7AndStrictlyIncreasing) {
  std::vector<StableId> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(StableId::mint());
  int same_ms_pairs = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string text = ids[i].to_string();
    // Index 14 allows for the hyphens at 8 and 13.
    EXPECT_EQ(text[14], '7') << text;  // the 13th hexadecimal digit
    EXPECT_EQ(fields_of(ids[i].bytes()).variant, 0b10u);
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]);
      const Id16 &a = ids[i - 1].bytes(), &b = ids[i].bytes();
      if (std::equal(a.begin(), a.begin() + 6, b.begin())) ++same_ms_pairs;
    }
  }
  // At least one pair must share a millisecond, otherwise the order check above would rest on
  // timestamps alone and never reach the counter.
  EXPECT_GT(same_ms_pairs, 0);
  uint64_t now_ms = now_micros() / 1000;
  uint64_t first_ms = fields_of(ids.front().bytes()).ms;
  // The first id may be one millisecond ahead of the clock, as a counter overflow can make it. The
  // next check allows up to a minute between the first mint and this point.
  EXPECT_LE(first_ms, now_ms + 1);
  EXPECT_GT(first_ms + 60'000, now_ms);
}

TEST(StableId, ConcurrentMintingStaysUniqueAndOrderedPerThread) {
  constexpr int kThreads = 4, kPerThread = 5000;
  // Sized before the threads start and not resized afterwards. A thread appends only to its own
  // inner vector, so the test needs no lock.
  std::vector<std::vector<StableId>> minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop variable changes while the thread runs.
    threads.emplace_back([&minted, t] {
      for (int i = 0; i < kPerThread; ++i) minted[t].push_back(StableId::mint());
    });
  }
  for (auto& th : threads) th.join();
  std::set<StableId> all;
  for (const auto& list : minted) {
    // Order is required only within one thread's list. Across threads the ids need only be
    // distinct, which the size of the set shows: 4 * 5000 = 20000.
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(StableId, AcceptsEveryUuidTextForm) {
  const std::string canonical = "0189d7c0-3e5b-7cc1-a9f2-0123456789ab";
  auto expected = StableId::parse(canonical);
  ASSERT_TRUE(expected.has_value());
  // Checks the bytes against a literal first, so the comparisons in the loop do not merely compare
  // the parser with itself.
  EXPECT_EQ(to_hex(expected->bytes()), "0189d7c03e5b7cc1a9f20123456789ab");
  for (const char* text : {
           "0189d7c0-3e5b-7cc1-a9f2-0123456789ab",
           "0189D7C0-3E5B-7CC1-A9F2-0123456789AB",
           "0189d7C0-3e5B-7cc1-A9f2-0123456789Ab",
           "0189d7c03e5b7cc1a9f20123456789ab",
           "0189D7C03E5B7CC1A9F20123456789AB",
           "{0189d7c0-3e5b-7cc1-a9f2-0123456789ab}",
           "{0189D7C0-3E5B-7CC1-A9F2-0123456789AB}",
           "urn:uuid:0189d7c0-3e5b-7cc1-a9f2-0123456789ab",
           "urn:uuid:0189D7C0-3E5B-7CC1-A9F2-0123456789AB",
       }) {
    auto id = StableId::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().message();
    EXPECT_EQ(*id, *expected) << text;
    // Whatever form was read, the text written is lowercase with hyphens.
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(StableId, RejectsOtherText) {
  // Several rows have a valid length and must fail on content: the misplaced hyphen and the
  // non-ASCII rows are 36 bytes long, the space and sign rows 32. Braces and the urn prefix are
  // accepted only around the hyphenated form, and the prefix is case-sensitive although the digits
  // are not.
  for (const char* text : {
           "",
           "0189d7c0-3e5b-7cc1-a9f2-0123456789a",    // 35 characters
           "0189d7c0-3e5b-7cc1-a9f2-0123456789abc",  // 37 characters
           "0189d7c03e5b-7cc1-a9f2-0123456789ab-",   // hyphen misplaced
           "0189d7c0-3e5b-7cc1-a9f2_0123456789ab",   // wrong separator
           "0189d7c0-3e5b-7cc1-a9f2-0123456789ag",   // not hexadecimal
           "0189d7c03e5b7cc1a9f20123456789a ",       // simple form with a space
           "+189d7c03e5b7cc1a9f20123456789ab",       // simple form with a sign
           "{0189d7c0-3e5b-7cc1-a9f2-0123456789ab)", "(0189d7c0-3e5b-7cc1-a9f2-0123456789ab}",
           "{0189d7c03e5b7cc1a9f20123456789ab}",  // braces around the simple form
           "urn:uuix:0189d7c0-3e5b-7cc1-a9f2-0123456789ab",
           "URN:UUID:0189d7c0-3e5b-7cc1-a9f2-0123456789ab",
           "urn:uuid:0189d7c03e5b7cc1a9f20123456789ab",
           "0189d7c0-3e5b-7cc1-a9f2-0123456789\xc3\xa9",  // non-ASCII at the end
       }) {
    auto id = StableId::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_TRUE(id.error().is(IdErrorKind::kStableIdNotUuid));
    EXPECT_TRUE(id.error().message().starts_with("id: stable id: not a valid uuid: "))
        << id.error().message();
    // The fixed prefix checked above is 33 characters long, so a longer message carries some
    // detail after it.
    EXPECT_GT(id.error().message().size(), 33u) << "the parser describes the fault";
  }
}

TEST(StableId, FromBytesNeedsExactlySixteen) {
  Bytes sixteen = from_hex("000102030405060708090a0b0c0d0e0f");
  auto ok = StableId::from_bytes(sixteen);
  ASSERT_TRUE(ok.has_value());
  // The version digit here is 0, so conversion from bytes checks the length but does not demand
  // version 7.
  EXPECT_EQ(ok->to_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  for (size_t n : {0u, 15u, 17u}) {
    auto r = StableId::from_bytes(Bytes(n, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "id: stable id: expected 16 bytes, got " + std::to_string(n));
  }
}

TEST(ProllyKey, DebugTextAndOrder) {
  Id16 ascending;
  for (int i = 0; i < 16; ++i) ascending[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(ProllyKey(ascending).debug_string(), "ProllyKey(000102030405060708090a0b0c0d0e0f)");
  Id16 high;
  high.fill(0xab);
  EXPECT_EQ(ProllyKey(high).debug_string(), "ProllyKey(abababababababababababababababab)");
  // Bytewise unsigned order: 0x80 sorts after 0x7f.
  Id16 a{}, b{};
  a[0] = 0x7f;
  b[0] = 0x80;
  // Compared as signed bytes, 0x80 would be -128 and sort first.
  EXPECT_LT(ProllyKey(a), ProllyKey(b));
}

TEST(EmbeddingKey, MatchesReferenceBlake3) {
  // A row holds a CID in hexadecimal and the key expected for it.
  for (const auto& row : testing::read_fixture("embedding_keys.txt")) {
    auto cid = Cid::from_bytes(from_hex(row[0]));
    ASSERT_TRUE(cid.has_value());
    EXPECT_EQ(to_hex(embedding_key(*cid).bytes()), row[1]);
  }
}

TEST(Clock, NowMicrosTracksTheSystemClock) {
  auto sys = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  uint64_t ours = now_micros();
  // The difference is taken on signed values, because an unsigned subtraction would wrap to a huge
  // number if our clock read slightly lower.
  EXPECT_LT(std::llabs(static_cast<long long>(ours) - static_cast<long long>(sys)), 1'000'000);
}

}  // namespace
}  // namespace tavo
