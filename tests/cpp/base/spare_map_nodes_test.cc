#include "tavo/base/spare_map_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavo {
namespace {

ValueMap sample_map() {
  ValueMap m;
  m.insert_or_assign("index", Value(Integer::from_i64(7)));
  m.insert_or_assign("topic", Value(std::string(40, 't')));  // a heap-held text
  m.insert_or_assign("user", Value(std::string("u1")));
  return m;
}

TEST(SpareMapNodesTest, MapsBuiltFromSpareNodesEqualFreshOnes) {
  ValueMap old = sample_map();
  std::vector<MapNode> spare;
  extract_nodes(old, spare);
  EXPECT_TRUE(old.empty());
  ASSERT_EQ(spare.size(), 3u);

  // Fewer spares than entries, a repeated key, keys out of order.
  const std::vector<std::pair<std::string, Value>> items = {{"zeta", Value(1.5)},
                                                            {"alpha", Value(std::string("a"))},
                                                            {"zeta", Value(Integer::from_i64(2))},
                                                            {"mid", Value()},
                                                            {"beta", Value(true)}};
  ValueMap fresh, reused;
  for (const auto& [k, v] : items) {
    fresh.insert_or_assign(k, v);
    insert_or_assign(reused, k, v, spare);
  }
  EXPECT_EQ(reused, fresh);
  // The repeated key gave its node back; the other spares were all used.
  EXPECT_EQ(spare.size(), 0u);
  EXPECT_EQ(reused.at("zeta"), Value(Integer::from_i64(2)));
}

TEST(SpareMapNodesTest, KeepsUpToItsCapacityWithValuesCleared) {
  SpareMapNodes pool(4);
  std::vector<MapNode> nodes;
  ValueMap a = sample_map(), b = sample_map();
  extract_nodes(a, nodes);
  extract_nodes(b, nodes);
  pool.keep(nodes);
  EXPECT_EQ(nodes.size(), 2u);  // beyond the capacity: left to the caller
  pool.keep(nodes);             // full: keeps nothing more
  EXPECT_EQ(nodes.size(), 2u);

  std::vector<MapNode> got;
  pool.take(10, got);
  ASSERT_EQ(got.size(), 4u);
  for (const MapNode& n : got) EXPECT_EQ(n.mapped(), Value());
  pool.take(1, got);
  EXPECT_EQ(got.size(), 4u);  // nothing left
}

}  // namespace
}  // namespace tavo
