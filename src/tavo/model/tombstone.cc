/*
 * Writes and reads one tombstone as a map nested in an enclosing block, so it works on the
 * caller's writer or reader and computes no CID. Unlike a signature, the nested map carries its
 * own `_kind` and keeps unknown fields in `extra`, which write_tombstone puts back.
 */
#include "tavo/model/tombstone.h"

#include "tavo/base/object_codec.h"
#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

constexpr FieldSpec kTombstoneFields[] = {
    {"node_id", true}, {"reason", true}, {"tombstoned_at", true}};

}  // namespace

Result<void> write_tombstone(CborWriter& w, const Tombstone& t) {
  MapBuilder m = object_builder(kind::kTombstone);
  m.field("node_id").bytes(t.node_id.bytes());
  m.field("reason").text(t.reason);
  m.field("tombstoned_at").uint(t.tombstoned_at);
  TAVO_TRY(m.fields(t.extra));
  return m.finish(w);
}

Result<Tombstone> read_tombstone(CborReader& in) {
  Tombstone t;
  // Cases follow the rows of kTombstoneFields, the last one through the default. A fourth row
  // would therefore be read as a time unless it gets a case of its own.
  TAVO_TRY(decode_fields(in, kTombstoneFields, kind::kTombstone, &t.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               t.node_id = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             case 1:
                               t.reason = TAVO_TRY(r.text());
                               break;
                             default:
                               t.tombstoned_at = TAVO_TRY(r.u64());
                           }
                           return {};
                         }));
  return t;
}

}  // namespace tavo
