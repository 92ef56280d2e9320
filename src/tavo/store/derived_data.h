// Data derived from a repository's blocks (indexes a session would otherwise
// rebuild) that a store can keep beside the blocks. Never part of the
// repository: readers check what they read against what it was built from,
// and any of it may be missing or dropped at any time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavo/base/bytes.h"
#include "tavo/base/error.h"

namespace tavo {

// Shared and thread-safe like the block store that offers it.
class DerivedData {
 public:
  DerivedData() = default;
  virtual ~DerivedData() = default;
  DerivedData(const DerivedData&) = delete;
  DerivedData& operator=(const DerivedData&) = delete;

  // The value under `key`, or nullopt.
  virtual Result<std::optional<Bytes>> read_derived(ByteView key) const = 0;
  // Copies the value under `key` into `out` when it is exactly out.size()
  // bytes long; false when it is missing or of another length.
  virtual Result<bool> read_derived_into(ByteView key, std::span<uint8_t> out) const = 0;
  // Sets each key to its value, or removes it when the value is absent, all
  // together. Not durable by itself: the store's next durable write (or its
  // close) makes it so.
  using Change = std::pair<Bytes, std::optional<Bytes>>;
  virtual Result<void> write_derived(std::span<const Change> changes) = 0;

  // The values under some keys, as one snapshot, readable for as long as
  // `owner` lives (large ones may be mapped from a file, not copied).
  struct View {
    std::shared_ptr<const void> owner;
    std::vector<std::optional<ByteView>> values;  // in the order of the keys
  };
  virtual Result<View> view_derived(std::span<const Bytes> keys) const = 0;
  // How far past an address aligned to 16 bytes the bytes of a large value
  // under a key of `key_size` bytes begin in a View.
  virtual size_t large_value_offset(size_t key_size) const = 0;
};

}  // namespace tavo
