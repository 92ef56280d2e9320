/*
 * Turns chunks into addressed blocks and back, and picks the child to follow for a key. Leaves and
 * internal chunks share one item type, and `leaf` decides how the items map to fields. Chunks
 * without preserved fields are written directly in key order; encode_chunk uses a MapBuilder only
 * when there are some. decode_chunk rebuilds the same items and rejects fields or counts that do
 * not fit the kind of chunk, so an internal chunk it returns has the child that route asserts.
 */
#include "tavo/prolly/chunk.h"

#include <algorithm>

#include "tavo/base/strings.h"

namespace tavo {
namespace {

// Known fields in schema order (`_kind` aside); the keys are part of the
// stored format.
constexpr FieldSpec kFields[] = {
    {"leaf", true},
    {"entries", false},
    {"boundaries", false},
    {"children", false},
};
// Positions in kFields, which decode_chunk receives as the field index. Only `leaf` is marked
// required there, because which of the others must appear depends on its value.
enum FieldIndex : size_t { kLeaf = 0, kEntries, kBoundaries, kChildren };

// Caps what a length read from untrusted bytes may reserve up front.
constexpr uint64_t kReserveCap = 512;

void write_children(CborWriter& w, std::span<const TreeEntry> refs) {
  w.array_header(refs.size());
  for (const TreeEntry& ref : refs) w.link(ref.second);
}

// The first key is left out: refs with keys k0, k1, k2 give an array of k1 and k2. No refs is a
// case of its own because size() - 1 would wrap.
void write_boundaries(CborWriter& w, std::span<const TreeEntry> refs) {
  w.array_header(refs.empty() ? 0 : refs.size() - 1);
  for (size_t i = 1; i < refs.size(); ++i) w.bytes(refs[i].first.bytes());
}

// A minted CID link takes 41 bytes, a key 17, the entry array header 1.
constexpr size_t kEntryWireSize = 59;
// The map around the entries or children, with the array headers: at most 31
// bytes for a leaf, 45 for an internal chunk. Chunks stay in memory as
// encoded, so a short reservation would leave each one at twice its size.
constexpr size_t kLeafHeaderSize = 32;
constexpr size_t kInternalHeaderSize = 48;

Result<void> read_entries(CborReader& r, std::vector<TreeEntry>& out) {
  uint64_t n = TAVO_TRY(r.array_header());
  TAVO_TRY(r.enter());
  // A count of a million reserves 512 slots; the vector grows past that only as entries are really
  // read.
  out.reserve(std::min(n, kReserveCap));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t len = TAVO_TRY(r.array_header());
    if (len != 2) {
      return std::unexpected(
          Error::decode(cat("RequireLength { name: \"entry\", expect: 2, value: ", len, " }")));
    }
    TAVO_TRY(r.enter());
    Id16 key = TAVO_TRY(r.id16("ProllyKey"));
    Cid value = TAVO_TRY(r.link());
    r.leave();
    out.emplace_back(ProllyKey(key), value);
  }
  r.leave();
  return {};
}

Result<void> read_keys(CborReader& r, std::vector<ProllyKey>& out) {
  uint64_t n = TAVO_TRY(r.array_header());
  TAVO_TRY(r.enter());
  out.reserve(std::min(n, kReserveCap));
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(TAVO_TRY(r.id16("ProllyKey")));
  r.leave();
  return {};
}

}  // namespace

// Exactly `count` entries must follow at once. `entries` is the longest key and so comes last,
// which lets a leaf be finished by appending to this header.
void append_leaf_header(Bytes& out, size_t count) {
  CborWriter w(out);
  // Canonical key order: leaf, _kind, entries.
  w.map_header(3);
  w.text("leaf");
  w.boolean(true);
  w.text("_kind");
  w.text(kTreeKind);
  w.text("entries");
  w.array_header(count);
}

void append_leaf_entry(Bytes& out, const ProllyKey& key, const Cid& value) {
  CborWriter w(out);
  w.array_header(2);
  w.bytes(key.bytes());
  w.link(value);
}

Block encode_leaf(std::span<const TreeEntry> entries) {
  Bytes out;
  out.reserve(kLeafHeaderSize + entries.size() * kEntryWireSize);
  append_leaf_header(out, entries.size());
  for (const auto& [key, value] : entries) append_leaf_entry(out, key, value);
  return address(std::move(out));
}

// The bytes are copied unread, so `count` must match them, or the header would announce a
// different number of entries.
Block encode_leaf_entries(size_t count, ByteView entries) {
  Bytes out;
  out.reserve(kLeafHeaderSize + entries.size());
  append_leaf_header(out, count);
  out.insert(out.end(), entries.begin(), entries.end());
  return address(std::move(out));
}

Block encode_internal(std::span<const TreeEntry> refs) {
  Bytes out;
  // Enough without regrowth: three refs take 123 bytes of links and 34 of boundaries, against 177
  // reserved for them.
  out.reserve(kInternalHeaderSize + refs.size() * kEntryWireSize);
  CborWriter w(out);
  // Canonical key order: leaf, _kind, children, boundaries.
  w.map_header(4);
  w.text("leaf");
  w.boolean(false);
  w.text("_kind");
  w.text(kTreeKind);
  w.text("children");
  write_children(w, refs);
  w.text("boundaries");
  write_boundaries(w, refs);
  return address(std::move(out));
}

Chunk chunk_of(std::span<const TreeEntry> items, bool leaf) {
  Chunk chunk;
  chunk.leaf = leaf;
  chunk.items.assign(items.begin(), items.end());
  // An internal chunk does not store the key of its first child.
  if (!leaf && !chunk.items.empty()) chunk.items.front().first = ProllyKey();
  return chunk;
}

Result<Block> encode_chunk(const Chunk& chunk) {
  if (chunk.extra.empty())
    return chunk.leaf ? encode_leaf(chunk.items) : encode_internal(chunk.items);
  MapBuilder m = object_builder(kTreeKind);
  m.field("leaf").boolean(chunk.leaf);
  if (chunk.leaf) {
    CborWriter& w = m.field("entries");
    w.array_header(chunk.items.size());
    // Appends to the buffer behind the field's writer, so both paths share one entry encoding.
    for (const auto& [key, value] : chunk.items) append_leaf_entry(w.out(), key, value);
  } else {
    write_children(m.field("children"), chunk.items);
    write_boundaries(m.field("boundaries"), chunk.items);
  }
  TAVO_TRY(m.fields(chunk.extra));
  return address(TAVO_TRY(m.finish()));
}

Result<Chunk> decode_chunk(ByteView bytes) {
  Chunk chunk;
  bool has[4] = {};
  std::vector<TreeEntry> entries;
  std::vector<ProllyKey> boundaries;
  std::vector<Cid> children;
  TAVO_TRY(decode_object(bytes, kFields, kTreeKind, &chunk.extra,
                         [&](size_t idx, CborReader& r) -> Result<void> {
                           // Presence is tracked apart from content: an absent field and an empty
                           // array both leave an empty vector, but a leaf may have empty `entries`
                           // and may not lack them.
                           has[idx] = true;
                           switch (idx) {
                             case kLeaf:
                               chunk.leaf = TAVO_TRY(r.boolean());
                               return {};
                             case kEntries:
                               return read_entries(r, entries);
                             case kBoundaries:
                               return read_keys(r, boundaries);
                             default:
                               children = TAVO_TRY(read_links(r));
                               return {};
                           }
                         }));
  if (chunk.leaf) {
    if (!has[kEntries]) return std::unexpected(decode_msg("leaf chunk missing 'entries'"));
    if (has[kBoundaries] || has[kChildren]) {
      return std::unexpected(decode_msg("leaf chunk must not carry 'boundaries' or 'children'"));
    }
    chunk.items = std::move(entries);
    return chunk;
  }
  if (!has[kBoundaries]) return std::unexpected(decode_msg("internal chunk missing 'boundaries'"));
  if (!has[kChildren]) return std::unexpected(decode_msg("internal chunk missing 'children'"));
  if (has[kEntries]) return std::unexpected(decode_msg("internal chunk must not carry 'entries'"));
  // Adding on the left avoids a wrap at zero children: 0 + 1 differs from 0, so an internal chunk
  // without children is rejected.
  if (boundaries.size() + 1 != children.size()) {
    return std::unexpected(
        decode_msg(cat("internal chunk: boundaries.len()=", boundaries.size(),
                       " must equal children.len()-1 (", children.size(), "-1)")));
  }
  chunk.items.reserve(children.size());
  // Boundaries b0, b1 and children c0, c1, c2 become (zero key, c0), (b0, c1), (b1, c2).
  for (size_t i = 0; i < children.size(); ++i) {
    chunk.items.emplace_back(i == 0 ? ProllyKey() : boundaries[i - 1], children[i]);
  }
  return chunk;
}

size_t route(const Chunk& internal, const ProllyKey& key) {
  TAVO_ASSERT(!internal.leaf && !internal.items.empty(), "route needs an internal chunk");
  // Finds the first boundary greater than the key and steps back one item. With boundaries 10 and
  // 20, key 5 gives child 0, key 10 gives 1 and key 25 gives 2. The search starts past item 0,
  // whose key is no boundary, and needs the boundaries in ascending order.
  auto it = std::upper_bound(internal.items.begin() + 1, internal.items.end(), key,
                             [](const ProllyKey& k, const TreeEntry& e) { return k < e.first; });
  return static_cast<size_t>(it - internal.items.begin()) - 1;
}

}  // namespace tavo
