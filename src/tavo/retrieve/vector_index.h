// The in-memory vector index of one embedding model: node ids in ascending
// order and their vectors, converted to f32 and normalised, in one flat array
// (or, over a store that holds the buckets in memory, read from there).
// Built by feeding it each node's embedding in node-id order, or carried
// forward from the index of an earlier commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "tavo/base/bulk_allocator.h"
#include "tavo/base/bytes.h"
#include "tavo/base/cid.h"
#include "tavo/base/error.h"
#include "tavo/base/ids.h"
#include "tavo/model/embedding.h"
#include "tavo/retrieve/kept_blocks.h"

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
//
// An index read back from beside a repository keeps its vectors and codes
// where they lie (KeptBlocks), and checks each block as it is first handed
// out. When a check fails the index is damaged(): what was computed from it
// must be dropped, and the index built afresh.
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
  const float* block(size_t b) const {
    TAVO_ASSERT(!sourced_, "vector index: a sourced index's blocks need room to be written");
    if (kept_vectors_ == nullptr) return lanes_.data() + b * block_floats();
    kept_vectors_->check(b);
    return reinterpret_cast<const float*>(kept_vectors_->block(b));
  }
  // dim() * kLanes codes, and kLanes scales and error bounds, of block b.
  // Block b + 1's codes start code_stride() bytes after block b's, and its
  // scales and bounds scale_stride() floats after block b's.
  const int8_t* code_block(size_t b) const {
    if (kept_codes_ == nullptr) return codes_.data() + b * block_floats();
    kept_codes_->check(b);
    return reinterpret_cast<const int8_t*>(kept_codes_->block(b));
  }
  // A kept block of codes holds its scales and bounds after the codes.
  const float* code_scales(size_t b) const {
    if (kept_codes_ == nullptr) return scales_.data() + b * kLanes;
    return reinterpret_cast<const float*>(code_block(b) + block_floats());
  }
  const float* code_errors(size_t b) const {
    if (kept_codes_ == nullptr) return errors_.data() + b * kLanes;
    return code_scales(b) + kLanes;
  }
  float code_error(size_t i) const { return code_errors(i / kLanes)[i % kLanes]; }
  size_t code_stride() const {
    return kept_codes_ == nullptr ? block_floats() : code_block_bytes();
  }
  size_t scale_stride() const {
    return kept_codes_ == nullptr ? kLanes : code_block_bytes() / sizeof(float);
  }
  // How many blocks from `first` on (at least one) lie one after another in
  // memory, for the vectors and for the codes; each block of the run is
  // checked here.
  size_t vector_run(size_t first) const;
  size_t code_run(size_t first) const;
  // Whether a block failed its check (see above).
  bool damaged() const {
    auto broken = [](const std::shared_ptr<const KeptBlocks>& b) {
      return b != nullptr && b->damaged();
    };
    return broken(kept_vectors_) || broken(kept_codes_) || broken(kept_versions_);
  }
  // Whether the index was read back from beside a repository, its vectors
  // and codes left where they lie.
  bool read_back() const { return kept_vectors_ != nullptr; }
  // For an index read back: whether it is still exactly what was read, no
  // entry added after those (see VectorIndexBuilder::carry_forward).
  bool kept_as_read() const {
    auto as_read = [](const std::shared_ptr<const KeptBlocks>& b) {
      return b == nullptr || b->first_owned() == b->size();
    };
    return as_read(kept_vectors_) && as_read(kept_codes_) && as_read(kept_versions_);
  }
  // The blocks of an index read back: its vectors, its codes (each block's
  // codes, scales and bounds) and its versions (null when it has none).
  const KeptBlocks* kept_vectors() const { return kept_vectors_.get(); }
  const KeptBlocks* kept_codes() const { return kept_codes_.get(); }
  const KeptBlocks* kept_versions() const { return kept_versions_.get(); }
  // Whether the vectors are read, as they are needed, from the embedding
  // buckets a store holds in memory, and normalised then as a build
  // normalises them, instead of being kept here a second time.
  bool sourced() const { return sourced_; }
  // Block b as block(b) gives it; a sourced index writes it into `scratch`,
  // where it stays until `scratch` is used again.
  const float* block(size_t b, std::vector<float>& scratch) const;
  // Asks for the memory block b is read from, ahead of its use.
  void prefetch_block(size_t b) const;

  // The node version (block) each entry's vector was filed under, so that a
  // reader of the entries' nodes need not look them up: the index knows them
  // all or none (version() is then nullopt).
  static constexpr size_t kVersionBytes = Cid::kMintedSize;
  bool has_versions() const {
    return kept_versions_ != nullptr ||
           (!versions_lost_ && versions_.size() == ids_.size() * kVersionBytes);
  }
  std::optional<Cid> version(size_t i) const;
  // Heap bytes held by the ids, the vectors, their codes and the versions
  // (not those left where they lie).
  size_t memory_bytes() const;
  // The index in a flat little-endian form, for keeping it beside a
  // repository: everything but the ids, the vectors and the codes, and those
  // as they lie in memory, the vectors and codes a block after another (not
  // for a read_back() index). VectorIndexBuilder::from_kept reads them back.
  void append_bytes(Bytes& out) const;
  ByteView id_bytes() const {
    static_assert(sizeof(StableId) == 16 && std::is_trivially_copyable_v<StableId>);
    return ByteView(reinterpret_cast<const uint8_t*>(ids_.data()), ids_.size() * sizeof(StableId));
  }
  ByteView vector_bytes() const {
    TAVO_ASSERT(!read_back() && !sourced_,
                "vector index: the bytes of an index read back are not in memory");
    return ByteView(reinterpret_cast<const uint8_t*>(lanes_.data()), lanes_.size() * sizeof(float));
  }
  size_t vector_block_bytes() const { return block_floats() * sizeof(float); }
  // Each block's codes, then its scales and its error bounds, a block
  // after another (not for a read_back() index).
  void append_code_blocks(Bytes& out) const;
  // The versions in their binary form, kLanes to a block, with zeros for
  // the unused lanes of the last block (for an index that has them and is
  // not read_back()).
  void append_version_blocks(Bytes& out) const;
  size_t version_block_bytes() const { return kLanes * kVersionBytes; }
  size_t code_block_bytes() const { return block_floats() + 2 * kLanes * sizeof(float); }

 private:
  friend class VectorIndexBuilder;
  size_t block_floats() const { return size_t{dim_} * kLanes; }
  // Where element 0 of entry i sits; element e is e * kLanes further. Only
  // an index that is not read_back() is written.
  float* slot(size_t i) { return lanes_.data() + slot_offset(i); }
  const float* slot(size_t i) const {
    return read_back() && dim_ != 0 ? block(i / kLanes) + i % kLanes
                                    : lanes_.data() + slot_offset(i);
  }
  // Zero-dimensional entries hold no floats, and their lanes may have no buffer.
  size_t slot_offset(size_t i) const {
    return dim_ == 0 ? 0 : (i / kLanes) * block_floats() + i % kLanes;
  }
  // Where a sourced entry's f32 elements lie (in `bytes`, which keeps them),
  // and the length normalize() divides them by (0: left as they are).
  struct Source {
    SharedBytes bytes;
    const uint8_t* at = nullptr;
    float length = 0.0f;
  };
  // Adds `id` filed under `version` (nullptr when not known), with room for
  // its codes; ids must ascend.
  void push_entry(const StableId& id, const uint8_t* version);
  // The same, and returns its slot (not for a sourced index).
  float* push_slot(const StableId& id, const uint8_t* version);
  // Appends a sourced entry.
  void append_sourced(const StableId& id, const uint8_t* version, Source source);
  // Writes entry i's normalised elements to out[0], out[stride], ...
  void load_vector(size_t i, float* out, size_t stride) const;
  // Keeps every vector here from now on.
  void to_lanes();
  // Entry i's version bytes, to be written (versions known, not kept).
  uint8_t* version_slot(size_t i) { return versions_.data() + i * kVersionBytes; }
  // The same to read (checked when kept); nullptr when versions are not known.
  const uint8_t* version_bytes(size_t i) const;
  // Forgets every version, as when one is not known.
  void drop_versions();
  // Appends a vector of dim() floats.
  void append(const StableId& id, const uint8_t* version, std::span<const float> vec);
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
  // Each entry's version, kVersionBytes each; emptied for good once one is
  // not known.
  BulkVector<uint8_t> versions_;
  bool versions_lost_ = false;
  // Set instead of lanes_, codes_ and versions_ for an index read back
  // (from_kept).
  std::shared_ptr<const KeptBlocks> kept_vectors_;
  std::shared_ptr<const KeptBlocks> kept_codes_;
  std::shared_ptr<const KeptBlocks> kept_versions_;
  // Set instead of lanes_ for a sourced index, one per entry.
  std::vector<Source> sources_;
  bool sourced_ = false;
};

// One node's embedding as filed under the index's model in its bucket, and
// the node version it is filed for when known.
struct NodeEmbedding {
  StableId node;
  Embedding embedding;
  std::optional<Cid> version = std::nullopt;
  // The bucket block it was read from, when its store holds its blocks.
  SharedBytes bucket = nullptr;
};

class VectorIndexBuilder {
 public:
  // `expected_entries` sizes the index once its dim is known, so that it is
  // not regrown entry by entry; it is only a hint.
  // When `expected_entries` vectors of the first embedding's dim take at
  // least `source_from_bytes`, the index reads its vectors from the bucket
  // blocks given to add() (held by a store that holds its blocks) where it
  // can; see VectorIndex::sourced().
  explicit VectorIndexBuilder(std::string model, size_t expected_entries = 0,
                              size_t source_from_bytes = SIZE_MAX)
      : index_(std::move(model)),
        expected_entries_(expected_entries),
        source_from_bytes_(source_from_bytes) {}

  // Where a build over a store that holds its blocks starts to read the
  // vectors from them: below, the memory saved is small, and a full scan
  // that normalises every block as it reads it takes twice as long.
  static constexpr size_t kSourceFromBytes = size_t{32} << 20;

  // Takes the embedding filed under the model for `node`; nodes must come in
  // ascending id order (the node tree's order). Fails with "embedding size
  // mismatch" when the vector does not hold dim elements. The first embedding
  // fixes the index dim; it and later ones are inserted only when they name
  // the index model and have that dim. Returns whether it was inserted.
  // `version` is the node version the embedding is filed for.
  // `bucket` is the block the embedding was decoded from, when at hand.
  Result<bool> add(const StableId& node, const Embedding& embedding,
                   const std::optional<Cid>& version = std::nullopt,
                   const SharedBytes& bucket = nullptr);

  VectorIndex finish() &&;

  // What an index keeps beside its append_bytes form: the blocks of its
  // vector_bytes() and of its append_code_blocks() form, and of its
  // append_version_blocks() form when it has versions.
  struct Kept {
    std::shared_ptr<const KeptBlocks> vectors;
    std::shared_ptr<const KeptBlocks> codes;
    std::shared_ptr<const KeptBlocks> versions;
  };
  // The index whose append_bytes form is `bytes`, whose id_bytes() are
  // `id_size` bytes written by `fill_ids` straight into their place, and
  // with `kept` as its vectors and codes; nullopt when `bytes` is not
  // exactly such a form, the ids are not as many as it says or do not
  // ascend, `fill_ids` fails, or `kept` does not fit.
  static std::optional<VectorIndex> from_kept(
      ByteView bytes, uint64_t id_size, const std::function<bool(std::span<uint8_t>)>& fill_ids,
      Kept kept);

  // The index a fresh build over the next commit would give, made from
  // `base` (built for the previous commit): the nodes in `removed` (removed,
  // or superseded by a new version) leave, and each entry of `added` (a new
  // node version with an embedding filed under the model) comes in; a node id
  // in both is replaced. Returns nullopt when the next commit's first
  // embedding of the model cannot be known from these inputs, or has another
  // dim than `base`: a fresh build is needed then. Errors as a fresh build's.
  // Carrying a moved-in index forward reuses its storage and touches only
  // the entries that change or move (those after a change that alters the
  // count); from a shared index it copies everything once. A moved-in index
  // read back, to which the commit only adds nodes of greater ids, keeps its
  // blocks where they lie but the last piece of each, and the new entries
  // follow in memory of their own.
  static Result<std::optional<VectorIndex>> carry_forward(VectorIndex&& base,
                                                          std::span<const StableId> removed,
                                                          std::span<const NodeEmbedding> added);
  static Result<std::optional<VectorIndex>> carry_forward(const VectorIndex& base,
                                                          std::span<const StableId> removed,
                                                          std::span<const NodeEmbedding> added);

 private:
  static std::optional<VectorIndex::Source> source_of(const Embedding& embedding,
                                                      const SharedBytes& bucket);
  // Appends `entering` (ids above every one of `x`, a read-back index with
  // versions) after x's kept blocks; false, with x unchanged, when it cannot.
  static bool append_to_kept(VectorIndex& x, std::span<const NodeEmbedding* const> entering);

  VectorIndex index_;
  size_t expected_entries_;
  size_t source_from_bytes_;
  std::vector<float> scratch_;
};

}  // namespace tavo
