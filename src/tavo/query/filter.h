// Property filters beyond one equality: comparisons, sets of values, and
// their combinations, the `where` of queries and retrievals.
//
// Integers and floats compare as numbers (1 equals 1.0); text compares with
// text, bytewise (code point order); booleans, null and bytes compare for
// equality with their own kind only. A comparison across kinds (text with a
// number) is false, not an error, and `kNe` is true exactly when `kEq` is
// false. A node without the property matches no condition on it, `kNe`
// included.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "tavo/base/value.h"
#include "tavo/model/node.h"

namespace tavo {

enum class FilterOp : uint8_t { kEq, kNe, kGt, kGte, kLt, kLte, kIn };

struct Condition {
  std::string key;
  FilterOp op = FilterOp::kEq;
  std::vector<Value> values;  // exactly one, except for kIn (any number)
  friend bool operator==(const Condition&, const Condition&) = default;
};

// All of its conditions; none matches every node.
using FilterClause = std::vector<Condition>;

struct Filter {
  // Any of the clauses; an empty filter matches no node.
  std::vector<FilterClause> any_of;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// How a stored value stands to a wanted one under the rules above: numbers
// and text are ordered, other kinds only equal their own kind, different
// kinds are unordered.
std::partial_ordering compare_values(const Value& stored, const Value& wanted);

bool matches(const Value& value, const Condition& condition);
bool matches(const Node& node, const Condition& condition);
bool matches(const Node& node, const Filter& filter);

}  // namespace tavo
