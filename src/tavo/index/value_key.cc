/*
 * Hashes the encoded value; an encoding error returns before any hashing.
 */
#include "tavo/index/value_key.h"

#include "tavo/base/cbor.h"

namespace tavo {

Result<ProllyKey> value_key(const Value& value) {
  return ProllyKey(blake3_id16(TAVO_TRY(encode_value(value))));
}

}  // namespace tavo
