// Damaged files: flipped bytes in slots and pages, truncation, and random mutation
// of whole files. The engine must fail with "DB corrupted: ..." or fall back to the
// other slot, and never crash (the fuzz loop also runs under the sanitizers).
#include <gtest/gtest.h>

#include <random>

#include "fault_file.h"
#include "lode/database.h"
#include "lode/format.h"
#include "lode/page.h"
#include "test_util.h"

namespace lode_test {
namespace {

using lode::as_bytes;
using lode::Database;
using lode::Durability;

lode::Options small_options() {
  lode::Options o;
  o.page_size = 512;
  o.region_size = 32 << 10;
  return o;
}

// A cleanly closed file with a few hundred entries in three tables.
struct Sample {
  std::vector<uint8_t> image;
  State state;
  State previous;  // state of the durable commit before the last
};

Sample make_sample() {
  FaultDisk disk;
  auto db = must(Database::open(disk.open_file(), small_options()));
  std::mt19937_64 rng(5);
  Sample s;
  for (int t = 0; t < 8; ++t) {
    auto w = must(db->begin_write());
    auto* objects = must(w.open_table(kObjects));
    auto* heads = must(w.open_table(kHeads));
    auto* extra = must(w.open_table({"extra", lode::ValueType::kBytes}));
    for (int i = 0; i < 40; ++i) {
      std::string k = "k" + std::to_string(rng() % 300);
      std::string v(rng() % 700, static_cast<char>('a' + t));
      must(objects->insert(as_bytes(k), as_bytes(v)));
      must(extra->insert(as_bytes(v.substr(0, 20)), as_bytes(k)));
    }
    must(heads->insert(as_bytes("h" + std::to_string(t))));
    must(w.commit(Durability::kImmediate));
    s.previous = s.state;
    s.state = must(read_state(*db));
  }
  db.reset();
  s.image = disk.contents();
  return s;
}

lode::Result<std::shared_ptr<Database>> open_image(FaultDisk& disk) {
  return Database::open(disk.open_file(), small_options());
}

bool is_corruption(const lode::Error& e) {
  return e.kind() == lode::ErrorKind::kCorrupted && e.message().rfind("DB corrupted: ", 0) == 0;
}

TEST(Corruption, DamagedPrimarySlotFallsBackToTheOther) {
  Sample s = make_sample();
  int primary = s.image[9] & lode::kStatePrimaryBit;
  uint32_t primary_at = lode::kSlotOffset[primary];
  uint32_t other_at = lode::kSlotOffset[1 - primary];
  // The closing commit names the same tables as the last durable one.
  for (uint32_t offset : {primary_at + 20, primary_at + 110, primary_at + 120}) {
    auto image = s.image;
    image[offset] ^= 0x40;
    FaultDisk disk(image);
    auto db = must(open_image(disk));
    EXPECT_EQ(must(read_state(*db)), s.state);
    EXPECT_TRUE(db->fell_back());
    must(db->verify());
  }
  auto image = s.image;
  image[primary_at + 20] ^= 1;
  image[other_at + 20] ^= 1;
  FaultDisk disk(image);
  auto r = open_image(disk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DB corrupted: Both commit slots are corrupted");
}

// A valid newest slot whose tree does not verify (as after a crash that lost its
// pages) is passed over for the other slot when recovery is required.
TEST(Corruption, RecoveryFallsBackWhenTheNewestTreeIsDamaged) {
  Sample s = make_sample();
  FaultDisk disk(s.image);
  {
    auto db = must(open_image(disk));
    auto w = must(db->begin_write());
    must(must(w.open_table(kObjects))->insert(as_bytes("newest"), as_bytes("x")));
    must(w.commit());
    // Dropped without closing cleanly: the recovery flag stays set.
    auto image = disk.crash_image(CrashMode::kKeepAll, 0);
    {
      FaultDisk intact(image);
      auto kept = must(open_image(intact));
      EXPECT_TRUE(kept->recovered());
      EXPECT_FALSE(kept->fell_back());
    }
    // Damage what the newest commit wrote: every changed byte after the header page.
    for (size_t i = 512; i < image.size(); ++i) {
      if (i >= s.image.size() || image[i] != s.image[i]) image[i] ^= 0x5A;
    }
    FaultDisk damaged(image);
    auto reopened = must(open_image(damaged));
    EXPECT_TRUE(reopened->recovered());
    EXPECT_TRUE(reopened->fell_back());
    EXPECT_EQ(must(read_state(*reopened)), s.state);
    must(reopened->verify());
  }
}

TEST(Corruption, FlippedPageBytesAreReportedNotFollowed) {
  Sample s = make_sample();
  std::mt19937_64 rng(9);
  int detected = 0;
  for (int i = 0; i < 200; ++i) {
    auto image = s.image;
    size_t at = 512 + rng() % (image.size() - 512);
    image[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    FaultDisk disk(image);
    auto db = open_image(disk);
    if (!db) {
      EXPECT_TRUE(is_corruption(db.error())) << db.error().message();
      continue;
    }
    auto state = read_state(**db);
    auto verified = (*db)->verify();
    if (!verified) {
      EXPECT_TRUE(is_corruption(verified.error())) << verified.error().message();
      ++detected;
    } else if (state) {
      // Free pages and bytes no checksum covers may change without effect.
      EXPECT_EQ(*state, s.state);
    }
  }
  EXPECT_GT(detected, 10);
}

TEST(Corruption, TruncatedFilesFailOrRecover) {
  Sample s = make_sample();
  for (size_t keep : {size_t{0}, size_t{5}, size_t{100}, size_t{320}, size_t{600},
                      s.image.size() / 2, s.image.size() - 512, s.image.size() - 1}) {
    auto image = s.image;
    image.resize(keep);
    FaultDisk disk(image);
    auto db = open_image(disk);
    if (keep == 0) {
      ASSERT_TRUE(db);  // an empty file is a new database
      continue;
    }
    if (!db) {
      EXPECT_TRUE(is_corruption(db.error())) << keep << ": " << db.error().message();
      continue;
    }
    EXPECT_TRUE((*db)->recovered()) << keep;
    State got = must(read_state(**db));
    EXPECT_TRUE(got == s.state || got == s.previous) << keep;
    must((*db)->verify());
  }
}

// A branch page whose children all point back at itself: a write that descends
// into it must report the damage, not recurse until the stack runs out.
TEST(Corruption, BranchLeadingBackToItselfFailsAWrite) {
  FaultDisk disk;
  {
    auto db = must(Database::open(disk.open_file(), small_options()));
    auto w = must(db->begin_write());
    auto* t = must(w.open_table(kObjects));
    for (int i = 0; i < 3000; ++i) {
      must(t->insert(as_bytes("key-" + std::to_string(i)), as_bytes(std::string(100, 'v'))));
    }
    must(w.commit());
  }
  auto image = disk.contents();
  auto header = must(lode::decode_header(lode::Bytes(image.data(), lode::kHeaderSize)));
  const lode::Geometry& g = header.geometry;
  auto branch_at = [&](uint64_t raw) -> std::optional<uint64_t> {
    auto p = lode::PageNumber::unpack(raw);
    if (!p || !g.contains(*p)) return std::nullopt;
    uint64_t at = g.offset_of(*p);
    if (at + g.page_size > image.size() || image[at] != lode::kBranchPage) return std::nullopt;
    return at;
  };
  // A branch below another branch; the root's page number is not needed.
  int looped = 0;
  for (uint64_t at = g.page_size; at + g.page_size <= image.size() && !looped; at += g.page_size) {
    auto parent = lode::BranchView::parse(lode::Bytes(&image[at], g.page_size), std::nullopt);
    if (!parent || image[at] != lode::kBranchPage) continue;
    uint64_t child = parent->child(0).page;
    auto child_at = branch_at(child);
    if (!child_at) continue;
    uint32_t children = lode::load_u16(&image[*child_at + 2]) + 1u;
    for (uint32_t i = 0; i < children; ++i)
      lode::store_u64(&image[*child_at + 8 + 16 * children + 8 * i], child);
    ++looped;
  }
  ASSERT_EQ(looped, 1) << "the sample tree has no branch under a branch";
  FaultDisk damaged(image);
  auto db = must(open_image(damaged));
  auto w = must(db->begin_write());
  auto* t = must(w.open_table(kObjects));
  lode::Result<bool> inserted = true;
  // Keys across the whole range, so some route through the damaged branch.
  for (int i = 0; i < 3000 && inserted; ++i)
    inserted = t->insert(as_bytes("key-" + std::to_string(i) + "+"));
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(is_corruption(inserted.error())) << inserted.error().message();
}

// Random damage to whole files, with and without the recovery flag. Every outcome
// is allowed except a crash, a hang or a sanitizer report.
TEST(Corruption, FuzzFileBytes) {
  Sample s = make_sample();
  std::mt19937_64 rng(1234);
  int opened = 0, iterations = kSanitized ? 1000 : 2500;
  for (int i = 0; i < iterations; ++i) {
    auto image = s.image;
    int kind = static_cast<int>(rng() % 4);
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % image.size();
      if (kind == 0) {
        image[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      } else if (kind == 1) {
        image[at] = static_cast<uint8_t>(rng());
      } else if (kind == 2) {
        // Plausible integers where counts, offsets and page numbers live.
        at = at / 4 * 4;
        uint32_t v = static_cast<uint32_t>(rng() % 3 == 0 ? rng() : rng() % 1024);
        if (at + 4 <= image.size()) lode::store_u32(&image[at], v);
      } else if (e == 0) {
        image.resize(320 + rng() % (image.size() - 320));
      }
    }
    if (rng() % 2) image[9] |= lode::kStateRecoveryBit;
    // Keep the slots decodable half the time, so the damage reaches the pages.
    if (rng() % 2 && image.size() >= 320) {
      for (uint32_t off : lode::kSlotOffset) {
        image[off] = lode::kFormatVersion;
        auto sum = lode::checksum_of(lode::Bytes(&image[off], 112));
        lode::store_checksum(&image[off + 112], sum);
      }
    }
    FaultDisk disk(image);
    auto db = open_image(disk);
    if (!db) continue;
    ++opened;
    (void)read_state(**db);
    (void)(*db)->verify();
    auto w = (*db)->begin_write();
    if (!w) continue;
    auto t = w->open_table(kObjects);
    if (t) {
      for (int k = 0; k < 20; ++k) {
        (void)(*t)->insert(as_bytes("f" + std::to_string(rng() % 50)),
                           as_bytes(std::string(rng() % 900, 'f')));
        (void)(*t)->remove(as_bytes("k" + std::to_string(rng() % 300)));
      }
    }
    (void)w->commit(rng() % 2 ? Durability::kImmediate : Durability::kNone);
  }
  std::cout << "[ fuzz ] " << iterations << " damaged files, " << opened << " opened\n";
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace lode_test
