/*
 * Turns a list of node and edge writes into one commit through land_batch, which both
 * commit_writes overloads share and which delete_node and update_node reach with a one-element
 * list. Inside the write callback a Stager applies the writes to the transaction in order,
 * resolving nodes against what was staged earlier and then against the head; a refusal ends the
 * callback with false. Embedding lengths are compared last. PendingWrites gathers writes
 * beforehand and keeps notes on lengths and presence, which check_embedding and node_present
 * consult before they turn to the head.
 */
#include "tavo/session/node_writes.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include "tavo/prolly/cursor.h"
#include "tavo/prolly/lookup.h"
#include "tavo/query/edge_reads.h"

namespace tavo {
namespace {

// The vector length of the first stored embedding of `model` at the head, in
// the embedding tree's order (every version ever embedded is there).
Result<std::optional<uint32_t>> stored_dim(const ReadonlyRepo& repo, std::string_view model,
                                           ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr || !head->embeddings) return std::nullopt;
  const Blockstore& store = *repo.blockstore();
  Cursor cursor = TAVO_TRY(Cursor::open(repo.blockstore(), *head->embeddings, cache));
  // Stops at the first bucket that holds the model, so a model in use is usually found early,
  // while one never stored costs a walk over the whole tree. That cost is why model_dim remembers
  // the answer, including a negative one.
  while (std::optional<TreeEntry> entry = TAVO_TRY(cursor.next())) {
    SharedBytes bytes = TAVO_TRY(store.get_required(entry->second));
    EmbeddingBucket bucket = TAVO_TRY(decode_embedding_bucket(*bytes));
    if (const EmbeddingEntry* found = bucket.find(model)) return found->embedding.dim;
  }
  return std::nullopt;
}

// The cell's record of `model`'s length at `repo` (its head), looked up once
// and then followed across commits.
Result<std::optional<uint32_t>> model_dim(RepoCell& cell, const ReadonlyRepo& repo,
                                          const std::string& model) {
  {
    RepoCell::Guard guard(cell);
    // The outer optional tells whether an answer is on record, the inner one what it is: a
    // recorded nullopt means the model has no stored vectors, and it too saves the walk.
    if (std::optional<std::optional<uint32_t>> known = guard.model_dim(model)) return *known;
  }
  // Runs between the two guards, so the cell is not held while blocks are read. Two callers may
  // both do the walk; the answer is recorded together with the commit it was read from.
  std::optional<uint32_t> dim = TAVO_TRY(stored_dim(repo, model, cell.chunk_cache().get()));
  RepoCell::Guard guard(cell);
  guard.set_model_dim(repo.head_commit_cid(), model, dim);
  return dim;
}

// Stages writes on one transaction, each seeing the ones before it.
class Stager {
 public:
  // Keeps references and a raw cache pointer, so the cell, transaction and batch must outlive the
  // stager. land_batch creates it inside the write callback for that reason.
  Stager(RepoCell& cell, Transaction& txn, PendingBatch& batch)
      : cell_(cell),
        txn_(txn),
        batch_(batch),
        store_(*txn.base().blockstore()),
        cache_(cell.chunk_cache().get()) {}

  // Stages write `at` of the batch; `existed` tells whether the node it
  // names was present.
  Result<std::optional<WriteRefusal>> stage(size_t at, bool& existed) {
    existed = false;
    // slab_vectors may be shorter than writes, so a write past its end gets an empty run, the same
    // as one whose vector is held in its entry.
    slab_vector_ = at < batch_.slab_vectors.size() ? batch_.slab_vectors[at] : SlabRun{};
    // Moves the write out of the batch, so each index can be staged only once.
    StagedWrite write = std::move(batch_.writes[at]);
    return std::visit(
        [&](auto& w) -> Result<std::optional<WriteRefusal>> { return stage_one(w, existed); },
        write);
  }

  // Every embedding given in the batch against the others of its model and
  // the length stored for the model.
  Result<std::optional<WriteRefusal>> check_lengths() {
    // The first length given for a model is the one the others must match: 768 followed by 1024 is
    // refused with expected 768 and found 1024. Grouping by model also means one stored-length
    // query per model, however many vectors the batch has.
    std::map<std::string, uint32_t, std::less<>> first;
    for (const auto& [model, dim] : given_) {
      auto [it, inserted] = first.try_emplace(model, dim);
      if (!inserted && it->second != dim) return length_refusal(model, it->second, dim);
    }
    for (const auto& [model, dim] : first) {
      // No stored length means the model is new to the head, and the batch's own agreed length is
      // accepted.
      std::optional<uint32_t> stored = TAVO_TRY(model_dim(cell_, txn_.base(), model));
      if (stored && *stored != dim) return length_refusal(model, *stored, dim);
    }
    return std::nullopt;
  }

 private:
  static WriteRefusal no_node(const StableId& id) {
    return WriteRefusal{WriteRefusal::Reason::kNoNode, id, {}, 0, 0};
  }
  static WriteRefusal length_refusal(const std::string& model, uint32_t expected, uint32_t found) {
    return WriteRefusal{WriteRefusal::Reason::kEmbeddingLength, {}, model, expected, found};
  }

  // The version of node `id` with the writes staged so far.
  Result<std::optional<Cid>> current(const StableId& id) {
    // Staged additions are asked first, then staged removals, and the head last. Asking the head
    // earlier would bring back a node this batch removed, or return a version this batch has
    // already replaced.
    if (auto it = txn_.added_nodes().find(id); it != txn_.added_nodes().end()) return it->second;
    if (txn_.removed_nodes().contains(id)) return std::nullopt;
    const Commit* head = txn_.base().head_commit().get();
    if (head == nullptr) return std::nullopt;
    return lookup_to_rewrite(store_, head->nodes, ProllyKey(id), cache_);
  }

  // The embeddings of node version `cid`: stored at the head, then those
  // staged for it here.
  Result<std::vector<EmbeddingEntry>> embeddings_of(const Cid& cid) {
    EmbeddingBucket bucket;
    const Commit* head = txn_.base().head_commit().get();
    if (head != nullptr && head->embeddings) {
      std::optional<Cid> stored =
          TAVO_TRY(lookup_to_rewrite(store_, *head->embeddings, embedding_key(cid), cache_));
      if (stored) {
        SharedBytes bytes = TAVO_TRY(store_.get_required(*stored));
        bucket = TAVO_TRY(decode_embedding_bucket(*bytes));
      }
    }
    // Staged entries go in after the stored ones so that, for the same model, the one from this
    // batch wins.
    if (auto it = txn_.staged_embeddings().find(cid); it != txn_.staged_embeddings().end()) {
      for (const EmbeddingEntry& e : it->second.entries) bucket.upsert(e);
    }
    return std::move(bucket.entries);
  }

  Result<std::optional<WriteRefusal>> stage_one(NodeAddition& w, bool&) {
    // Read before the node is moved into the transaction on the next line, as it needs the id.
    const bool only_write = !batch_.repeated.contains(w.node.id);
    Cid cid = TAVO_TRY(txn_.add_node(std::move(w.node)));
    if (!w.embedding) return std::nullopt;
    given_.emplace_back(w.embedding->model, w.embedding->embedding.dim);
    if (slab_vector_.data == nullptr) {
      TAVO_TRY(txn_.add_embedding(cid, std::move(*w.embedding)));
      return std::nullopt;
    }
    // This span points into the slab. Both branches below therefore copy the elements out before
    // they call done() on the run; the other order would read memory already given back.
    std::span<const uint8_t> packed = slab_vector_.bytes();
    // A node no other write of the batch names gets its bucket stored now,
    // and the slab its vector lay in goes back once its other vectors have.
    if (only_write && !txn_.staged_embeddings().contains(cid)) {
      // Reusing one entry lets its vector keep its capacity, so a long run of equally sized
      // embeddings does not allocate a buffer for each.
      scratch_.entries.resize(1);
      EmbeddingEntry& entry = scratch_.entries.front();
      entry.model = std::move(w.embedding->model);
      entry.embedding.model = std::move(w.embedding->embedding.model);
      entry.embedding.dtype = w.embedding->embedding.dtype;
      entry.embedding.dim = w.embedding->embedding.dim;
      entry.embedding.vector.assign(packed.begin(), packed.end());
      batch_.slabs.done(slab_vector_);
      TAVO_TRY(txn_.store_embedding(cid, scratch_));
    } else {
      // Another write names this node or embeddings are already staged for its version, so the
      // embedding joins the staged ones, where embeddings_of finds it if a later revision has to
      // carry it over.
      w.embedding->embedding.vector.assign(packed.begin(), packed.end());
      batch_.slabs.done(slab_vector_);
      TAVO_TRY(txn_.add_embedding(cid, std::move(*w.embedding)));
    }
    return std::nullopt;
  }

  Result<std::optional<WriteRefusal>> stage_one(NodeRevision& w, bool& existed) {
    // A base version (not one staged here) is what the commit reads back to
    // patch the indexes; it gets it decoded and keyed from here.
    const bool from_base = !txn_.added_nodes().contains(w.id);
    std::optional<Cid> old = TAVO_TRY(current(w.id));
    if (!old) return no_node(w.id);
    existed = true;
    SharedBytes bytes = TAVO_TRY(store_.get_required(*old));
    Node stored = TAVO_TRY(decode_node(*bytes));
    NodeEdit& edit = w.edit;
    Node node;
    node.id = w.id;
    node.ntype = stored.ntype;
    // Only the content is moved out of the stored node; type, summary and props are copied because
    // the stored node is itself handed on to known_node_of further down.
    node.content = std::move(stored.content);
    // Three cases: no summary in the edit keeps the stored one, an empty one leaves the new node
    // without a summary, and other text replaces it.
    if (!edit.summary) {
      node.summary = stored.summary;
    } else if (!edit.summary->empty()) {
      node.summary = std::move(*edit.summary);
    }
    if (!edit.props) {
      node.props = stored.props;
    } else if (edit.props_merge) {
      // Merging overwrites or adds keys but cannot drop one: stored {a:1, b:2} with an edit of
      // {b:3, c:4} gives {a:1, b:3, c:4}. Dropping a key takes a whole-map edit.
      node.props = stored.props;
      for (auto& [key, value] : *edit.props) node.props.insert_or_assign(key, std::move(value));
    } else {
      node.props = std::move(*edit.props);
    }
    if (edit.keep_embeddings) node.sparse_embed = stored.sparse_embed;
    // A value that cannot be keyed is left for the commit to meet.
    std::optional<KnownNode> before;
    if (from_base) {
      if (Result<KnownNode> keyed = known_node_of(std::move(stored))) before = std::move(*keyed);
    }
    Cid cid;
    if (before && !edit.props) {
      // The same props: the same keys.
      cid = TAVO_TRY(txn_.add_node(KnownNode{std::move(node), before->value_keys}));
    } else {
      cid = TAVO_TRY(txn_.add_node(std::move(node)));
    }
    if (before) txn_.know_base_node(*old, std::move(*before));
    // An unchanged version keeps its bucket key: a new embedding must not
    // replace the bucket without the entries it holds.
    if (edit.keep_embeddings || cid == *old) {
      for (EmbeddingEntry& e : TAVO_TRY(embeddings_of(*old))) {
        // The kept entry would only be replaced by the edit's embedding of the same model, so it
        // is left out. Kept entries are not added to given_ either; only embeddings the caller
        // supplied have their length checked.
        if (edit.embedding && e.model == edit.embedding->model) continue;
        TAVO_TRY(txn_.add_embedding(cid, std::move(e)));
      }
    }
    if (edit.embedding) {
      given_.emplace_back(edit.embedding->model, edit.embedding->embedding.dim);
      TAVO_TRY(txn_.add_embedding(cid, std::move(*edit.embedding)));
    }
    return std::nullopt;
  }

  Result<std::optional<WriteRefusal>> stage_one(NodeRemoval& w, bool& existed) {
    // Looked up before remove_node, since current() answers nullopt for a removed id. An absent
    // node is no refusal here: existed stays false and the removal is staged anyway.
    existed = TAVO_TRY(current(w.id)).has_value();
    txn_.remove_node(w.id);
    if (!w.with_edges) return std::nullopt;
    // Both reads see the base only, without a cap on the number of edges. A self-loop turns up in
    // both lists and is then removed twice by the same id.
    std::vector<Edge> edges = TAVO_TRY(outgoing_edges(txn_.base(), w.id, std::nullopt, cache_));
    std::vector<Edge> in = TAVO_TRY(incoming_edges(txn_.base(), w.id, std::nullopt,
                                                   std::numeric_limits<size_t>::max(), cache_));
    for (const Edge& e : edges) txn_.remove_edge(e.id);
    for (const Edge& e : in) txn_.remove_edge(e.id);
    // Edges added earlier in this batch are not in the base reads above, so they are matched by
    // their recorded ends, taken off the transaction and forgotten.
    std::erase_if(staged_edges_, [&](const auto& entry) {
      const auto& [src, dst] = entry.second;
      if (src != w.id && dst != w.id) return false;
      txn_.remove_edge(entry.first);
      return true;
    });
    return std::nullopt;
  }

  Result<std::optional<WriteRefusal>> stage_one(EdgeAddition& w, bool&) {
    // Checks src before dst, so when both are absent the refusal names src. An end added earlier
    // in the batch counts as present, one added later does not: nodes must come before their
    // edges.
    for (const StableId& end : {w.edge.src, w.edge.dst}) {
      if (!TAVO_TRY(current(end))) return no_node(end);
    }
    TAVO_TRY(txn_.add_edge(w.edge));
    // Adding the same edge id again replaces the recorded ends, so a later node removal matches
    // against the latest ones.
    staged_edges_.insert_or_assign(w.edge.id, std::pair(w.edge.src, w.edge.dst));
    return std::nullopt;
  }

  Result<std::optional<WriteRefusal>> stage_one(EdgeRemoval& w, bool&) {
    txn_.remove_edge(w.id);
    staged_edges_.erase(w.id);
    return std::nullopt;
  }

  RepoCell& cell_;
  Transaction& txn_;
  PendingBatch& batch_;
  SlabRun slab_vector_;  // of the write being staged
  // The bucket each vector kept in slabs is encoded from, reused.
  EmbeddingBucket scratch_;
  const Blockstore& store_;
  ChunkCache* cache_;
  std::vector<std::pair<std::string, uint32_t>> given_;  // embeddings the caller gave
  // Edges added in this batch: id -> (src, dst).
  std::unordered_map<StableId, std::pair<StableId, StableId>, Id16Hash> staged_edges_;
};

// Commits the writes `take` hands over once the write has the head.
template <class Take>
SessionResult<std::expected<WritesLanded, WriteRefusal>> land_batch(RepoCell& cell,
                                                                    CommitOptions options,
                                                                    Take take) {
  std::optional<WriteRefusal> refused;
  std::vector<bool> existed;
  std::optional<ReadonlyRepo> landed =
      TAVO_TRY(write(cell, std::move(options), [&](Transaction& txn) -> Result<bool> {
        // Called only here, inside the callback, so that writes stay with their owner when write()
        // fails before reaching this point.
        PendingBatch batch = take();
        size_t additions = 0, in_slabs = 0;
        for (size_t at = 0; at < batch.writes.size(); ++at) {
          additions += std::holds_alternative<NodeAddition>(batch.writes[at]) ? 1 : 0;
        }
        for (const SlabRun& run : batch.slab_vectors) in_slabs += run.data != nullptr ? 1 : 0;
        txn.reserve(additions, in_slabs);
        Stager stager(cell, txn, batch);
        existed.reserve(batch.writes.size());
        for (size_t at = 0; at < batch.writes.size(); ++at) {
          bool e = false;
          refused = TAVO_TRY(stager.stage(at, e));
          // The write at this index has been staged and is not read again, so the list may let go
          // of it while the rest is still being worked through.
          batch.writes.release_before(at + 1);
          if (refused) return false;
          existed.push_back(e);
        }
        // Comes after all staging, so a missing node is reported ahead of a length mismatch when a
        // batch has both.
        refused = TAVO_TRY(stager.check_lengths());
        return !refused;
      }));
  // A refusal travels in the inner expected, while storage and session failures have already left
  // through TAVO_TRY as the outer error.
  if (refused) {
    return std::expected<WritesLanded, WriteRefusal>(std::unexpect, std::move(*refused));
  }
  TAVO_ASSERT(landed.has_value(), "commit_writes: a batch not refused lands");
  return WritesLanded{std::move(*landed), std::move(existed)};
}

}  // namespace

SessionResult<std::expected<WritesLanded, WriteRefusal>> commit_writes(
    RepoCell& cell, CommitOptions options, std::vector<StagedWrite> writes) {
  return land_batch(cell, std::move(options), [&] {
    // No slabs and no repeated ids: the vectors lie in the entries themselves, and stage_one
    // consults the repeated set only for vectors kept in slabs.
    return PendingBatch{ChunkedList<StagedWrite>(std::move(writes)), MappedSlabs(), {}, {}};
  });
}

SessionResult<std::expected<WritesLanded, WriteRefusal>> commit_writes(RepoCell& cell,
                                                                       CommitOptions options,
                                                                       PendingWrites& pending) {
  return land_batch(cell, std::move(options), [&] { return pending.take(); });
}

SessionResult<bool> delete_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                bool with_edges) {
  std::vector<StagedWrite> writes;
  writes.push_back(NodeRemoval{id, with_edges});
  auto landed = TAVO_TRY(commit_writes(cell, std::move(options), std::move(writes)));
  // Holds because staging a NodeRemoval returns no refusal and gives no embedding whose length
  // could be compared.
  TAVO_ASSERT(landed.has_value(), "delete_node: a removal is never refused");
  return landed->existed.front();
}

SessionResult<bool> update_node(RepoCell& cell, CommitOptions options, const StableId& id,
                                NodeEdit edit) {
  std::vector<StagedWrite> writes;
  writes.push_back(NodeRevision{id, std::move(edit)});
  auto landed = TAVO_TRY(commit_writes(cell, std::move(options), std::move(writes)));
  // The refusal itself is dropped; a caller that needs its reason goes through commit_writes.
  return landed.has_value();
}

// Only the sign of delta matters: each call moves the count by one. A negative delta requires an
// entry counted earlier, or the unsigned count would not come down to zero. Two pending vectors of
// length 768 are held as (768, 2); once both are replaced by another model's, the record is erased
// and dim_of answers nullopt.
void PendingWrites::count(const std::optional<EmbeddingEntry>& entry, int delta) {
  if (!entry) return;
  auto [it, inserted] = dims_.try_emplace(entry->model, entry->embedding.dim, 0);
  if (delta > 0) {
    ++it->second.second;
  } else if (--it->second.second == 0) {
    dims_.erase(it);
  }
}

// The first write naming a node records its presence; each later one marks the node as repeated. A
// revision passes nullopt, which never overwrites a known answer: add then revise stays true,
// revise then remove becomes false, and revise alone stays nullopt.
void PendingWrites::touch(const StableId& id, std::optional<bool> present) {
  auto [it, inserted] = presence_.try_emplace(id, present);
  if (inserted) return;
  repeated_.insert(id);
  if (present) it->second = present;
}

void PendingWrites::add(StagedWrite write) {
  if (auto* a = std::get_if<NodeAddition>(&write)) {
    count(a->embedding, 1);
    touch(a->node.id, true);
    // Taken before the push below, so the size is the index this addition is about to get. Later
    // writes of other kinds leave it alone, and an embedding attached after them still goes to
    // this addition.
    last_addition_ = writes_.size();
  } else if (auto* r = std::get_if<NodeRevision>(&write)) {
    count(r->edit.embedding, 1);
    touch(r->id, std::nullopt);
  } else if (auto* d = std::get_if<NodeRemoval>(&write)) {
    touch(d->id, false);
  }
  writes_.push_back(std::move(write));
}

bool PendingWrites::attach_embedding(EmbeddingEntry entry) {
  if (!last_addition_) return false;
  NodeAddition& addition = std::get<NodeAddition>(writes_[*last_addition_]);
  if (*last_addition_ < slab_vectors_.size()) {
    SlabRun& run = slab_vectors_[*last_addition_];
    // The vector being replaced lay in a slab; its run is marked done and cleared, so that staging
    // takes the elements from the new entry.
    if (run.data != nullptr) slabs_.done(run);
    run = SlabRun{};
  }
  // The old entry is uncounted before the new one is counted. When the model's only vector goes
  // from length 768 to 1024, the record is erased and made anew with 1024; the other way round,
  // 768 would stay.
  count(addition.embedding, -1);
  addition.embedding = std::move(entry);
  count(addition.embedding, 1);
  return true;
}

bool PendingWrites::attach_embedding_f32(std::string model, std::span<const float> values) {
  if (!last_addition_) return false;
  TAVO_ASSERT(values.size() <= UINT32_MAX, "attach_embedding_f32: at most 2^32 - 1 elements");
  // Four bytes for each f32 element, so three values take 12 bytes.
  SlabRun run = slabs_.allocate(values.size() * 4);
  pack_f32(values, run.data);
  auto dim = static_cast<uint32_t>(values.size());
  // The entry carries the length but an empty vector. Braced initialisers are evaluated left to
  // right, so the model is copied before it is moved. This call also clears the addition's slab
  // slot, which is why the new run is recorded only afterwards.
  attach_embedding(EmbeddingEntry{model, Embedding{std::move(model), DType::kF32, dim, {}}});
  // Fills the gap with empty runs: with two slots and the last addition at index 5, the list grows
  // to six, and slots 2 to 4 hold no data.
  if (slab_vectors_.size() <= *last_addition_) slab_vectors_.resize(*last_addition_ + 1);
  slab_vectors_[*last_addition_] = run;
  return true;
}

std::optional<uint32_t> PendingWrites::dim_of(std::string_view model) const {
  auto it = dims_.find(model);
  if (it == dims_.end()) return std::nullopt;
  return it->second.first;
}

// nullopt also covers a node that is only revised; a revision does not change presence, so
// node_present then asks the head.
std::optional<bool> PendingWrites::presence(const StableId& id) const {
  auto it = presence_.find(id);
  if (it == presence_.end()) return std::nullopt;
  return it->second;
}

PendingBatch PendingWrites::take() {
  // The index points into the list about to be handed over, so it must not survive it; until the
  // next addition, attach_embedding returns false.
  last_addition_.reset();
  dims_.clear();
  presence_.clear();
  return PendingBatch{std::exchange(writes_, {}), std::exchange(slabs_, MappedSlabs()),
                      std::exchange(slab_vectors_, {}), std::exchange(repeated_, {})};
}

SessionResult<std::optional<EmbeddingProblem>> check_embedding(RepoCell& cell,
                                                               const PendingWrites& pending,
                                                               const std::string& model,
                                                               size_t length,
                                                               std::span<const float> values) {
  using Kind = EmbeddingProblem::Kind;
  // The index counts through all vectors laid end to end: with length 3, index 4 is the second
  // element of the second vector.
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return EmbeddingProblem{Kind::kNotFinite, i, 0, 0};
  }
  auto found = static_cast<uint32_t>(length);
  // The pending writes are asked first, as that needs neither a snapshot nor a tree read.
  if (std::optional<uint32_t> dim = pending.dim_of(model); dim && *dim != found) {
    return EmbeddingProblem{Kind::kLength, 0, *dim, found};
  }
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  std::optional<uint32_t> stored = TAVO_TRY(model_dim(cell, snapshot.repo, model));
  if (stored && *stored != found) return EmbeddingProblem{Kind::kLength, 0, *stored, found};
  return std::nullopt;
}

std::optional<std::string> non_finite_prop(const ValueMap& props) {
  for (const auto& [key, value] : props) {
    // Only values that are themselves doubles are tested; values of other types are passed over.
    const double* d = value.get_if<double>();
    if (d != nullptr && !std::isfinite(*d)) return key;
  }
  return std::nullopt;
}

SessionResult<bool> node_present(RepoCell& cell, const PendingWrites& pending, const StableId& id) {
  // A pending addition or removal settles the answer without reading the head. Otherwise the head
  // decides, and a repository without a commit holds no nodes.
  if (std::optional<bool> known = pending.presence(id)) return *known;
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  const Commit* head = snapshot.repo.head_commit().get();
  if (head == nullptr) return false;
  std::optional<Cid> cid = TAVO_TRY(
      lookup(*snapshot.repo.blockstore(), head->nodes, ProllyKey(id), cell.chunk_cache().get()));
  return cid.has_value();
}

}  // namespace tavo
