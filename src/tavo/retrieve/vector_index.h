// The in-memory vector index of one embedding model: node ids in ascending
// order and their vectors, converted to f32 and normalised, in one flat array.
// Built by feeding it each node's embedding in node-id order, or carried
// forward from the index of an earlier commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavo/base/bulk_allocator.h"
#include "tavo/base/bytes.h"
#include "tavo/base/error.h"
#include "tavo/base/ids.h"
#include "tavo/model/embedding.h"

namespace tavo {

class VectorIndexBuilder;

// Immutable once built; safe to share between threads.
//
// The flat array is laid out in blocks of kLanes vectors, element-interleaved:
// element e of vector i sits at block i / kLanes, offset e * kLanes + i %
// kLanes. A scan then reads each block front to back and computes kLanes dot
// products side by side, each summed in element order. Unused lanes of the
// last block are scanned too and their scores dropped.
//
// Beside the vectors it keeps a compact code of each, in the same block
// layout: element e of entry i is about scale(i) * code, with code an 8-bit
// integer at code_block(i / kLanes)[e * kLanes + i % kLanes]. For a query q of
// finite elements, summing q[e] * code in 32-bit floats in any order (giving
// A) bounds the exact score:
//   |dot(i, q) - fl(scale(i) * A)| <= ||q|| * code_error(i) + 2^-23 |fl(scale(i) * A)| + t
// where t covers products that underflow (dim() * 2^-149). code_error(i) is
// infinite (and scale and codes 0) when the entry has no usable code: a
// non-finite element, a length far from 1 (a zero vector), a huge dim.
class VectorIndex {
 public:
  static constexpr size_t kLanes = 8;

  explicit VectorIndex(std::string model = {}) : model_(std::move(model)) {}

  const std::string& model() const { return model_; }
  // The dim of the first embedding of the model met; 0 when none was met.
  uint32_t dim() const { return dim_; }
  // The node whose embedding fixed dim(); absent when none was met.
  const std::optional<StableId>& dim_source() const { return dim_source_; }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // Ascending.
  const std::vector<StableId>& ids() const { return ids_; }
  // A copy of the i-th stored vector.
  std::vector<float> vector(size_t i) const;
  // The i-th stored vector's dot product with `q` (dim() floats), summed in
  // element order in 32-bit floats, as the block scan sums it.
  float dot(size_t i, std::span<const float> q) const;

  size_t block_count() const { return (ids_.size() + kLanes - 1) / kLanes; }
  // dim() * kLanes floats.
  const float* block(size_t b) const { return lanes_.data() + b * block_floats(); }
  // dim() * kLanes codes, and kLanes scales and error bounds, of block b.
  const int8_t* code_block(size_t b) const { return codes_.data() + b * block_floats(); }
  const float* code_scales(size_t b) const { return scales_.data() + b * kLanes; }
  const float* code_errors(size_t b) const { return errors_.data() + b * kLanes; }
  float code_error(size_t i) const { return errors_[i]; }
  // Heap bytes held by the ids, the vectors and their codes.
  size_t memory_bytes() const;
  // The index in a flat little-endian form, for keeping it beside a
  // repository: everything but the vectors, and the vectors as they lie in
  // memory. VectorIndexBuilder::from_bytes reads them back.
  void append_bytes(Bytes& out) const;
  ByteView vector_bytes() const {
    return ByteView(reinterpret_cast<const uint8_t*>(lanes_.data()), lanes_.size() * sizeof(float));
  }
  // The codes, their scales and their error bounds as they lie in memory,
  // for keeping beside the vectors (from_bytes takes them back).
  ByteView code_bytes() const {
    return ByteView(reinterpret_cast<const uint8_t*>(codes_.data()), codes_.size());
  }
  ByteView code_scale_bytes() const {
    return ByteView(reinterpret_cast<const uint8_t*>(scales_.data()),
                    scales_.size() * sizeof(float));
  }
  ByteView code_error_bytes() const {
    return ByteView(reinterpret_cast<const uint8_t*>(errors_.data()),
                    errors_.size() * sizeof(float));
  }

 private:
  friend class VectorIndexBuilder;
  size_t block_floats() const { return size_t{dim_} * kLanes; }
  // Where element 0 of entry i sits; element e is e * kLanes further.
  float* slot(size_t i) { return lanes_.data() + slot_offset(i); }
  const float* slot(size_t i) const { return lanes_.data() + slot_offset(i); }
  // Zero-dimensional entries hold no floats, and their lanes may have no buffer.
  size_t slot_offset(size_t i) const {
    return dim_ == 0 ? 0 : (i / kLanes) * block_floats() + i % kLanes;
  }
  // Adds `id` and returns its slot; ids must ascend.
  float* push_slot(const StableId& id);
  // Appends a vector of dim() floats.
  void append(const StableId& id, std::span<const float> vec);
  // Appends a copy of `other`'s i-th entry (same dim).
  void append_from(const VectorIndex& other, size_t i);
  // Makes room for `extra` more entries without growing by a doubling that
  // finish() would trim again.
  void reserve_extra(size_t extra);
  // Room for `entries` entries in all, without slack.
  void reserve(size_t entries);
  // Sizes the codes to the blocks of the vectors (new ones zeroed).
  void size_codes();
  // Computes the codes of block b from its vectors.
  void encode_block(size_t b);

  std::string model_;
  uint32_t dim_ = 0;
  std::optional<StableId> dim_source_;
  std::vector<StableId> ids_;
  // Filled whole by whoever sizes it; see BulkAllocator.
  BulkVector<float> lanes_;
  // The codes in the lanes' layout, and per lane (unused ones too) the scale
  // and the error bound; kept in step with the lanes by whoever writes them.
  BulkVector<int8_t> codes_;
  BulkVector<float> scales_;
  BulkVector<float> errors_;
};

// One node's embedding as filed under the index's model in its bucket.
struct NodeEmbedding {
  StableId node;
  Embedding embedding;
};

class VectorIndexBuilder {
 public:
  // `expected_entries` sizes the index once its dim is known, so that it is
  // not regrown entry by entry; it is only a hint.
  explicit VectorIndexBuilder(std::string model, size_t expected_entries = 0)
      : index_(std::move(model)), expected_entries_(expected_entries) {}

  // Takes the embedding filed under the model for `node`; nodes must come in
  // ascending id order (the node tree's order). Fails with "embedding size
  // mismatch" when the vector does not hold dim elements. The first embedding
  // fixes the index dim; it and later ones are inserted only when they name
  // the index model and have that dim. Returns whether it was inserted.
  Result<bool> add(const StableId& node, const Embedding& embedding);

  VectorIndex finish() &&;

  // The index whose append_bytes form is `bytes` and whose vector_bytes()
  // are `vector_size` bytes, written by `fill` straight into their place;
  // nullopt when `bytes` is not exactly such a form (wrong sizes, ids not
  // ascending) or `fill` fails. `fill_codes`, when set, writes the
  // code_bytes(), code_scale_bytes() and code_error_bytes() of that same
  // index into theirs; when it is not set or fails, the codes are computed.
  using FillCodes = std::function<bool(std::span<uint8_t> codes, std::span<uint8_t> scales,
                                       std::span<uint8_t> errors)>;
  static std::optional<VectorIndex> from_bytes(ByteView bytes, uint64_t vector_size,
                                               const std::function<bool(std::span<uint8_t>)>& fill,
                                               const FillCodes& fill_codes = {});

  // The index a fresh build over the next commit would give, made from
  // `base` (built for the previous commit): the nodes in `removed` (removed,
  // or superseded by a new version) leave, and each entry of `added` (a new
  // node version with an embedding filed under the model) comes in; a node id
  // in both is replaced. Returns nullopt when the next commit's first
  // embedding of the model cannot be known from these inputs, or has another
  // dim than `base`: a fresh build is needed then. Errors as a fresh build's.
  // Carrying a moved-in index forward reuses its storage and touches only
  // the entries that change or move (those after a change that alters the
  // count); from a shared index it copies everything once.
  static Result<std::optional<VectorIndex>> carry_forward(VectorIndex&& base,
                                                          std::span<const StableId> removed,
                                                          std::span<const NodeEmbedding> added);
  static Result<std::optional<VectorIndex>> carry_forward(const VectorIndex& base,
                                                          std::span<const StableId> removed,
                                                          std::span<const NodeEmbedding> added);

 private:
  VectorIndex index_;
  size_t expected_entries_;
  std::vector<float> scratch_;
};

}  // namespace tavo
