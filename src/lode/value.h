// A byte string handed out by the engine, kept alive by a shared owner.
#pragma once

#include <memory>
#include <string>

#include "lode/bytes.h"

namespace lode {

class Value {
 public:
  Value(std::shared_ptr<const void> owner, Bytes bytes) : owner_(std::move(owner)), bytes_(bytes) {}
  Bytes bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // What keeps the bytes alive.
  const std::shared_ptr<const void>& owner() const { return owner_; }
  std::string str() const { return to_string(bytes_); }

 private:
  std::shared_ptr<const void> owner_;
  Bytes bytes_;
};

// A value owning a copy of `bytes`.
inline Value copy_of(Bytes bytes) {
  auto owner = std::make_shared<const std::string>(to_string(bytes));
  Bytes view = as_bytes(*owner);
  return Value(std::move(owner), view);
}

}  // namespace lode
