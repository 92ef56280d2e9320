// The key of a property value in a property tree: the first 16 bytes of the
// BLAKE3 digest of the value's DAG-CBOR encoding. Values of different types
// get different keys unless they encode alike.
#pragma once

#include "tavo/base/bytes.h"
#include "tavo/base/ids.h"
#include "tavo/base/value.h"

namespace tavo {

// Fails with the codec error of a value that cannot be encoded (NaN, infinity).
Result<ProllyKey> value_key(const Value& value);
// The same, encoding the value in `scratch` (cleared first), so that a loop
// over many values reuses one buffer.
Result<ProllyKey> value_key(const Value& value, Bytes& scratch);

}  // namespace tavo
