#include "tavo/retrieve/vector_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tavo/retrieve/vector_math.h"

namespace tavo {

std::vector<float> VectorIndex::vector(size_t i) const {
  std::vector<float> out(dim_);
  const float* b = block(i / kLanes) + i % kLanes;
  for (size_t e = 0; e < dim_; ++e) out[e] = b[e * kLanes];
  return out;
}

size_t VectorIndex::memory_bytes() const {
  return ids_.capacity() * sizeof(StableId) + lanes_.capacity() * sizeof(float);
}

float* VectorIndex::push_slot(const StableId& id) {
  TAVO_ASSERT(ids_.empty() || ids_.back() < id, "vector index: ids ascend");
  size_t lane = ids_.size() % kLanes;
  if (lane == 0) lanes_.resize(lanes_.size() + block_floats(), 0.0f);
  float* slot = lanes_.data() + (ids_.size() / kLanes) * block_floats() + lane;
  ids_.push_back(id);
  return slot;
}

void VectorIndex::append(const StableId& id, std::span<const float> vec) {
  TAVO_ASSERT(vec.size() == dim_, "vector index: appended vector has the index dim");
  float* to = push_slot(id);
  for (size_t e = 0; e < vec.size(); ++e) to[e * kLanes] = vec[e];
}

void VectorIndex::append_from(const VectorIndex& other, size_t i) {
  TAVO_ASSERT(other.dim_ == dim_, "vector index: copied vector has the index dim");
  float* to = push_slot(other.ids_[i]);
  const float* from = other.block(i / kLanes) + i % kLanes;
  for (size_t e = 0; e < dim_; ++e) to[e * kLanes] = from[e * kLanes];
}

void VectorIndex::truncate(size_t n) {
  TAVO_ASSERT(n <= ids_.size(), "vector index: truncate shortens");
  ids_.resize(n);
  lanes_.resize(block_count() * block_floats());
}

void VectorIndex::reserve_extra(size_t extra) {
  size_t entries = ids_.size() + extra;
  size_t blocks = (entries + kLanes - 1) / kLanes;
  if (ids_.capacity() < entries) ids_.reserve(entries + entries / 32);
  if (lanes_.capacity() < blocks * block_floats()) {
    lanes_.reserve((blocks + blocks / 32) * block_floats());
  }
}

Result<bool> VectorIndexBuilder::add(const StableId& node, const Embedding& embedding) {
  TRY(check_embedding_size(embedding));
  if (!index_.dim_source_) {
    index_.dim_source_ = node;
    index_.dim_ = embedding.dim;
  }
  if (embedding.model != index_.model_ || embedding.dim != index_.dim_) return false;
  scratch_.resize(embedding.dim);
  embedding_to_f32(embedding, scratch_);
  normalize(scratch_);
  index_.append(node, scratch_);
  return true;
}

VectorIndex VectorIndexBuilder::finish() && {
  // Growth may leave up to half the array unused; a small slack is not worth
  // a copy of every vector.
  auto trim = [](auto& v) {
    if (v.capacity() - v.size() > v.size() / 16) v.shrink_to_fit();
  };
  trim(index_.lanes_);
  trim(index_.ids_);
  return std::move(index_);
}

Result<std::optional<VectorIndex>> VectorIndexBuilder::carry_forward(
    const VectorIndex& base, std::span<const StableId> removed,
    std::span<const NodeEmbedding> added) {
  VectorIndex copy(base.model_);
  copy.dim_ = base.dim_;
  copy.dim_source_ = base.dim_source_;
  copy.reserve_extra(base.size() + added.size());
  copy.ids_ = base.ids_;
  copy.lanes_ = base.lanes_;
  return carry_forward(std::move(copy), removed, added);
}

Result<std::optional<VectorIndex>> VectorIndexBuilder::carry_forward(
    VectorIndex&& base, std::span<const StableId> removed, std::span<const NodeEmbedding> added) {
  std::vector<const NodeEmbedding*> adds;
  adds.reserve(added.size());
  for (const NodeEmbedding& a : added) adds.push_back(&a);
  std::sort(adds.begin(), adds.end(),
            [](const NodeEmbedding* a, const NodeEmbedding* b) { return a->node < b->node; });
  for (size_t k = 1; k < adds.size(); ++k) {
    TAVO_ASSERT(adds[k - 1]->node != adds[k]->node, "carry_forward: one added entry per node");
  }
  // A fresh build stops at the first bad embedding in id order; every kept
  // node of `base` passed already, so that is the first bad added one.
  for (const NodeEmbedding* a : adds) TRY(check_embedding_size(a->embedding));

  std::unordered_set<StableId, Id16Hash> dropped(removed.begin(), removed.end());
  for (const NodeEmbedding* a : adds) dropped.insert(a->node);

  if (const std::optional<StableId>& source = base.dim_source_) {
    // Every embedded node of `base` other than the source has a larger id, so
    // the next first embedding is an added one at or before the source, or
    // the source itself if it stays.
    if (!adds.empty() && adds.front()->node <= *source) {
      if (adds.front()->embedding.dim != base.dim_) return std::nullopt;
      base.dim_source_ = adds.front()->node;
    } else if (dropped.contains(*source)) {
      return std::nullopt;
    }
  }

  // Leading entries that stay and that no added node precedes keep their
  // place; the rest is set aside and merged back in id order, the order in
  // which a fresh build meets the nodes.
  size_t prefix = 0;
  while (prefix < base.size() && !dropped.contains(base.ids_[prefix]) &&
         (adds.empty() || base.ids_[prefix] < adds.front()->node)) {
    ++prefix;
  }
  VectorIndex tail(base.model_);
  tail.dim_ = base.dim_;
  for (size_t i = prefix; i < base.size(); ++i) {
    if (!dropped.contains(base.ids_[i])) tail.append_from(base, i);
  }
  base.truncate(prefix);
  base.reserve_extra(tail.size() + adds.size());

  VectorIndexBuilder out("");
  out.index_ = std::move(base);
  size_t i = 0;
  auto next = adds.begin();
  while (i < tail.size() || next != adds.end()) {
    if (next == adds.end() || (i < tail.size() && tail.ids_[i] < (*next)->node)) {
      out.index_.append_from(tail, i++);
    } else {
      TRY(out.add((*next)->node, (*next)->embedding));
      ++next;
    }
  }
  return std::move(out).finish();
}

}  // namespace tavo
