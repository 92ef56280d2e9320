/*
 * Decodes the base32 text of a CIDv1 digit by digit, packing five bits at a time into bytes, and
 * leaves the structure of those bytes to Cid::from_bytes.
 */
#include "tavo/base/cid_text.h"

#include "tavo/base/bytes.h"

namespace tavo {

Result<Cid> parse_cid(std::string_view text) {
  if (text.empty() || text.front() != 'b') {
    return std::unexpected(Error::cid("expected base32 text starting with 'b'"));
  }
  Bytes bytes;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text.substr(1)) {
    uint32_t v;
    if (c >= 'a' && c <= 'z') {
      v = static_cast<uint32_t>(c - 'a');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<uint32_t>(c - '2') + 26;
    } else {
      return std::unexpected(Error::cid("invalid base32 character"));
    }
    // At most 7 bits wait here before a digit adds 5, so older bits shifted out of the 32-bit
    // buffer were already stored.
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits are padding and must be zero, so that each CID has one text.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) {
    // Five or more leftover bits mean the last digit completed no byte, as in "ba".
    return std::unexpected(Error::cid("invalid base32 padding"));
  }
  Cid cid = TAVO_TRY(Cid::from_bytes(bytes));
  if (cid.version() != 1) return std::unexpected(Error::cid("expected a CIDv1"));
  return cid;
}

}  // namespace tavo
