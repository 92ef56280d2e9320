// Writes by id that first read what the head (or the same commit) holds: node
// additions, revisions that keep what the caller did not change, removals
// (optionally with the node's edges), and edges between existing nodes. A
// batch of them lands as one commit, or not at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tavo/base/chunked_list.h"
#include "tavo/base/mapped_slabs.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/session/write_path.h"

namespace tavo {

// What a revision changes; absent fields keep the stored value.
struct NodeEdit {
  // The new summary; an empty one clears it.
  std::optional<std::string> summary;
  // The new properties: the whole map, or with `props_merge` only these keys
  // (the others are kept).
  std::optional<ValueMap> props;
  bool props_merge = false;
  // Attached to the new version (replacing a kept one of the same model).
  std::optional<EmbeddingEntry> embedding;
  // Copies the stored version's embeddings and sparse embedding to the new
  // version.
  bool keep_embeddings = false;
};

struct NodeAddition {
  Node node;
  std::optional<EmbeddingEntry> embedding;
};
struct NodeRevision {
  StableId id;
  NodeEdit edit;
};
struct NodeRemoval {
  StableId id;
  bool with_edges = false;  // also removes every edge from or to the node
};
struct EdgeAddition {
  Edge edge;
};
struct EdgeRemoval {
  StableId id;
};
using StagedWrite =
    std::variant<NodeAddition, NodeRevision, NodeRemoval, EdgeAddition, EdgeRemoval>;

// Why a batch of writes was refused; nothing of it was committed.
struct WriteRefusal {
  enum class Reason : uint8_t {
    kNoNode,           // `id` names no node where the write needs one
    kEmbeddingLength,  // `model` has vectors of length `expected`, not `found`
  };
  Reason reason;
  StableId id;
  std::string model;
  uint32_t expected = 0;
  uint32_t found = 0;
};

// What a landed batch produced: the new head, and per write whether the node
// it names existed before it (for removals and revisions).
struct WritesLanded {
  ReadonlyRepo repo;
  std::vector<bool> existed;
};

class PendingWrites;
struct PendingBatch;

// Stages `writes` in order on one transaction from the head and commits them.
// A revision or an edge that names a node absent at that point, or an
// embedding whose length differs from the one stored for its model (or given
// earlier in the batch), refuses the whole batch.

SessionResult<std::expected<WritesLanded, WriteRefusal>> commit_writes(
    RepoCell& cell, CommitOptions options, std::vector<StagedWrite> writes);
// The same with the writes of `pending`, taken out once the write has the
// head (a cell that refuses the write leaves them pending).
SessionResult<std::expected<WritesLanded, WriteRefusal>> commit_writes(RepoCell& cell,
                                                                       CommitOptions options,
                                                                       PendingWrites& pending);

// Removes node `id` in a commit, made whether or not the head holds the node.
// True when it did.
SessionResult<bool> delete_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                bool with_edges = false);

// Commits a new version of node `id`: the stored type and content, `edit`
// applied to the stored summary and props. Fields the edit cannot express
// (sparse embedding, context sentence, unknown fields) are not carried over,
// nor are embeddings, unless the edit keeps embeddings. False, and nothing
// committed, when the head has no such node.
SessionResult<bool> update_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                NodeEdit edit);

// Pending writes handed over to a commit, with the slabs their vectors lie in
// and the nodes that more than one of them names.
struct PendingBatch {
  ChunkedList<StagedWrite> writes;
  MappedSlabs slabs;
  // By write: the packed elements of an addition's embedding (whose vector
  // is then left empty) when they lie in `slabs`; no data otherwise. Shorter
  // than `writes` when the last ones have none.
  std::vector<SlabRun> slab_vectors;
  std::unordered_set<StableId, Id16Hash> repeated;
};

// Writes waiting in a transaction for its commit, with what the checks made
// before staging need to know of them.
class PendingWrites {
 public:
  void add(StagedWrite write);
  // Attaches `entry` to the last pending addition, replacing its embedding;
  // false when there is none.
  bool attach_embedding(EmbeddingEntry entry);
  // The same with an f32 embedding of `values`, kept in slabs that the
  // commit gives back to the system as it stores them: a large load's
  // vectors would otherwise be freed one by one between data that stays.
  bool attach_embedding_f32(std::string model, std::span<const float> values);
  bool has_addition() const { return last_addition_.has_value(); }
  // The length of the pending embeddings of `model`, when there are any.
  std::optional<uint32_t> dim_of(std::string_view model) const;
  // Whether the pending writes leave node `id` present (true) or absent
  // (false); nullopt when they do not touch it.
  std::optional<bool> presence(const StableId& id) const;

  size_t size() const { return writes_.size(); }
  bool empty() const { return writes_.empty(); }
  // Hands the writes over and starts empty.
  PendingBatch take();

 private:
  void count(const std::optional<EmbeddingEntry>& entry, int delta);
  void touch(const StableId& id, std::optional<bool> present);

  ChunkedList<StagedWrite> writes_;
  MappedSlabs slabs_;
  std::vector<SlabRun> slab_vectors_;  // as PendingBatch's
  std::unordered_set<StableId, Id16Hash> repeated_;
  std::optional<size_t> last_addition_;
  // By model: the length and how many pending embeddings have it.
  std::map<std::string, std::pair<uint32_t, size_t>, std::less<>> dims_;
  // Every node a pending write names: whether the writes leave it present
  // (absent: only revised).
  std::unordered_map<StableId, std::optional<bool>, Id16Hash> presence_;
};

// Why an embedding is refused before it is staged.
struct EmbeddingProblem {
  enum class Kind : uint8_t { kNotFinite, kLength };
  Kind kind;
  size_t index = 0;  // kNotFinite: the first element that is NaN or infinite
  uint32_t expected = 0;
  uint32_t found = 0;
};

// Checks vectors of `model` about to be staged (`length` elements each,
// `values` all of them): every element finite, and the length the one stored
// for the model at the head or pending in `pending`.
SessionResult<std::optional<EmbeddingProblem>> check_embedding(RepoCell& cell,
                                                               const PendingWrites& pending,
                                                               const std::string& model,
                                                               size_t length,
                                                               std::span<const float> values);

// The first property key whose value is a NaN or infinite float.
std::optional<std::string> non_finite_prop(const ValueMap& props);

// Whether node `id` is present once `pending` lands on the head.
SessionResult<bool> node_present(RepoCell& cell, const PendingWrites& pending, const StableId& id);

}  // namespace tavo
