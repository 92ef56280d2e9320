// Embedding buckets: all dense embeddings of one node version, keyed in the
// embedding tree by the node CID's embedding key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tavo/base/object_codec.h"
#include "tavo/base/value.h"

namespace tavo {

// Element types in their fixed variant order.
enum class DType : uint8_t { kF16 = 0, kF32, kF64, kI8 };

// Bytes per element: f16 2, f32 4, f64 8, i8 1.
size_t element_size(DType t);
std::string_view dtype_name(DType t);

struct Embedding {
  std::string model;
  DType dtype = DType::kF32;
  uint32_t dim = 0;
  Bytes vector;  // packed little-endian elements
  friend bool operator==(const Embedding&, const Embedding&) = default;
};

// An f32 embedding of `values`, packed little-endian whatever the host's byte
// order. Internal fault past 2^32 - 1 elements (callers check the length).
Embedding f32_embedding(std::string model, std::span<const float> values);

// Packs `values` little-endian into `out` (4 bytes each).
void pack_f32(std::span<const float> values, uint8_t* out);

// "embedding size mismatch" unless the vector holds dim elements exactly.
Result<void> check_embedding_size(const Embedding& e);

struct EmbeddingEntry {
  std::string model;  // the lookup key within the bucket
  Embedding embedding;
  friend bool operator==(const EmbeddingEntry&, const EmbeddingEntry&) = default;
};

struct EmbeddingBucket {
  std::vector<EmbeddingEntry> entries;  // at most one per model
  ValueMap extra;                       // preserved unknown fields

  // Replaces the entry of the same model in place, or appends.
  void upsert(EmbeddingEntry entry);
  const EmbeddingEntry* find(std::string_view model) const;
  friend bool operator==(const EmbeddingBucket&, const EmbeddingBucket&) = default;
};

Result<Block> encode_embedding_bucket(const EmbeddingBucket& bucket);
Result<EmbeddingBucket> decode_embedding_bucket(ByteView bytes);

}  // namespace tavo
