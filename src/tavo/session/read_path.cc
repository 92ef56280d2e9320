#include "tavo/session/read_path.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>

#include "tavo/prolly/lookup.h"
#include "tavo/query/edge_reads.h"
#include "tavo/query/node_lookup.h"
#include "tavo/retrieve/repo_edges.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/session/catalog_follow.h"
#include "tavo/session/derived_store.h"
#include "tavo/session/head_catalog.h"

namespace tavo {
namespace {

using NodeList = std::vector<std::shared_ptr<const Node>>;

// Whether the cell is open at head commit `head`.
bool at_head(const RepoCell::Guard& guard, const std::optional<Cid>& head) {
  SessionResult<Snapshot> entered = guard.enter();
  return entered && entered->repo.head_commit_cid() == head;
}

// The cell's catalog of the snapshot's head (saved beside the file and
// carried over the cell's log, or built from every node), kept when the cell
// is still there.
Result<std::shared_ptr<const NodeCatalog>> catalog_of(RepoCell& cell, const ReadonlyRepo& snapshot,
                                                      std::shared_ptr<const NodeCatalog> kept) {
  const Cid head = *snapshot.head_commit_cid();
  if (kept != nullptr && kept->commit() == head) return kept;
  std::shared_ptr<NodeCatalog> built = saved_head_catalog(cell, snapshot, head);
  if (built == nullptr) built = TAVO_TRY(build_head_catalog(cell, snapshot));
  RepoCell::Guard guard(cell);
  if (at_head(guard, head)) {
    std::shared_ptr<NodeCatalog>& slot = guard.catalog();
    if (slot == nullptr || slot->commit() != head) slot = built;
  }
  return built;
}

// The nodes of `ids` at the head of `repo`, read by the versions `index`
// (the head's) keeps, or looked up in the node tree for ids it does not hold.
Result<NodeList> nodes_by_index(const VectorIndex& index, const ReadonlyRepo& repo,
                                std::span<const StableId> ids, ChunkCache* cache) {
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return NodeList(ids.size());
  std::vector<std::optional<Cid>> versions;
  versions.reserve(ids.size());
  for (const StableId& id : ids) {
    auto it = std::lower_bound(index.ids().begin(), index.ids().end(), id);
    std::optional<Cid> version;
    if (it != index.ids().end() && *it == id) {
      version = index.version(static_cast<size_t>(it - index.ids().begin()));
    }
    if (!version) version = TAVO_TRY(lookup(*repo.blockstore(), head->nodes, ProllyKey(id), cache));
    versions.push_back(std::move(version));
  }
  return nodes_at_versions(*repo.blockstore(), versions);
}

// Up to this many matching nodes a filter is listed for a vector lane alone
// (see retrieve).
constexpr size_t kListedFirst = 1024;

// Node blocks read per store read (one read transaction of a file, one
// request to a server).
constexpr size_t kReadBatch = 1024;

// Calls `visit` with the catalog's version of each of `ids` in turn, until it
// returns false; the blocks are read `batch` at a time.
template <class Visit>
Result<void> visit_versions(const Blockstore& store, const NodeCatalog& catalog,
                            std::span<const StableId> ids, size_t batch, Visit visit) {
  std::vector<Cid> cids;
  for (size_t start = 0; start < ids.size(); start += batch) {
    std::span<const StableId> part = ids.subspan(start, std::min(batch, ids.size() - start));
    cids.clear();
    for (const StableId& id : part) {
      std::optional<Cid> cid = catalog.version_of(id);
      TAVO_ASSERT(cid.has_value(), "node catalog: listed ids have versions");
      cids.push_back(*cid);
    }
    std::vector<SharedBytes> blocks = TAVO_TRY(store.get_many(cids));
    for (size_t i = 0; i < cids.size(); ++i) {
      if (blocks[i] == nullptr) return std::unexpected(Error::not_found(cids[i]));
      if (!visit(std::make_shared<const Node>(TAVO_TRY(decode_node(*blocks[i]))))) return {};
    }
  }
  return {};
}

// A query without a label on the property filters: the candidates the
// catalog names, each read and checked as the scan would; nullopt when the
// catalog cannot narrow the query.
Result<std::optional<NodeList>> catalog_query(const ReadonlyRepo& snapshot,
                                              const NodeCatalog& catalog,
                                              const StructuredQuery& q) {
  std::optional<FilterIds> ids;
  if (q.where_eq) ids = catalog.equal_ids(q.where_eq->first, q.where_eq->second);
  if (q.where) {
    if (std::optional<FilterIds> where = catalog.filter_ids(*q.where)) {
      if (ids) {
        std::vector<StableId> both;
        std::set_intersection(ids->ids.begin(), ids->ids.end(), where->ids.begin(),
                              where->ids.end(), std::back_inserter(both));
        ids->ids = std::move(both);
      } else {
        ids = std::move(where);
      }
    }
  }
  if (!ids) return std::nullopt;
  NodeList out;
  if (q.limit && *q.limit == 0) return out;
  // With a limit, small batches stop the reads soon after it is reached.
  const size_t batch = q.limit ? std::clamp<size_t>(*q.limit, 16, kReadBatch) : kReadBatch;
  TAVO_TRY(visit_versions(*snapshot.blockstore(), catalog, ids->ids, batch,
                          [&](std::shared_ptr<const Node> node) {
                            if (q.where_eq && !has_property_value(*node, *q.where_eq)) return true;
                            if (q.where && !matches(*node, *q.where)) return true;
                            out.push_back(std::move(node));
                            return !q.limit || out.size() < *q.limit;
                          }));
  return out;
}

// The ids meeting `filter` from the catalog; nullopt when `snapshot` is not
// the cell's head or the catalog cannot narrow the filter. A condition that
// holds for more than `max_ids` nodes does not narrow.
Result<std::optional<std::vector<StableId>>> catalog_matching_ids(
    RepoCell& cell, const ReadonlyRepo& snapshot, const Filter& filter,
    size_t max_ids = std::numeric_limits<size_t>::max()) {
  std::optional<Cid> head = snapshot.head_commit_cid();
  std::shared_ptr<const NodeCatalog> kept;
  {
    RepoCell::Guard guard(cell);
    if (!head || !at_head(guard, head)) return std::nullopt;
    kept = guard.catalog();
  }
  std::shared_ptr<const NodeCatalog> catalog =
      TAVO_TRY(catalog_of(cell, snapshot, std::move(kept)));
  std::optional<FilterIds> found = catalog->filter_ids(filter, max_ids);
  if (!found) return std::nullopt;
  if (found->exact) return std::move(found->ids);
  std::vector<StableId> out;
  TAVO_TRY(visit_versions(*snapshot.blockstore(), *catalog, found->ids, kReadBatch,
                          [&](std::shared_ptr<const Node> node) {
                            if (matches(*node, filter)) out.push_back(node->id);
                            return true;
                          }));
  return out;
}

}  // namespace

SessionResult<std::vector<std::shared_ptr<const Node>>> query(RepoCell& cell,
                                                              const StructuredQuery& q) {
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  std::optional<Snapshot> snapshot;
  std::shared_ptr<const NodeCatalog> kept;
  {
    RepoCell::Guard guard(cell);
    snapshot.emplace(TAVO_TRY(guard.enter()));
    kept = guard.catalog();
  }
  const ReadonlyRepo& repo = snapshot->repo;
  // With a label the index set answers; without a filter every node is the
  // answer. Otherwise the catalog narrows the walk to the candidates.
  if (!q.label && (q.where_eq || q.where) && repo.head_commit() != nullptr) {
    std::shared_ptr<const NodeCatalog> catalog = TAVO_TRY(catalog_of(cell, repo, std::move(kept)));
    if (std::optional<NodeList> found = TAVO_TRY(catalog_query(repo, *catalog, q))) {
      return std::move(*found);
    }
  }
  return run_query(repo, q, cell.chunk_cache().get());
}

Result<std::shared_ptr<const std::vector<StableId>>> matching_ids(RepoCell& cell,
                                                                  const ReadonlyRepo& snapshot,
                                                                  const Filter& filter) {
  std::optional<std::vector<StableId>> ids = TAVO_TRY(catalog_matching_ids(cell, snapshot, filter));
  if (!ids) ids = TAVO_TRY(scan_matching_ids(snapshot, filter, cell.chunk_cache().get()));
  return std::make_shared<const std::vector<StableId>>(std::move(*ids));
}

SessionResult<RetrievalResult> retrieve(RepoCell& cell, RetrieverOptions options,
                                        bool keep_vector_index) {
  const bool plans = keep_vector_index && options.model && options.vector && !options.vector_index;
  if (auto refused = cell.refusal_before_locking()) return std::unexpected(*refused);
  std::optional<Snapshot> snapshot;
  std::optional<IndexPlan> plan;
  {
    RepoCell::Guard guard(cell);
    snapshot.emplace(TAVO_TRY(guard.enter()));
    std::optional<Cid> head = snapshot->repo.head_commit_cid();
    if (plans && head) plan = guard.vector_cache().plan(*head, *options.model);
  }
  const ReadonlyRepo& repo = snapshot->repo;

  ChunkCache* cache = cell.chunk_cache().get();
  const bool ranked = options.vector || options.sparse_query;
  if (options.where && ranked && !options.lane_ids && repo.head_commit()) {
    if (options.vector && !options.sparse_query) {
      // A vector lane alone checks the nodes it ranks against a filter that
      // holds for many of them, which costs less than listing every match;
      // whether it does is known only by counting or by checking, and
      // counting many costs as much as listing. So a filter is listed when
      // it holds for few nodes, and otherwise checked until the check finds
      // matches rare.
      std::optional<std::vector<StableId>> ids =
          TAVO_TRY(catalog_matching_ids(cell, repo, *options.where, kListedFirst));
      if (ids) {
        options.lane_ids = std::make_shared<const std::vector<StableId>>(std::move(*ids));
      } else {
        options.list_where = [&cell, &repo, where = *options.where] {
          return catalog_matching_ids(cell, repo, where);
        };
      }
    } else {
      options.lane_ids = TAVO_TRY(matching_ids(cell, repo, *options.where));
    }
  }
  if (options.graph_expand && options.graph_expand->ppr && !options.ppr_graph &&
      repo.head_commit()) {
    options.ppr_graph = TAVO_TRY(repository_edges(repo, cache));
  }
  // With the cell's catalog of this head at hand, the retriever reads nodes
  // by the versions it keeps instead of looking each up in the node tree.
  std::shared_ptr<const NodeCatalog> catalog;
  {
    RepoCell::Guard guard(cell);
    catalog = guard.catalog();
  }
  if (catalog != nullptr && repo.head_commit_cid() == catalog->commit()) {
    options.read_nodes = [catalog, store = repo.blockstore()](std::span<const StableId> ids) {
      std::vector<std::optional<Cid>> versions;
      versions.reserve(ids.size());
      for (const StableId& id : ids) versions.push_back(catalog->version_of(id));
      return nodes_at_versions(*store, versions);
    };
    std::optional<NodeCatalog::FilterCheck> check;
    if (options.where) check = catalog->check_of(*options.where);
    if (check) {
      options.check_where = [catalog, check = std::move(*check)](std::span<const StableId> ids) {
        std::vector<char> out;
        out.reserve(ids.size());
        for (const StableId& id : ids) out.push_back(check.meets(id) ? 1 : 0);
        return out;
      };
    }
  }
  std::optional<ObtainedIndex> obtained;
  // Without the catalog, nodes are read by the versions the head's index
  // keeps, where it knows them, instead of being looked up one by one.
  const bool read_by_catalog = static_cast<bool>(options.read_nodes);
  auto use_index = [&](ObtainedIndex got) {
    options.vector_index = got.index;
    if (!read_by_catalog && got.index->has_versions()) {
      options.read_nodes = [index = got.index, &repo, cache](std::span<const StableId> ids) {
        return nodes_by_index(*index, repo, ids, cache);
      };
    }
    obtained = std::move(got);
  };
  // An index that cannot be obtained here is left to the retriever, which
  // then fails in its own order with its own error.
  if (plan) {
    if (Result<ObtainedIndex> got = obtain_index(*plan, repo, cache)) use_index(std::move(*got));
  }
  auto run = [&](RetrieverOptions o) {
    Retriever retriever(repo, cache);
    retriever.options() = std::move(o);
    return std::move(retriever).execute();
  };
  const bool read_back = obtained && obtained->index->read_back();
  Result<RetrievalResult> result = run(read_back ? options : std::move(options));
  if (read_back && obtained->index->damaged()) {
    // A block of the index read back from the file failed its check while
    // in use: what came of it is dropped, and the index built afresh (a
    // failure left to the retriever, as above).
    obtained.reset();
    options.vector_index = nullptr;
    if (!read_by_catalog) options.read_nodes = nullptr;
    if (Result<VectorIndex> built = build_vector_index(repo, plan->model, cache)) {
      use_index({std::make_shared<VectorIndex>(std::move(*built)), ObtainedIndex::How::kBuilt});
    }
    result = run(std::move(options));
  }

  if (obtained && obtained->how != ObtainedIndex::How::kReused) {
    RepoCell::Guard guard(cell);
    if (!guard.poisoned()) guard.vector_cache().keep(*plan, std::move(*obtained));
  }
  if (!result) return std::unexpected(std::move(result).error());
  return std::move(*result);
}

SessionResult<std::optional<NodeVersion>> get_node(RepoCell& cell, const StableId& id,
                                                   bool with_embeddings) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  const ReadonlyRepo& repo = snapshot.repo;
  const Commit* head = repo.head_commit().get();
  if (head == nullptr) return std::nullopt;
  ChunkCache* cache = cell.chunk_cache().get();
  const Blockstore& store = *repo.blockstore();
  std::optional<Cid> cid = TAVO_TRY(lookup(store, head->nodes, ProllyKey(id), cache));
  if (!cid) return std::nullopt;
  SharedBytes bytes = TAVO_TRY(store.get_required(*cid));
  NodeVersion out{std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes))), *cid, {}};
  if (with_embeddings && head->embeddings) {
    std::optional<Cid> bucket =
        TAVO_TRY(lookup(store, *head->embeddings, embedding_key(*cid), cache));
    if (bucket) {
      SharedBytes bucket_bytes = TAVO_TRY(store.get_required(*bucket));
      out.embeddings = TAVO_TRY(decode_embedding_bucket(*bucket_bytes)).entries;
      for (const EmbeddingEntry& entry : out.embeddings) {
        TAVO_TRY(check_embedding_size(entry.embedding));
      }
    }
  }
  return out;
}

SessionResult<std::vector<Edge>> node_edges(RepoCell& cell, const StableId& id,
                                            EdgeDirection direction,
                                            const std::optional<std::string>& etype,
                                            std::optional<size_t> limit) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  ChunkCache* cache = cell.chunk_cache().get();
  const size_t most = limit.value_or(std::numeric_limits<size_t>::max());
  EdgeLabels labels;
  if (etype) labels = std::span<const std::string>(&*etype, 1);
  std::vector<Edge> out;
  if (direction != EdgeDirection::kIn) {
    out = TAVO_TRY(outgoing_edges(snapshot.repo, id, labels, cache));
    if (out.size() > most) out.resize(most);
  }
  if (direction != EdgeDirection::kOut && out.size() < most) {
    std::unordered_set<StableId, Id16Hash> seen;
    for (const Edge& e : out) seen.insert(e.id);
    // Self-loops were listed among the outgoing edges already.
    std::vector<Edge> in =
        TAVO_TRY(incoming_edges(snapshot.repo, id, labels, most - out.size() + seen.size(), cache));
    for (Edge& e : in) {
      if (out.size() >= most) break;
      if (!seen.contains(e.id)) out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace tavo
