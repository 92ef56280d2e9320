#include "tavo/repo/transaction.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tavo/base/trace.h"
#include "tavo/model/commit.h"
#include "tavo/model/operation.h"
#include "tavo/prolly/rewrite.h"
#include "tavo/prolly/tree_build.h"

namespace tavo {
namespace {

// The ref a repository's first commit creates.
constexpr std::string_view kMainRef = "refs/heads/main";

// Entries come out in the map's id order; sorted_keys has to sort explicitly because its source is
// a hash set.
std::vector<TreeEntry> tree_entries(const std::map<StableId, Cid>& staged) {
  std::vector<TreeEntry> out;
  out.reserve(staged.size());
  for (const auto& [id, cid] : staged) out.emplace_back(ProllyKey(id), cid);
  return out;
}

std::vector<ProllyKey> sorted_keys(const std::unordered_set<StableId, Id16Hash>& ids) {
  std::vector<ProllyKey> out;
  out.reserve(ids.size());
  for (const StableId& id : ids) out.emplace_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

// The versions before and after of every staged id that has one, from the
// staged upserts and removals as the rewrite takes them (ascending, no key in
// both) and the base's values the rewrite gave for them, in the same order.
std::vector<VersionChange> version_changes(std::span<const TreeEntry> added,
                                           std::span<const ProllyKey> removed,
                                           std::vector<std::optional<Cid>> before) {
  TAVO_ASSERT(before.size() == added.size() + removed.size(),
              "version_changes: a base value for every staged key");
  std::vector<VersionChange> out;
  out.reserve(before.size());
  for (size_t a = 0, r = 0, i = 0; a < added.size() || r < removed.size(); ++i) {
    if (r == removed.size() || (a < added.size() && added[a].first < removed[r])) {
      out.push_back(
          VersionChange{added[a].first.as_stable_id(), std::move(before[i]), added[a].second});
      ++a;
    } else {
      if (before[i]) {
        out.push_back(VersionChange{removed[r].as_stable_id(), std::move(before[i]), std::nullopt});
      }
      ++r;
    }
  }
  return out;
}

// Drops what neither the index builds nor the catalog read (they take type
// and properties), so that a bulk commit does not hold summaries, contents and
// sparse embeddings twice (here and in their blocks) until it ends.
void keep_indexed_fields(Node& node) {
  node.summary.reset();
  node.content.reset();
  node.sparse_embed.reset();
  node.context_sentence.reset();
}

// Decodes the node version stored under `cid` into `known`, unless it is
// there already.
Result<void> know_node(const Blockstore& store, const Cid& cid, KnownNodes& known) {
  if (known.find(cid) != nullptr) return {};
  SharedBytes bytes = TAVO_TRY(store.get_required(cid));
  known.insert_or_assign(cid, TAVO_TRY(known_node_of(TAVO_TRY(decode_node(*bytes)))));
  return {};
}

// The index set a full build over the new trees gives, patched from the
// base's (which is one) with the changed versions.
Result<Cid> patch_index_set(Blockstore& store, const Cid& base, const CommitChanges& changes,
                            const PropertyHolders& holders, KnownNodes& known, ChunkCache* cache) {
  for (const VersionChange& c : changes.nodes) {
    if (c.before) TAVO_TRY(know_node(store, *c.before, known));
    if (c.after) TAVO_TRY(know_node(store, *c.after, known));
  }
  // Taken once every version is in: adding one may move the others.
  auto node_at = [&](const std::optional<Cid>& cid) -> const KnownNode* {
    return cid ? known.find(*cid) : nullptr;
  };
  std::vector<NodeVersions> nodes;
  nodes.reserve(changes.nodes.size());
  for (const VersionChange& c : changes.nodes) {
    nodes.push_back(NodeVersions{c.id, c.before, node_at(c.before), c.after, node_at(c.after)});
  }
  std::map<Cid, Edge> decoded_edges;
  auto edge_at = [&](const Cid& cid) -> Result<const Edge*> {
    auto it = decoded_edges.find(cid);
    if (it == decoded_edges.end()) {
      SharedBytes bytes = TAVO_TRY(store.get_required(cid));
      it = decoded_edges.emplace(cid, TAVO_TRY(decode_edge(*bytes))).first;
    }
    return &it->second;
  };
  std::vector<EdgeVersions> edges;
  edges.reserve(changes.edges.size());
  for (const VersionChange& c : changes.edges) {
    EdgeVersions v{c.id, c.before, nullptr, c.after, nullptr};
    if (c.before) v.before = TAVO_TRY(edge_at(*c.before));
    if (c.after) v.after = TAVO_TRY(edge_at(*c.after));
    edges.push_back(v);
  }
  return update_index_set(store, base, nodes, edges, holders, cache);
}

}  // namespace

// The companion is not owned and must live until the commit is done. A null `cache` is allowed;
// the commit then uses one of its own.
Transaction::Transaction(ReadonlyRepo base, std::shared_ptr<ChunkCache> cache,
                         IndexCompanion* companion)
    : base_(std::move(base)), cache_(std::move(cache)), companion_(companion) {}

// The block is put before any staging changes, so a failed put leaves the transaction as it was.
// Adding an id again replaces its staged version and drops the decoded copy of the previous one;
// adding a removed id cancels the removal.
Result<Cid> Transaction::add_node(const Node& node) {
  Cid cid = TAVO_TRY(put_block(*base_.blockstore(), encode_node(node)));
  removed_nodes_.erase(node.id);
  auto [it, added] = added_nodes_.try_emplace(node.id, cid);
  if (!added) {
    staged_nodes_.erase(it->second);
    it->second = cid;
  }
  return cid;
}

Result<Cid> Transaction::add_node(Node&& node) {
  Cid cid = TAVO_TRY(add_node(std::as_const(node)));
  keep_indexed_fields(node);
  // Keyed while the values are at hand, just encoded. A value that the
  // encoding took cannot fail here; were it to, the builds read the block.
  if (Result<KnownNode> known = known_node_of(std::move(node))) {
    staged_nodes_.insert_or_assign(cid, std::move(*known));
  }
  return cid;
}

Result<Cid> Transaction::add_node(KnownNode&& node) {
  Cid cid = TAVO_TRY(add_node(std::as_const(node.node)));
  keep_indexed_fields(node.node);
  staged_nodes_.insert_or_assign(cid, std::move(node));
  return cid;
}

void Transaction::know_base_node(const Cid& cid, KnownNode node) {
  keep_indexed_fields(node.node);
  staged_nodes_.insert_or_assign(cid, std::move(node));
}

void Transaction::remove_node(const StableId& id) {
  if (auto it = added_nodes_.find(id); it != added_nodes_.end()) {
    embeddings_.erase(it->second);
    std::erase_if(stored_embeddings_, [&](const StoredBucket& b) { return b.node == it->second; });
    staged_nodes_.erase(it->second);
    added_nodes_.erase(it);
  }
  removed_nodes_.insert(id);
}

Result<void> Transaction::add_embedding(const Cid& node_cid, EmbeddingEntry entry) {
  // Checked first because the subscript below creates the bucket; a rejected embedding leaves no
  // empty bucket behind.
  TAVO_TRY(check_embedding_size(entry.embedding));
  embeddings_[node_cid].upsert(std::move(entry));
  return {};
}

void Transaction::reserve(size_t nodes, size_t stored) {
  staged_nodes_.reserve(staged_nodes_.size() + nodes);
  stored_embeddings_.reserve(stored_embeddings_.size() + stored);
}

Result<void> Transaction::store_embedding(const Cid& node_cid, const EmbeddingBucket& bucket) {
  TAVO_ASSERT(bucket.entries.size() == 1, "store_embedding: a bucket of one entry");
  const EmbeddingEntry& entry = bucket.entries.front();
  TAVO_TRY(check_embedding_size(entry.embedding));
  Cid bucket_cid = TAVO_TRY(put_block(*base_.blockstore(), encode_embedding_bucket(bucket)));
  auto model =
      std::find_if(stored_models_.begin(), stored_models_.end(), [&](const EmbeddedModel& m) {
        return m.model == entry.model && m.dim == entry.embedding.dim;
      });
  if (model == stored_models_.end()) {
    model = stored_models_.insert(model, EmbeddedModel{entry.model, entry.embedding.dim});
  }
  stored_embeddings_.push_back(
      StoredBucket{node_cid, bucket_cid, static_cast<uint32_t>(model - stored_models_.begin())});
  return {};
}

// Only the CID is staged, with no decoded copy as for nodes, so patching the index set reads
// changed edges back from the store.
Result<Cid> Transaction::add_edge(const Edge& edge) {
  Cid cid = TAVO_TRY(put_block(*base_.blockstore(), encode_edge(edge)));
  removed_edges_.erase(edge.id);
  added_edges_.insert_or_assign(edge.id, cid);
  return cid;
}

void Transaction::remove_edge(const StableId& id) {
  added_edges_.erase(id);
  removed_edges_.insert(id);
}

void Transaction::set_ref(std::string name, RefTarget target) {
  ref_updates_.insert_or_assign(std::move(name), std::move(target));
}

void Transaction::delete_ref(std::string name) {
  // An empty target marks a deletion. The last call for a name wins, whether it sets or deletes.
  ref_updates_.insert_or_assign(std::move(name), std::nullopt);
}

void Transaction::add_tombstone(const StableId& node_id, std::string reason) {
  // The time 0 is a placeholder; the commit stamps its own time on a copy, so tombstones share the
  // time of the commit that records them.
  tombstones_.insert_or_assign(node_id, Tombstone{node_id, std::move(reason), 0, {}});
}

Result<Committed> Transaction::commit(CommitOptions options) && {
  TraceSpan span("commit", "tavo::repo::transaction", TraceLevel::kInfo);
  span.record("added_nodes", added_nodes_.size());
  span.record("removed_nodes", removed_nodes_.size());
  span.record("added_edges", added_edges_.size());
  span.record("removed_edges", removed_edges_.size());
  span.record("tombstones", tombstones_.size());
  span.record("ref_updates", ref_updates_.size());
  span.record("linearize", options.linearize ? 1 : 0);

  Blockstore& store = *base_.blockstore();
  std::optional<ChunkCache> own_cache;
  ChunkCache* cache = cache_ != nullptr ? cache_.get() : &own_cache.emplace();
  const Commit* head = base_.head_commit().get();

  // Base trees: a repository without commits starts from the empty tree.
  Cid base_nodes, base_edges, schema;
  if (head != nullptr) {
    base_nodes = head->nodes;
    base_edges = head->edges;
    schema = head->schema;
  } else {
    Cid empty = TAVO_TRY(build_empty_tree(store));
    base_nodes = base_edges = schema = empty;
  }

  std::vector<TreeEntry> node_upserts = tree_entries(added_nodes_);
  const std::vector<ProllyKey> node_removals = sorted_keys(removed_nodes_);
  const std::vector<TreeEntry> edge_upserts = tree_entries(added_edges_);
  const std::vector<ProllyKey> edge_removals = sorted_keys(removed_edges_);
  std::vector<std::optional<Cid>> nodes_before;
  std::vector<std::optional<Cid>> edges_before;
  Cid nodes =
      TAVO_TRY(rewrite_tree(store, base_nodes, node_upserts, node_removals, cache, &nodes_before));
  Cid edges =
      TAVO_TRY(rewrite_tree(store, base_edges, edge_upserts, edge_removals, cache, &edges_before));

  CommitChanges changes;
  changes.nodes = version_changes(node_upserts, node_removals, std::move(nodes_before));
  changes.edges = version_changes(edge_upserts, edge_removals, std::move(edges_before));
  // Each list goes once it is used: a bulk commit's would stay beside the
  // index build's.
  node_upserts = std::vector<TreeEntry>();

  // Appending is only sound when every added node is new and no edge moved;
  // anything else rebuilds the index set from the new trees.
  bool append = removed_nodes_.empty() && removed_edges_.empty() && added_edges_.empty() &&
                !added_nodes_.empty() && head != nullptr && head->indexes.has_value() &&
                std::none_of(changes.nodes.begin(), changes.nodes.end(),
                             [](const VersionChange& c) { return c.before.has_value(); });
  Cid indexes;
  if (append) {
    indexes = TAVO_TRY(
        incremental_append_indexes(store, *head->indexes, added_nodes_, cache, &staged_nodes_));
    changes.index_path = IndexPath::kAppend;
    added_nodes_.clear();
  } else {
    added_nodes_.clear();
    // A companion that knows the base's nodes lets the base's index set be
    // patched; when that fails for any reason the full build decides, with
    // its own errors.
    std::optional<Cid> patched;
    if (companion_ != nullptr && head != nullptr && head->indexes) {
      if (const PropertyHolders* holders = companion_->holders_for(*base_.head_commit_cid())) {
        Result<Cid> done =
            patch_index_set(store, *head->indexes, changes, *holders, staged_nodes_, cache);
        if (done) patched = *done;
      }
    }
    if (patched) {
      indexes = *patched;
      changes.index_path = IndexPath::kUpdate;
    } else {
      NodeVisitor visitor = [&](const StableId& id, const Cid& cid, const Node& node) {
        companion_->saw_node(id, cid, node);
      };
      indexes = TAVO_TRY(build_index_set(store, nodes, edges, cache, &staged_nodes_,
                                         companion_ != nullptr ? &visitor : nullptr));
      changes.index_path = IndexPath::kFullBuild;
    }
  }

  // Embeddings are only ever added: a node version's bucket replaces the one
  // under the same key, and nothing is removed.
  std::optional<Cid> embeddings = head != nullptr ? head->embeddings : std::nullopt;
  if (!embeddings_.empty() || !stored_embeddings_.empty()) {
    std::vector<TreeEntry> upserts;
    upserts.reserve(embeddings_.size() + stored_embeddings_.size());
    changes.embeddings.reserve(embeddings_.size() + stored_embeddings_.size());
    // The buckets stored as they were staged join the others in CID order,
    // the order that decides between colliding keys.
    std::vector<StoredBucket> stored = std::exchange(stored_embeddings_, {});
    std::sort(stored.begin(), stored.end(),
              [](const StoredBucket& a, const StoredBucket& b) { return a.node < b.node; });
    auto next_stored = stored.begin();
    auto take_stored_before = [&](const Cid* limit) {
      for (; next_stored != stored.end() && (limit == nullptr || next_stored->node < *limit);
           ++next_stored) {
        upserts.emplace_back(embedding_key(next_stored->node), next_stored->bucket);
        changes.embeddings.emplace_back(next_stored->node, stored_models_[next_stored->model]);
      }
    };
    // The buckets and their vectors lie wherever the heap had room when they
    // were staged. So each step fetches ahead: the map node three buckets on,
    // the entries of the next but one, the vectors of the next, each read
    // from memory the step before fetched.
    const auto end = embeddings_.end();
    auto ahead = [&](auto at) { return at == end ? end : std::next(at); };
    auto it1 = ahead(embeddings_.begin()), it2 = ahead(it1), it3 = ahead(it2);
    for (auto it = embeddings_.begin(); it != end;
         it = it1, it1 = it2, it2 = it3, it3 = ahead(it3)) {
      auto& [node_cid, bucket] = *it;
      take_stored_before(&node_cid);
      if (it3 != end) {
        __builtin_prefetch(&it3->first);
        __builtin_prefetch(&it3->second);
      }
      if (it2 != end) __builtin_prefetch(it2->second.entries.data());
      if (it1 != end) {
        for (const EmbeddingEntry& e : it1->second.entries) {
          const uint8_t* v = e.embedding.vector.data();
          for (size_t at = 0; at < e.embedding.vector.size(); at += 64) __builtin_prefetch(v + at);
        }
      }
      upserts.emplace_back(embedding_key(node_cid),
                           TAVO_TRY(put_block(store, encode_embedding_bucket(bucket))));
      for (EmbeddingEntry& e : bucket.entries) {
        changes.embeddings.emplace_back(node_cid, EmbeddedModel{e.model, e.embedding.dim});
        // Freed while just read: a large transaction does not hold every vector
        // twice, and after a few bulk commits the heap is full of holes, where
        // freeing thousands of cold vectors at the end costs a cache miss or two
        // each.
        Bytes().swap(e.embedding.vector);
      }
      // The bucket and its map node go too, for the same reason.
      embeddings_.erase(it);
    }
    take_stored_before(nullptr);
    stored = std::vector<StoredBucket>();
    // Of node versions whose keys collide, the last in CID order wins.
    sort_keeping_last(upserts);
    embeddings = embeddings ? TAVO_TRY(rewrite_tree(store, *embeddings, upserts, {}, cache))
                            : TAVO_TRY(build_tree(store, upserts, cache));
  }

  uint64_t time = options.time ? *options.time : now_micros();
  ChangeId change_id = options.change_id ? *options.change_id : ChangeId::mint();

  const View& base_view = base_.view();
  Commit commit =
      new_commit(change_id, nodes, edges, schema, options.author, time, std::move(options.message));
  if (!base_view.heads.empty()) commit.parents = {base_view.heads.front()};
  commit.indexes = indexes;
  commit.embeddings = embeddings;
  commit.agent_id = options.agent_id;
  commit.task_id = options.task_id;
  Cid commit_cid = TAVO_TRY(put_block(store, encode_commit(commit)));

  View view = base_view;
  bool never_committed = view.refs.empty() && view.heads.empty();
  view.heads = {commit_cid};
  for (auto& [name, target] : ref_updates_) {
    if (target) {
      view.refs.insert_or_assign(name, *target);
    } else {
      view.refs.erase(name);
    }
  }
  if (never_committed && !view.refs.contains(std::string(kMainRef))) {
    view.refs.emplace(kMainRef, RefTarget::normal(commit_cid));
  }
  for (const auto& [id, staged] : tombstones_) {
    Tombstone t = staged;
    t.tombstoned_at = time;
    view.tombstones.insert_or_assign(id, std::move(t));
  }
  Cid view_cid = TAVO_TRY(put_block(store, encode_view(view)));

  Operation op =
      new_operation(view_cid, std::move(options.author), time, cat("commit: ", commit.message));
  op.parents = {base_.op_id()};
  op.agent_id = std::move(options.agent_id);
  op.task_id = std::move(options.task_id);
  Cid op_id = TAVO_TRY(put_block(store, encode_operation(op)));

  OpHeadsStore& op_heads = *base_.op_heads_store();
  if (options.linearize) {
    std::vector<Cid> heads = TAVO_TRY(op_heads.heads());
    if (heads.size() != 1 || heads.front() != base_.op_id()) {
      return std::unexpected(Error::stale());
    }
  }
  const Cid base_op = base_.op_id();
  TAVO_TRY(op_heads.update(op_id, std::span<const Cid>(&base_op, 1)));
  // The objects just encoded are what reading them back would decode.
  ReadonlyRepo repo = ReadonlyRepo::of(base_.blockstore(), base_.op_heads_store(), op_id,
                                       std::move(op), std::move(view), std::move(commit));
  changes.base_commit =
      base_view.heads.empty() ? std::nullopt : std::optional<Cid>(base_view.heads.front());
  changes.commit = commit_cid;
  changes.decoded_nodes = std::move(staged_nodes_);
  return Committed{std::move(repo), std::move(changes)};
}

}  // namespace tavo
