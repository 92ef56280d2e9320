/*
 * Encodes and decodes a node's outgoing and incoming edge lists as blocks, each a map with an
 * `edges` array. Two templates carry the shared bucket layout, while the write_entry overloads and
 * a reader passed in supply the entry layout. The CID is minted from the encoded bytes and entries
 * are written in the order held, so sort_entries must run first if equal sets of edges are to get
 * equal addresses. Decoding stops at the first bad entry and does not check the order.
 */
#include "tavo/index/adjacency.h"

#include <algorithm>

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

// A field's position in its table is the index decode_fields hands to the callback, so reordering
// a table means changing the matching branches.
constexpr FieldSpec kBucketFields[] = {{"edges", true}};
constexpr FieldSpec kEntryFields[] = {{"label", true}, {"edge", true}};
constexpr FieldSpec kIncomingEntryFields[] = {{"label", true}, {"src", true}, {"edge", true}};

void write_entry(CborWriter& w, const AdjacencyEntry& e) {
  MapBuilder m;
  m.field("label").text(e.label);
  m.field("edge").link(e.edge);
  // Only a text and a link: encoding cannot fail.
  (void)m.finish(w);
}

void write_entry(CborWriter& w, const IncomingAdjacencyEntry& e) {
  MapBuilder m;
  m.field("label").text(e.label);
  m.field("src").bytes(e.src.bytes());
  m.field("edge").link(e.edge);
  (void)m.finish(w);
}

Result<AdjacencyEntry> read_adjacency_entry(CborReader& in) {
  AdjacencyEntry e;
  // With an empty kind and no extra map, unknown keys of an entry are skipped, so they are gone
  // when the bucket is encoded again.
  TAVO_TRY(
      decode_fields(in, kEntryFields, {}, nullptr, [&](size_t f, CborReader& r) -> Result<void> {
        if (f == 0) {
          e.label = TAVO_TRY(r.text());
        } else {
          e.edge = TAVO_TRY(r.link());
        }
        return {};
      }));
  return e;
}

Result<IncomingAdjacencyEntry> read_incoming_entry(CborReader& in) {
  IncomingAdjacencyEntry e;
  TAVO_TRY(decode_fields(in, kIncomingEntryFields, {}, nullptr,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               e.label = TAVO_TRY(r.text());
                               break;
                             case 1:
                               e.src = StableId(TAVO_TRY(r.id16("StableId")));
                               break;
                             default:
                               e.edge = TAVO_TRY(r.link());
                           }
                           return {};
                         }));
  return e;
}

template <class Bucket>
Result<Block> encode_bucket(const Bucket& bucket, std::string_view kind) {
  MapBuilder m = object_builder(kind);
  CborWriter& w = m.field("edges");
  w.array_header(bucket.edges.size());
  for (const auto& e : bucket.edges) write_entry(w, e);
  // Fields that decode_bucket kept in extra go back into the map, so they survive decoding and
  // encoding again.
  TAVO_TRY(m.fields(bucket.extra));
  return address(TAVO_TRY(m.finish()));
}

template <class Bucket, class ReadEntry>
Result<Bucket> decode_bucket(ByteView bytes, std::string_view kind, ReadEntry read_entry) {
  Bucket b;
  // The callback ignores the field index because `edges` is the sole known field.
  TAVO_TRY(decode_object(bytes, kBucketFields, kind, &b.extra,
                         [&](size_t, CborReader& r) -> Result<void> {
                           uint64_t n = TAVO_TRY(r.array_header());
                           TAVO_TRY(r.enter());
                           for (uint64_t i = 0; i < n; ++i)
                             b.edges.push_back(TAVO_TRY(read_entry(r)));
                           r.leave();
                           return {};
                         }));
  return b;
}

}  // namespace

void sort_entries(std::vector<AdjacencyEntry>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    // The comparison is bytewise, so "Z" (0x5A) sorts before "a" (0x61); the edge CID decides
    // between equal labels.
    if (int c = a.label.compare(b.label); c != 0) return c < 0;
    return a.edge < b.edge;
  });
}

void sort_entries(std::vector<IncomingAdjacencyEntry>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) {
    if (int c = a.label.compare(b.label); c != 0) return c < 0;
    // Label outranks source: ("a", source 2) comes before ("b", source 1).
    if (a.src != b.src) return a.src < b.src;
    return a.edge < b.edge;
  });
}

Result<Block> encode_adjacency_bucket(const AdjacencyBucket& bucket) {
  return encode_bucket(bucket, kind::kAdjacencyBucket);
}

Result<AdjacencyBucket> decode_adjacency_bucket(ByteView bytes) {
  return decode_bucket<AdjacencyBucket>(bytes, kind::kAdjacencyBucket, read_adjacency_entry);
}

Result<Block> encode_incoming_adjacency_bucket(const IncomingAdjacencyBucket& bucket) {
  return encode_bucket(bucket, kind::kIncomingAdjacencyBucket);
}

// A non-empty outgoing bucket fails here at its first entry, which has no `src`, before its
// `_kind` is compared.
Result<IncomingAdjacencyBucket> decode_incoming_adjacency_bucket(ByteView bytes) {
  return decode_bucket<IncomingAdjacencyBucket>(bytes, kind::kIncomingAdjacencyBucket,
                                                read_incoming_entry);
}

}  // namespace tavo
