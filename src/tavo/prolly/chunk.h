// The chunk block of a Prolly tree: leaf chunks hold entries, internal chunks
// hold child CIDs with the first key of every child but the first. Encoding,
// decoding with its validation, and routing a key inside an internal chunk.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "tavo/base/cid.h"
#include "tavo/base/error.h"
#include "tavo/base/ids.h"
#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"

namespace tavo {

// A key and its value CID. One level up, the same shape refers to a chunk:
// (first key stored under the chunk, chunk CID).
using TreeEntry = std::pair<ProllyKey, Cid>;

// `_kind` of every chunk block; part of the stored format.
inline constexpr std::string_view kTreeKind = "tree";

struct Chunk {
  bool leaf = true;
  // Leaf: the entries. Internal: item i is (boundary i-1, child i). Item 0 has
  // no boundary on the wire; its key reads as all zero bytes and stands for the
  // first key under the chunk, which only the parent knows.
  std::vector<TreeEntry> items;
  // Preserved unknown fields.
  ValueMap extra;
};

// A leaf chunk of `entries` without preserved fields, encoded and addressed.
Block encode_leaf(std::span<const TreeEntry> entries);
// The same leaf made from its entries already encoded one after another
// (each as append_leaf_entry writes it), `count` of them.
Block encode_leaf_entries(size_t count, ByteView entries);
// Appends the encoding of one leaf entry.
void append_leaf_entry(Bytes& out, const ProllyKey& key, const Cid& value);
// Appends what precedes the entries in a leaf of `count` entries.
void append_leaf_header(Bytes& out, size_t count);
// An internal chunk over `refs`: children are their CIDs, boundaries the keys
// of all refs but the first.
Block encode_internal(std::span<const TreeEntry> refs);
// What decoding encode_leaf(items) or encode_internal(items) gives, made
// without the round trip.
Chunk chunk_of(std::span<const TreeEntry> items, bool leaf);
// Any chunk, preserved fields included. Fails only for an extra value that
// cannot be encoded (or an extra key that shadows a chunk field).
Result<Block> encode_chunk(const Chunk& chunk);

// Strict decode followed by the chunk checks; failures are codec decode errors.
Result<Chunk> decode_chunk(ByteView bytes);

// Index of the child of an internal chunk that holds `key`: the number of
// boundaries less than or equal to it, so a key equal to a boundary goes right.
size_t route(const Chunk& internal, const ProllyKey& key);

}  // namespace tavo
