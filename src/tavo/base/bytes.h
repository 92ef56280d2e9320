// Byte buffers: owned, viewed, and shared immutable block bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tavo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// Block bytes handed out by stores: immutable, valid as long as the handle lives.
using SharedBytes = std::shared_ptr<const Bytes>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tavo
