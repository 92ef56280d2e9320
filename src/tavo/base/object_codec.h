// The conventions every block schema shares: a `_kind` discriminator, known
// fields with required/optional presence, unknown keys kept and written back,
// canonical key order, and the decode checks in their fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tavo/base/cbor.h"
#include "tavo/base/cid.h"
#include "tavo/base/strings.h"
#include "tavo/base/value.h"

namespace tavo {

// An encoded object and its address.
struct Block {
  Cid cid;
  Bytes bytes;
};

inline Block address(Bytes bytes) {
  Cid cid = Cid::mint(bytes);
  return {cid, std::move(bytes)};
}

// One known field of a schema, in schema order (`_kind` excluded).
struct FieldSpec {
  std::string_view name;
  bool required;
};

// Reads one map whose known fields are `fields`. Each known field's value is
// decoded by on_field(index, reader); a known key met twice fails with
// "duplicate field `k`". For objects (`kind` non-empty) the `_kind` entry is
// checked after the required fields; other keys go to `extra` when given and
// are skipped otherwise (embedded records). An optional field written as null
// reads as absent. Does not check for trailing bytes.
template <class OnField>
Result<void> decode_fields(CborReader& r, std::span<const FieldSpec> fields, std::string_view kind,
                           ValueMap* extra, OnField&& on_field) {
  uint64_t n = TAVO_TRY(r.map_header());
  TAVO_TRY(r.enter());
  uint64_t seen = 0;
  bool kind_seen = false;
  std::string_view found_kind;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view key = TAVO_TRY(r.text());
    if (!kind.empty() && key == "_kind") {
      if (kind_seen) return std::unexpected(decode_msg("duplicate field `_kind`"));
      kind_seen = true;
      found_kind = TAVO_TRY(r.text());
      continue;
    }
    size_t idx = 0;
    while (idx < fields.size() && fields[idx].name != key) ++idx;
    if (idx < fields.size()) {
      if (seen & (uint64_t{1} << idx)) {
        return std::unexpected(decode_msg(cat("duplicate field `", key, "`")));
      }
      // A null optional field stays absent but still counts as seen, so the
      // key cannot occur a second time.
      seen |= uint64_t{1} << idx;
      if (!fields[idx].required && r.skip_null()) continue;
      TAVO_TRY(on_field(idx, r));
    } else if (extra != nullptr) {
      Value v = TAVO_TRY(r.value());
      if (!extra->emplace(std::string(key), std::move(v)).second) {
        return std::unexpected(decode_msg("Duplicate map key"));
      }
    } else {
      TAVO_TRY(r.skip());
    }
  }
  r.leave();
  if (!kind.empty() && !kind_seen) return std::unexpected(decode_msg("missing field `_kind`"));
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (uint64_t{1} << i))) {
      return std::unexpected(decode_msg(cat("missing field `", fields[i].name, "`")));
    }
  }
  if (!kind.empty() && found_kind != kind) {
    return std::unexpected(decode_msg(cat("expected _kind='", kind, "', got '", found_kind, "'")));
  }
  return {};
}

// Decodes a whole block as one object: the map, then the trailing-bytes check.
template <class OnField>
Result<void> decode_object(ByteView bytes, std::span<const FieldSpec> fields, std::string_view kind,
                           ValueMap* extra, OnField&& on_field) {
  CborReader r(bytes);
  TAVO_TRY(decode_fields(r, fields, kind, extra, on_field));
  return r.expect_end();
}

// Starts an object map: the builder holds `_kind` already.
inline MapBuilder object_builder(std::string_view kind) {
  MapBuilder m;
  m.field("_kind").text(kind);
  return m;
}

// Reads an array of links.
Result<std::vector<Cid>> read_links(CborReader& r);
void write_links(CborWriter& w, std::span<const Cid> links);

}  // namespace tavo
