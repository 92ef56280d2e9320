// The value model of properties and preserved unknown fields: null, boolean,
// integer in [-(2^64), 2^64-1], finite float, text, bytes, list, map, link.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"

namespace tavo {

// An integer of the CBOR range: `negative` means the value is -1 - magnitude.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;

  static Integer from_i64(int64_t v) {
    if (v >= 0) return {false, static_cast<uint64_t>(v)};
    return {true, static_cast<uint64_t>(-(v + 1))};
  }
  static Integer from_u64(uint64_t v) { return {false, v}; }
  std::optional<int64_t> to_i64() const;
  std::optional<uint64_t> to_u64() const {
    return negative ? std::nullopt : std::optional<uint64_t>(magnitude);
  }
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value;
using ValueList = std::vector<Value>;
// Keys in bytewise order; the encoder writes them in canonical order.
using ValueMap = std::map<std::string, Value>;

class Value {
 public:
  using Variant =
      std::variant<Null, bool, Integer, double, std::string, Bytes, ValueList, ValueMap, Cid>;

  Value() : v_(Null{}) {}
  Value(Null n) : v_(n) {}
  Value(bool b) : v_(b) {}
  Value(Integer i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}
  Value(Cid c) : v_(c) {}
  static Value integer(int64_t v) { return Value(Integer::from_i64(v)); }

  const Variant& variant() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // Value equality of queries: same kind and equal content; floats compare
  // numerically and NaN equals NaN; an integer never equals a float.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

}  // namespace tavo
