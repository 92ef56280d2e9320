#include "tavo/index/value_key.h"

#include <cstring>

#include "tavo/base/blake3.h"
#include "tavo/base/cbor.h"

namespace tavo {

Result<ProllyKey> value_key(const Value& value) {
  Bytes encoded = TRY(encode_value(value));
  Blake3Digest digest = blake3(encoded);
  Id16 key;
  std::memcpy(key.data(), digest.data(), key.size());
  return ProllyKey(key);
}

}  // namespace tavo
