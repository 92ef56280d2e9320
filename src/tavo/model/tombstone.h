// Tombstones mark deleted nodes; they live inside a view's `tombstones` array.
#pragma once

#include <string>

#include "tavo/base/cbor.h"
#include "tavo/base/ids.h"
#include "tavo/base/value.h"

namespace tavo {

struct Tombstone {
  StableId node_id;
  std::string reason;
  uint64_t tombstoned_at = 0;  // microseconds since the Unix epoch
  ValueMap extra;              // preserved unknown fields
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

Result<void> write_tombstone(CborWriter& w, const Tombstone& t);
Result<Tombstone> read_tombstone(CborReader& r);

}  // namespace tavo
