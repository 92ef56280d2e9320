#include "tavo/index/value_key.h"

#include "tavo/base/cbor.h"

namespace tavo {

Result<ProllyKey> value_key(const Value& value) {
  Bytes scratch;
  return value_key(value, scratch);
}

Result<ProllyKey> value_key(const Value& value, Bytes& scratch) {
  scratch.clear();
  // Most values are short: one allocation rather than one per growth.
  scratch.reserve(64);
  CborWriter w(scratch);
  TAVO_TRY(w.value(value));
  return ProllyKey(blake3_id16(scratch));
}

}  // namespace tavo
