/*
 * Encodes and decodes embedding buckets, and helps build and query what they hold. A bucket
 * without unknown fields is written straight into one buffer; one that has them goes through a
 * MapBuilder, and both ways share write_entries. Decoding runs inward from the bucket to its
 * entries to each embedding. The codec carries `dim` and `vector` as they stand, and
 * check_embedding_size is the separate step that compares them.
 */
#include "tavo/model/embedding.h"

#include <bit>
#include <cstring>

#include "tavo/model/schema_keys.h"

namespace tavo {
namespace {

constexpr FieldSpec kBucketFields[] = {{"entries", true}};
constexpr FieldSpec kEntryFields[] = {{"model", true}, {"embedding", true}};
// A position in this list is the field index that read_embedding switches on, so the two must
// change together. It is not the order on the wire.
constexpr FieldSpec kEmbeddingFields[] = {
    {"model", true}, {"dtype", true}, {"dim", true}, {"vector", true}};
// Indexed by DType value: `f64` is at 2, which is DType::kF64. dtype_name and read_dtype both
// depend on this order matching the enum.
constexpr std::string_view kDTypeNames[] = {"f16", "f32", "f64", "i8"};

// Entries and embeddings have fixed fields, so they are written straight in
// canonical key order (shorter keys first, then bytewise) rather than through
// a MapBuilder, which would copy each vector once per level.
void write_embedding(CborWriter& w, const Embedding& e) {
  // The count must equal the pairs that follow. `dtype` and `model` are equally long, so their
  // bytes decide: d before m.
  w.map_header(4);
  w.text("dim");
  w.uint(e.dim);
  w.text("dtype");
  w.text(dtype_name(e.dtype));
  w.text("model");
  w.text(e.model);
  w.text("vector");
  w.bytes(e.vector);
}

void write_entries(CborWriter& w, const std::vector<EmbeddingEntry>& entries) {
  w.array_header(entries.size());
  for (const EmbeddingEntry& e : entries) {
    w.map_header(2);
    w.text("model");
    w.text(e.model);
    w.text("embedding");
    write_embedding(w, e.embedding);
  }
}

Result<DType> read_dtype(CborReader& r) {
  std::string_view s = TAVO_TRY(r.text());
  for (size_t i = 0; i < std::size(kDTypeNames); ++i) {
    if (s == kDTypeNames[i]) return static_cast<DType>(i);
  }
  return std::unexpected(
      decode_msg(cat("unknown variant `", s, "`, expected one of `f16`, `f32`, `f64`, `i8`")));
}

Result<Embedding> read_embedding(CborReader& in) {
  Embedding e;
  TAVO_TRY(decode_fields(in, kEmbeddingFields, {}, nullptr,
                         [&](size_t f, CborReader& r) -> Result<void> {
                           switch (f) {
                             case 0:
                               e.model = TAVO_TRY(r.text());
                               break;
                             case 1:
                               e.dtype = TAVO_TRY(read_dtype(r));
                               break;
                             case 2:
                               e.dim = TAVO_TRY(r.u32());
                               break;
                             default: {
                               ByteView b = TAVO_TRY(r.bytes());
                               e.vector.assign(b.begin(), b.end());
                             }
                           }
                           return {};
                         }));
  return e;
}

Result<EmbeddingEntry> read_entry(CborReader& in) {
  EmbeddingEntry e;
  TAVO_TRY(
      decode_fields(in, kEntryFields, {}, nullptr, [&](size_t f, CborReader& r) -> Result<void> {
        if (f == 0) {
          e.model = TAVO_TRY(r.text());
        } else {
          e.embedding = TAVO_TRY(read_embedding(r));
        }
        return {};
      }));
  return e;
}

}  // namespace

size_t element_size(DType t) {
  switch (t) {
    case DType::kF16:
      return 2;
    case DType::kF32:
      return 4;
    case DType::kF64:
      return 8;
    case DType::kI8:
      return 1;
  }
  return 0;
}

std::string_view dtype_name(DType t) {
  return kDTypeNames[static_cast<size_t>(t)];
}

void pack_f32(std::span<const float> values, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out, values.data(), values.size() * 4);
  } else {
    // Shifting picks bytes by weight, not by their place in memory: 1.0f has the bits 0x3F800000
    // and is written as 00 00 80 3F.
    for (size_t i = 0; i < values.size(); ++i) {
      uint32_t bits = std::bit_cast<uint32_t>(values[i]);
      for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
  }
}

Embedding f32_embedding(std::string model, std::span<const float> values) {
  TAVO_ASSERT(values.size() <= UINT32_MAX, "f32_embedding: at most 2^32 - 1 elements");
  Bytes bytes(values.size() * 4);
  pack_f32(values, bytes.data());
  return Embedding{std::move(model), DType::kF32, static_cast<uint32_t>(values.size()),
                   std::move(bytes)};
}

Result<void> check_embedding_size(const Embedding& e) {
  // Widened before multiplying, so the largest dim times 8 bytes still fits. Three f32 elements
  // expect 12 bytes.
  uint64_t expected = uint64_t{e.dim} * element_size(e.dtype);
  if (expected != e.vector.size()) {
    return std::unexpected(Error::embedding_size_mismatch(expected, e.vector.size()));
  }
  return {};
}

// Replacing in place keeps the order in which the entries are encoded. Appending may reallocate
// `entries`, so a pointer from an earlier find may not outlast it.
void EmbeddingBucket::upsert(EmbeddingEntry entry) {
  for (EmbeddingEntry& e : entries) {
    if (e.model == entry.model) {
      e = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

const EmbeddingEntry* EmbeddingBucket::find(std::string_view model) const {
  for (const EmbeddingEntry& e : entries) {
    if (e.model == model) return &e;
  }
  return nullptr;
}

Result<Block> encode_embedding_bucket(const EmbeddingBucket& b) {
  // Unknown fields have to be merged into key order with the known ones, which the fixed sequence
  // below cannot do.
  if (!b.extra.empty()) {
    MapBuilder m = object_builder(kind::kEmbeddingBucket);
    write_entries(m.field("entries"), b.entries);
    TAVO_TRY(m.fields(b.extra));
    return address(TAVO_TRY(m.finish()));
  }
  // An estimate: the strings and vectors by their length, plus a flat allowance for keys and
  // headers. Too low a figure costs a regrowth, not a wrong result.
  size_t size = 32;
  for (const EmbeddingEntry& e : b.entries) {
    size += 64 + e.model.size() + e.embedding.model.size() + e.embedding.vector.size();
  }
  Bytes out;
  out.reserve(size);
  CborWriter w(out);
  w.map_header(2);
  w.text("_kind");
  w.text(kind::kEmbeddingBucket);
  w.text("entries");
  write_entries(w, b.entries);
  return address(std::move(out));
}

Result<EmbeddingBucket> decode_embedding_bucket(ByteView bytes) {
  EmbeddingBucket b;
  TAVO_TRY(decode_object(bytes, kBucketFields, kind::kEmbeddingBucket, &b.extra,
                         [&](size_t, CborReader& r) -> Result<void> {
                           uint64_t n = TAVO_TRY(r.array_header());
                           TAVO_TRY(r.enter());
                           // The count comes from the input, so nothing is reserved for it; a
                           // count larger than the data fails at the first entry that cannot be
                           // read.
                           for (uint64_t i = 0; i < n; ++i)
                             b.entries.push_back(TAVO_TRY(read_entry(r)));
                           r.leave();
                           return {};
                         }));
  return b;
}

}  // namespace tavo
