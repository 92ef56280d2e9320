/*
 * Writes an Edge as a block and reads it back. Each of the five known fields is written, even
 * empty props, and decoding picks the member by the field's position in the table; unknown fields
 * travel through `extra`.
 */
#include "tavo/model/edge.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

constexpr FieldSpec kEdgeFields[] = {
    {"id", true}, {"etype", true}, {"src", true}, {"dst", true}, {"props", true},
};

}  // namespace

Result<Block> encode_edge(const Edge& e) {
  MapBuilder m = object_builder(kind::kEdge);
  m.field("id").bytes(e.id.bytes());
  m.field("etype").text(e.etype);
  // The endpoints are stable ids, not links to node blocks, so an edge block stays the same when a
  // node it joins gets a new version.
  m.field("src").bytes(e.src.bytes());
  m.field("dst").bytes(e.dst.bytes());
  // This can fail, unlike the writes above, because a property value such as NaN has no encoding.
  TAVO_TRY(m.field("props").value_map(e.props));
  TAVO_TRY(m.fields(e.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<Edge> decode_edge(ByteView bytes) {
  Edge e;
  TAVO_TRY(decode_object(bytes, kEdgeFields, kind::kEdge, &e.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               e.id = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             case 1:
                               e.etype = TAVO_TRY(r.text());
                               break;
                             case 2:
                               e.src = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             case 3:
                               e.dst = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             // Stands for position 4, props; a field added to the table needs a
                             // case of its own before this one.
                             default:
                               e.props = TAVO_TRY(r.value_map());
                           }
                           return {};
                         }));
  return e;
}

}  // namespace tavo
