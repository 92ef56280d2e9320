// The detached signature record that commits and operations may carry. The
// system never creates or checks one; it only keeps it across a round trip.
#pragma once

#include <string>

#include "tavo/base/cbor.h"

namespace tavo {

struct Signature {
  std::string algo;
  Bytes public_key;
  Bytes sig;
  friend bool operator==(const Signature&, const Signature&) = default;
};

Result<void> write_signature(CborWriter& w, const Signature& s);
Result<Signature> read_signature(CborReader& r);

}  // namespace tavo
