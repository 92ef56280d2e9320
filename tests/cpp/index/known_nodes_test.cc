#include "tavo/index/known_nodes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavo {
namespace {

KnownNode tagged(std::string tag) {
  KnownNode k;
  k.node.ntype = std::move(tag);
  return k;
}

// Random adds, replacements and drops over a few CIDs, so that probe runs
// collide, wrap round the table and are cut by drops, agree with a map after
// every step.
TEST(KnownNodes, AgreesWithAMapThroughAddsReplacementsAndDrops) {
  std::vector<Cid> cids;
  for (uint8_t i = 0; i < 40; ++i) cids.push_back(Cid::mint(ByteView(&i, 1)));
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    KnownNodes known;
    std::map<Cid, std::string> model;
    for (int step = 0; step < 3000; ++step) {
      const Cid& cid = cids[rng() % cids.size()];
      if (rng() % 3 == 0) {
        known.erase(cid);
        model.erase(cid);
      } else {
        std::string tag = std::to_string(step);
        known.insert_or_assign(cid, tagged(tag));
        model.insert_or_assign(cid, tag);
      }
      ASSERT_EQ(known.size(), model.size());
      for (const Cid& c : cids) {
        const KnownNode* got = known.find(c);
        auto want = model.find(c);
        ASSERT_EQ(got != nullptr, want != model.end()) << "seed " << seed << " step " << step;
        if (got != nullptr) {
          ASSERT_EQ(got->node.ntype, want->second);
        }
      }
    }
  }
}

TEST(KnownNodes, EmptyFindsNothingAndDropsNothing) {
  KnownNodes known;
  uint8_t b = 7;
  Cid cid = Cid::mint(ByteView(&b, 1));
  EXPECT_EQ(known.find(cid), nullptr);
  known.erase(cid);
  EXPECT_TRUE(known.empty());
}

}  // namespace
}  // namespace tavo
