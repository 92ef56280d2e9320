/*
 * Decides whether a node passes a filter by turning each comparison of a stored and a wanted value
 * into a std::partial_ordering, which the operators then test. compare_values is the one place
 * that knows how kinds relate; the matches overloads build on it, from value to node to whole
 * filter. Unordered is an ordinary outcome, and it fails every operator except kNe.
 */
#include "tavo/query/filter.h"

#include <cmath>
#include <compare>
#include <optional>

namespace tavo {
namespace {

using Order = std::partial_ordering;

// A negative integer stands for -1 - magnitude, so magnitude 0 is -1 and magnitude 4 is -5.
// Widening before the subtraction keeps it from wrapping.
__int128 as_i128(const Integer& i) {
  return i.negative ? -1 - static_cast<__int128>(i.magnitude) : static_cast<__int128>(i.magnitude);
}

// An integer against a float, exactly (no rounding of either).
Order compare_int_float(const Integer& i, double d) {
  // NaN must go first: it would pass both range tests below and reach the cast to an integer,
  // which is undefined for it.
  if (std::isnan(d)) return Order::unordered;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (d >= kTwo64) return Order::less;
  // Together the two tests settle infinities and values too large for the cast. This one is strict
  // because -2^64 itself is a possible integer, -1 - (2^64 - 1), and has to be compared below.
  if (d < -kTwo64) return Order::greater;
  double whole = std::floor(d);
  __int128 n = as_i128(i);
  auto w = static_cast<__int128>(whole);  // exact: |whole| <= 2^64
  if (n != w) return n < w ? Order::less : Order::greater;
  // Here the integer equals the floor of `d`, so any fraction makes `d` the larger. 2 against 2.5
  // gets here and is less; -2 against -2.5 was decided above, since the floor is -3.
  return whole == d ? Order::equivalent : Order::less;
}

// Turns the result around when the float is on the left. Equivalent and unordered read the same
// from both sides.
Order flip(Order o) {
  if (o == Order::less) return Order::greater;
  if (o == Order::greater) return Order::less;
  return o;
}

}  // namespace

Order compare_values(const Value& a, const Value& b) {
  if (const Integer* ia = a.get_if<Integer>()) {
    if (const Integer* ib = b.get_if<Integer>()) return as_i128(*ia) <=> as_i128(*ib);
    if (const double* db = b.get_if<double>()) return compare_int_float(*ia, *db);
    return Order::unordered;
  }
  if (const double* da = a.get_if<double>()) {
    if (const double* db = b.get_if<double>()) return *da <=> *db;
    if (const Integer* ib = b.get_if<Integer>()) return flip(compare_int_float(*ib, *da));
    return Order::unordered;
  }
  if (const std::string* sa = a.get_if<std::string>()) {
    if (const std::string* sb = b.get_if<std::string>()) return sa->compare(*sb) <=> 0;
    return Order::unordered;
  }
  if (a.variant().index() != b.variant().index()) return Order::unordered;
  // Unequal values of these kinds are unordered rather than less or greater, so false against true
  // passes kNe but neither kLt nor kGt.
  return a == b ? Order::equivalent : Order::unordered;
}

bool matches(const Value& value, const Condition& c) {
  auto first = [&](auto test) {
    // A condition without values fails every operator that goes through here, kNe included.
    return !c.values.empty() && test(compare_values(value, c.values[0]));
  };
  switch (c.op) {
    case FilterOp::kEq:
      return first([](Order o) { return o == Order::equivalent; });
    case FilterOp::kNe:
      return first([](Order o) { return o != Order::equivalent; });
    case FilterOp::kGt:
      return first([](Order o) { return o == Order::greater; });
    case FilterOp::kGte:
      return first([](Order o) { return o == Order::greater || o == Order::equivalent; });
    case FilterOp::kLt:
      return first([](Order o) { return o == Order::less; });
    case FilterOp::kLte:
      return first([](Order o) { return o == Order::less || o == Order::equivalent; });
    case FilterOp::kIn:
      for (const Value& wanted : c.values) {
        if (compare_values(value, wanted) == Order::equivalent) return true;
      }
      return false;
  }
  return false;
}

bool matches(const Node& node, const Condition& condition) {
  auto it = node.props.find(condition.key);
  return it != node.props.end() && matches(it->second, condition);
}

bool matches(const Node& node, const Filter& filter) {
  for (const FilterClause& clause : filter.any_of) {
    // Stays true for a clause without conditions, which therefore accepts the node.
    bool all = true;
    for (const Condition& c : clause) {
      if (!matches(node, c)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace tavo
