/*
 * Turns an IndexSet into a block and back. On encoding, fields with nothing in them are skipped;
 * on decoding, each known field reaches a switch by its position in the field table, and unknown
 * ones go to `extra`, which the encoder writes back. Both label and property roots pass through
 * the same link-map helpers, the property map with one more level of nesting.
 */
#include "tavo/index/index_set.h"

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

// The switch in decode_index_set goes by position here: 0 is nodes_by_label, 3 is incoming. All
// are marked false because the encoder may leave out any of them.
constexpr FieldSpec kIndexSetFields[] = {
    {"nodes_by_label", false},
    {"nodes_by_prop", false},
    {"outgoing", false},
    {"incoming", false},
};

void write_link_map(CborWriter& w, const std::map<std::string, Cid>& links) {
  MapBuilder m;
  for (const auto& [name, cid] : links) m.field(name).link(cid);
  // Only links: encoding cannot fail.
  (void)m.finish(w);
}

// A map of text keys; `read_value` decodes each value into the slot given.
template <class T, class ReadValue>
Result<std::map<std::string, T>> read_text_map(CborReader& r, ReadValue&& read_value) {
  std::map<std::string, T> out;
  uint64_t n = TAVO_TRY(r.map_header());
  TAVO_TRY(r.enter());
  for (uint64_t i = 0; i < n; ++i) {
    std::string key(TAVO_TRY(r.text()));
    T value = TAVO_TRY(read_value(r));
    // emplace refuses a key already present, so a map naming one label twice is an error, not a
    // silent choice between two roots.
    if (!out.emplace(std::move(key), std::move(value)).second) {
      return std::unexpected(decode_msg("Duplicate map key"));
    }
  }
  r.leave();
  return out;
}

Result<std::map<std::string, Cid>> read_link_map(CborReader& r) {
  return read_text_map<Cid>(r, [](CborReader& in) { return in.link(); });
}

}  // namespace

Result<Block> encode_index_set(const IndexSet& s) {
  MapBuilder m = object_builder(kind::kIndexSet);
  if (!s.nodes_by_label.empty()) write_link_map(m.field("nodes_by_label"), s.nodes_by_label);
  // Only the outer map is tested. A label whose inner map is empty is still written, as an empty
  // map, so update_property_trees erases such labels to get the block a full build gives.
  if (!s.nodes_by_prop.empty()) {
    MapBuilder labels;
    for (const auto& [label, props] : s.nodes_by_prop) write_link_map(labels.field(label), props);
    TAVO_TRY(labels.finish(m.field("nodes_by_prop")));
  }
  if (s.outgoing) m.field("outgoing").link(*s.outgoing);
  if (s.incoming) m.field("incoming").link(*s.incoming);
  TAVO_TRY(m.fields(s.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<IndexSet> decode_index_set(ByteView bytes) {
  IndexSet s;
  TAVO_TRY(decode_object(bytes, kIndexSetFields, kind::kIndexSet, &s.extra,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               s.nodes_by_label = TAVO_TRY(read_link_map(r));
                               break;
                             case 1:
                               s.nodes_by_prop = TAVO_TRY(read_text_map<std::map<std::string, Cid>>(
                                   r, [](CborReader& in) { return read_link_map(in); }));
                               break;
                             case 2:
                               s.outgoing = TAVO_TRY(r.link());
                               break;
                             default:
                               s.incoming = TAVO_TRY(r.link());
                           }
                           return {};
                         }));
  return s;
}

Result<std::optional<IndexSet>> load_index_set(const Blockstore& store, const Commit& commit) {
  if (!commit.indexes) return std::nullopt;
  SharedBytes bytes = TAVO_TRY(store.get_required(*commit.indexes));
  return TAVO_TRY(decode_index_set(*bytes));
}

}  // namespace tavo
