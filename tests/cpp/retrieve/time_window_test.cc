#include "tavo/retrieve/time_window.h"

#include <gtest/gtest.h>

namespace tavo {
namespace {

Node stamped(std::optional<Value> created, std::optional<Value> updated) {
  Node n;
  if (created) n.props["tavo:created_at"] = *created;
  if (updated) n.props["tavo:updated_at"] = *updated;
  return n;
}

TEST(TimeWindow, Bounds) {
  TimeWindow created{.created_after = 100, .created_before = 200};
  TimeWindow updated{.updated_after = 100, .updated_before = 200};
  struct Case {
    std::optional<Value> stamp;
    bool passes;
  };
  const Case cases[] = {
      {Value::integer(99), false}, {Value::integer(100), true},   // after is inclusive
      {Value::integer(199), true}, {Value::integer(200), false},  // before is exclusive
      {std::nullopt, true},                                       // a missing stamp never rejects
      {Value("150"), true},        // nor does one that is not an integer
      {Value::integer(-5), true},  // or is negative
      {Value(150.0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_time_window(stamped(c.stamp, std::nullopt), created), c.passes);
    EXPECT_EQ(in_time_window(stamped(std::nullopt, c.stamp), updated), c.passes);
    // Each stamp is held to its own bounds only.
    EXPECT_TRUE(in_time_window(stamped(std::nullopt, c.stamp), created));
  }
}

TEST(TimeWindow, UnsignedRangeAndBothStamps) {
  TimeWindow w{.created_after = UINT64_MAX, .updated_before = 10};
  EXPECT_TRUE(in_time_window(stamped(Value(Integer::from_u64(UINT64_MAX)), std::nullopt), w));
  EXPECT_FALSE(in_time_window(stamped(Value::integer(INT64_MAX), std::nullopt), w));
  EXPECT_FALSE(
      in_time_window(stamped(Value(Integer::from_u64(UINT64_MAX)), Value::integer(10)), w));
  EXPECT_TRUE(in_time_window(Node{}, w));
  EXPECT_FALSE(TimeWindow{}.has_bound());
  EXPECT_TRUE(w.has_bound());
}

}  // namespace
}  // namespace tavo
