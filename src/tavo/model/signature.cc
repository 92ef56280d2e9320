/*
 * Writes a Signature as a nested map inside the writer it is given, and reads one back from the
 * current position of a reader. The map has no `_kind` and keeps no unknown fields.
 */
#include "tavo/model/signature.h"

#include "tavo/base/object_codec.h"

namespace tavo {
namespace {

constexpr FieldSpec kSignatureFields[] = {{"algo", true}, {"public_key", true}, {"sig", true}};

}  // namespace

Result<void> write_signature(CborWriter& w, const Signature& s) {
  MapBuilder m;
  m.field("algo").text(s.algo);
  m.field("public_key").bytes(s.public_key);
  m.field("sig").bytes(s.sig);
  return m.finish(w);
}

Result<Signature> read_signature(CborReader& in) {
  Signature s;
  TAVO_TRY(decode_fields(in, kSignatureFields, {}, nullptr,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           if (f == 0) {
                             s.algo = TAVO_TRY(r.text());
                           } else {
                             // Positions 1 and 2 are both byte strings, so one branch serves them
                             // and copies the bytes into the chosen member.
                             ByteView b = TAVO_TRY(r.bytes());
                             (f == 1 ? s.public_key : s.sig).assign(b.begin(), b.end());
                           }
                           return {};
                         }));
  return s;
}

}  // namespace tavo
