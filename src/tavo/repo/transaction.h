// The staging area of one commit and the commit pipeline that turns it into
// new trees, an index set, and a commit, view and operation made visible by
// one op-heads update.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavo/index/index_build.h"
#include "tavo/model/edge.h"
#include "tavo/model/embedding.h"
#include "tavo/model/node.h"
#include "tavo/model/tombstone.h"
#include "tavo/model/view.h"
#include "tavo/prolly/chunk_cache.h"
#include "tavo/repo/commit_changes.h"
#include "tavo/repo/index_companion.h"
#include "tavo/repo/readonly_repo.h"

namespace tavo {

struct CommitOptions {
  std::string author;
  // Also forms the operation description, "commit: " + message.
  std::string message;
  // Time of the commit, the operation and every staged tombstone; absent:
  // the current time.
  std::optional<uint64_t> time;
  // Absent: a freshly minted one.
  std::optional<ChangeId> change_id;
  // Copied into the commit's and the operation's fields of the same names.
  std::optional<std::string> agent_id;
  std::optional<std::string> task_id;
  // Refuse to land ("stale: observed state is no longer current") unless the
  // base operation is still the only head.
  bool linearize = false;
};

// A landed commit: the repository at the new operation and what changed.
struct Committed {
  ReadonlyRepo repo;
  CommitChanges changes;
};

// Stages changes on top of a base repository; `commit` writes them. Blocks
// of staged nodes and edges are stored as they are staged; nothing is
// visible to readers before the commit's op-heads update. Used by one thread
// at a time.
class Transaction {
 public:
  // `cache` (optional, shared across commits of one repository) holds decoded
  // tree chunks; it must serve only the base's block store. Without one the
  // commit uses its own. `companion` (optional) must outlive the commit.
  explicit Transaction(ReadonlyRepo base, std::shared_ptr<ChunkCache> cache = nullptr,
                       IndexCompanion* companion = nullptr);

  // Stores the node's block and stages it under its id, replacing an earlier
  // version staged in this transaction and cancelling a staged removal.
  // Returns the node's CID. On an encoding or store error nothing is staged.
  Result<Cid> add_node(const Node& node);
  // The same; the commit also uses the node itself rather than reading back
  // its block.
  Result<Cid> add_node(Node&& node);
  // The same with the keys of the node's values, which the caller vouches
  // for (a revision that keeps the props of the version it replaces).
  Result<Cid> add_node(KnownNode&& node);
  // Hands the commit the decoded base version `cid` that a staged change
  // replaces or removes, so that it is not read back and keyed again.
  void know_base_node(const Cid& cid, KnownNode node);
  // Stages the removal of the node and drops a version of it staged here,
  // with that version's staged embeddings. Edges touching it stay.
  void remove_node(const StableId& id);
  // Attaches an embedding to the node version `node_cid`, replacing a staged
  // entry of the same model. A vector whose length does not match its dim and
  // dtype is "embedding size mismatch" and is not staged.
  Result<void> add_embedding(const Cid& node_cid, EmbeddingEntry entry);
  // Room for `nodes` more nodes given by value and `stored` more buckets
  // stored by store_embedding, when the caller knows them up front.
  void reserve(size_t nodes, size_t stored);
  // Stores `bucket` (of one entry) for node version `node_cid` now rather
  // than at the commit, so that its vector need not be kept until then. The
  // caller vouches that nothing else in this transaction embeds the version;
  // removing it drops the bucket from the commit (its block stays,
  // unreferenced). Errors as add_embedding's, and the store's.
  Result<void> store_embedding(const Cid& node_cid, const EmbeddingBucket& bucket);

  // The edge counterparts of add_node and remove_node.
  Result<Cid> add_edge(const Edge& edge);
  void remove_edge(const StableId& id);

  // Sets or deletes a ref in the new view; the last update of a name wins.
  void set_ref(std::string name, RefTarget target);
  void delete_ref(std::string name);

  // Records a tombstone for the node in the new view, replacing any it has;
  // its tombstoned_at is the commit time.
  void add_tombstone(const StableId& node_id, std::string reason);

  // Writes the staged changes and moves the op-heads store from the base
  // operation to the new one. Returns the repository at the new operation
  // with the changes it holds against the base. Consumes the transaction
  // either way; on failure the op-heads store is unchanged (blocks already
  // written stay, unreferenced).
  Result<Committed> commit(CommitOptions options) &&;

  const ReadonlyRepo& base() const { return base_; }
  const std::map<StableId, Cid>& added_nodes() const { return added_nodes_; }
  const std::unordered_set<StableId, Id16Hash>& removed_nodes() const { return removed_nodes_; }
  const std::map<StableId, Cid>& added_edges() const { return added_edges_; }
  const std::unordered_set<StableId, Id16Hash>& removed_edges() const { return removed_edges_; }
  const std::map<std::string, std::optional<RefTarget>>& ref_updates() const {
    return ref_updates_;
  }
  const std::map<StableId, Tombstone>& tombstones() const { return tombstones_; }
  const std::map<Cid, EmbeddingBucket>& staged_embeddings() const { return embeddings_; }

 private:
  ReadonlyRepo base_;
  std::shared_ptr<ChunkCache> cache_;
  IndexCompanion* companion_;
  std::map<StableId, Cid> added_nodes_;
  // By CID: those of added_nodes_ given by value, and base versions handed in.
  KnownNodes staged_nodes_;
  std::unordered_set<StableId, Id16Hash> removed_nodes_;
  std::map<StableId, Cid> added_edges_;
  std::unordered_set<StableId, Id16Hash> removed_edges_;
  std::map<std::string, std::optional<RefTarget>> ref_updates_;
  std::map<StableId, Tombstone> tombstones_;
  std::map<Cid, EmbeddingBucket> embeddings_;
  // Buckets stored by store_embedding, in the order stored; `model` indexes
  // stored_models_ (a load embeds with one model or a few).
  struct StoredBucket {
    Cid node;
    Cid bucket;
    uint32_t model = 0;
  };
  std::vector<StoredBucket> stored_embeddings_;
  std::vector<EmbeddedModel> stored_models_;
};

}  // namespace tavo
