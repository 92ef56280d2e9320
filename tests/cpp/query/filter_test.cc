// Filter conditions: numbers across integer and float, text order, kinds that
// only equal themselves, comparisons across kinds, missing properties, and
// clauses combined with AND and OR.
#include "tavo/query/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavo {
namespace {

Value i(int64_t v) {
  return Value::integer(v);
}

Condition cond(FilterOp op, Value v) {
  return Condition{"k", op, {std::move(v)}};
}

TEST(FilterTest, ConditionsOnOneValue) {
  using enum FilterOp;
  const Value big_u = Value(Integer::from_u64(std::numeric_limits<uint64_t>::max()));
  const Value most_negative = Value(Integer{true, std::numeric_limits<uint64_t>::max()});
  struct Case {
    Value stored;
    FilterOp op;
    Value wanted;
    bool want;
  };
  const Case cases[] = {
      // Integers and floats compare as numbers, exactly.
      {i(1), kEq, 1.0, true},
      {1.0, kEq, i(1), true},
      {i(1), kEq, 1.5, false},
      {i(1), kLt, 1.5, true},
      {i(2), kGt, 1.5, true},
      {1.5, kGt, i(1), true},
      {i(-2), kLt, -1.5, true},
      {i(-1), kGt, -1.5, true},
      {i(3), kGte, i(3), true},
      {i(3), kLte, 2.999, false},
      {big_u, kGt, 1e19, true},
      {big_u, kLt, 18446744073709551616.0, true},
      {big_u, kEq, 18446744073709551616.0, false},  // 2^64 - 1 is not 2^64
      {most_negative, kEq, -18446744073709551616.0, true},
      {most_negative, kLt, i(-1), true},
      {i(9007199254740993), kGt, 9007199254740992.0, true},  // past float precision
      {i(0), kEq, -0.0, true},
      {2.5, kNe, 2.5, false},
      {2.5, kNe, i(2), true},
      {i(1), kLt, std::numeric_limits<double>::infinity(), true},
      {i(1), kGt, -std::numeric_limits<double>::infinity(), true},
      {i(1), kEq, std::nan(""), false},
      {i(1), kNe, std::nan(""), true},
      // Text orders bytewise: code points, not case or locale.
      {"b", kGt, "a", true},
      {"B", kLt, "a", true},
      {"ab", kGt, "a", true},
      {"\xc3\xa9", kGt, "z", true},
      {"x", kGte, "x", true},
      // Other kinds only equal themselves and have no order.
      {true, kEq, true, true},
      {true, kNe, false, true},
      {true, kGt, false, false},
      {Value(), kEq, Value(), true},
      {Value(Bytes{1}), kEq, Value(Bytes{1}), true},
      {Value(Bytes{2}), kGt, Value(Bytes{1}), false},
      // Across kinds: false, and kNe is its negation.
      {"5", kEq, i(5), false},
      {"5", kGt, i(1), false},
      {"5", kLt, i(9), false},
      {"5", kNe, i(5), true},
      {true, kEq, i(1), false},
      {i(0), kEq, Value(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.stored, cond(c.op, c.wanted)), c.want)
        << static_cast<int>(c.op) << " case " << (&c - cases);
  }
  Condition in{"k", kIn, {"a", i(2), 3.5}};
  EXPECT_TRUE(matches(Value("a"), in));
  EXPECT_TRUE(matches(Value(2.0), in));
  EXPECT_TRUE(matches(i(3), Condition{"k", kIn, {3.0}}));
  EXPECT_FALSE(matches(Value("b"), in));
  EXPECT_FALSE(matches(i(2), Condition{"k", kIn, {}}));
}

TEST(FilterTest, NodesAndClauses) {
  Node n;
  n.props = {{"user", "ann"}, {"score", i(7)}};
  Condition ann{"user", FilterOp::kEq, {"ann"}};
  Condition high{"score", FilterOp::kGte, {5.0}};
  Condition bob{"user", FilterOp::kEq, {"bob"}};
  // A missing property matches nothing, not even kNe.
  EXPECT_FALSE(matches(n, Condition{"topic", FilterOp::kNe, {"x"}}));
  EXPECT_TRUE(matches(n, Filter{{{ann, high}}}));
  EXPECT_FALSE(matches(n, Filter{{{ann, bob}}}));
  EXPECT_TRUE(matches(n, Filter{{{bob}, {high}}}));
  EXPECT_FALSE(matches(n, Filter{{{bob}}}));
  EXPECT_TRUE(matches(n, Filter{{{}}}));  // one clause without conditions
  EXPECT_FALSE(matches(n, Filter{}));     // no clause
}

}  // namespace
}  // namespace tavo
