/*
 * Turns a Node into an addressed block and back. Encoding adds fields to a MapBuilder that starts
 * with the node kind, merges the unknown fields held in `extra`, and passes the finished bytes to
 * address(). Decoding goes through decode_object, which reports a known field by its position in a
 * table, and a switch on that position fills the Node. The sparse embedding is a nested map with
 * its own table, writer and reader.
 */
#include "tavo/model/node.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

// The cases in decode_node are positions in this table: 0 is `id`, 4 is `content`, and 6,
// `context_sentence`, falls to the default. A row inserted in the middle shifts the cases after
// it. Rows marked true are the ones encode_node writes unconditionally.
constexpr FieldSpec kNodeFields[] = {
    {"id", true},       {"ntype", true},         {"summary", false},          {"props", true},
    {"content", false}, {"sparse_embed", false}, {"context_sentence", false},
};
constexpr FieldSpec kSparseFields[] = {{"indices", true}, {"values", true}, {"vocab_id", true}};

Result<void> write_sparse(CborWriter& w, const SparseEmbedding& s) {
  MapBuilder m;
  CborWriter& idx = m.field("indices");
  idx.array_header(s.indices.size());
  for (uint32_t i : s.indices) idx.uint(i);
  CborWriter& vals = m.field("values");
  vals.array_header(s.values.size());
  // Weights are stored as f64 and narrowed again by read_sparse; a finite float survives that trip
  // unchanged.
  for (float v : s.values) TAVO_TRY(vals.f32_as_f64(v));
  m.field("vocab_id").text(s.vocab_id);
  return m.finish(w);
}

Result<SparseEmbedding> read_sparse(CborReader& in) {
  SparseEmbedding s;
  TAVO_TRY(
      decode_fields(in, kSparseFields, {}, nullptr, [&](size_t f, CborReader& r) -> Result<void> {
        switch (f) {
          case 0: {
            uint64_t n = TAVO_TRY(r.array_header());
            TAVO_TRY(r.enter());
            // The count comes from the input, so the vector grows only as elements really decode;
            // a huge count with little data behind it fails early instead of allocating for it.
            for (uint64_t i = 0; i < n; ++i) s.indices.push_back(TAVO_TRY(r.u32()));
            r.leave();
            return {};
          }
          case 1: {
            uint64_t n = TAVO_TRY(r.array_header());
            TAVO_TRY(r.enter());
            for (uint64_t i = 0; i < n; ++i)
              s.values.push_back(static_cast<float>(TAVO_TRY(r.f64())));
            r.leave();
            return {};
          }
          default:
            s.vocab_id = TAVO_TRY(r.text());
            return {};
        }
      }));
  return s;
}

}  // namespace

Result<Block> encode_node(const Node& n) {
  MapBuilder m = object_builder(kind::kNode);
  m.field("id").bytes(n.id.bytes());
  m.field("ntype").text(n.ntype);
  // An unset optional leaves no key at all, while an empty summary is written as an empty text, so
  // the two decode back to different nodes.
  if (n.summary) m.field("summary").text(*n.summary);
  TAVO_TRY(m.field("props").value_map(n.props));
  if (n.content) m.bytes_field("content", *n.content);
  if (n.sparse_embed) TAVO_TRY(write_sparse(m.field("sparse_embed"), *n.sparse_embed));
  if (n.context_sentence) m.field("context_sentence").text(*n.context_sentence);
  TAVO_TRY(m.fields(n.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<Node> decode_node(ByteView bytes) {
  Node n;
  TAVO_TRY(decode_object(bytes, kNodeFields, kind::kNode, &n.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               n.id = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             case 1:
                               n.ntype = TAVO_TRY(r.text());
                               break;
                             case 2:
                               n.summary = std::string(TAVO_TRY(r.text()));
                               break;
                             case 3:
                               n.props = TAVO_TRY(r.value_map());
                               break;
                             case 4: {
                               ByteView b = TAVO_TRY(r.bytes());
                               n.content = Bytes(b.begin(), b.end());
                               break;
                             }
                             case 5:
                               n.sparse_embed = TAVO_TRY(read_sparse(r));
                               break;
                             default:
                               n.context_sentence = std::string(TAVO_TRY(r.text()));
                           }
                           return {};
                         }));
  return n;
}

}  // namespace tavo
