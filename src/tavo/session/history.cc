/*
 * Answers questions about the past of a repository: its operation log, a view pinned at an older
 * state, the nodes that differ between two states, and the versions one node went through. Each
 * answer starts from a snapshot of the cell and reads blocks from that snapshot's store. The log
 * and the node history walk a graph of parents with a heap, newest first, and load each operation
 * or commit once. Whether a step changed something is told by comparing it with its parents, not
 * by anything recorded in it.
 */
#include "tavo/session/history.h"

#include <algorithm>
#include <queue>
#include <unordered_map>

#include "tavo/model/commit.h"
#include "tavo/model/view.h"
#include "tavo/prolly/diff.h"
#include "tavo/prolly/lookup.h"

namespace tavo {
namespace {

template <class T, class Decode>
Result<std::shared_ptr<const T>> load(const Blockstore& store, const Cid& cid, Decode decode) {
  SharedBytes bytes = TAVO_TRY(store.get_required(cid));
  return std::make_shared<const T>(TAVO_TRY(decode(*bytes)));
}

Result<std::shared_ptr<const Operation>> load_operation(const Blockstore& store, const Cid& cid) {
  return load<Operation>(store, cid, [](ByteView b) { return decode_operation(b); });
}

Result<std::shared_ptr<const Commit>> load_commit(const Blockstore& store, const Cid& cid) {
  return load<Commit>(store, cid, [](ByteView b) { return decode_commit(b); });
}

// The head commit of the view an operation produced.
Result<std::optional<Cid>> view_head(const Blockstore& store, const Operation& op) {
  SharedBytes bytes = TAVO_TRY(store.get_required(op.view));
  View view = TAVO_TRY(decode_view(*bytes));
  // A view without heads is a repository with no commit yet, not an error; otherwise the first
  // head alone counts.
  if (view.heads.empty()) return std::nullopt;
  return view.heads.front();
}

// Newer first; ties in id order. For heaps, which put the greatest on top.
template <class T>
struct Later {
  // True when `a` comes out after `b`. Times 5, 9, 9 with ids x, b, a come out as a, b, x.
  bool operator()(const T& a, const T& b) const {
    if (a.time != b.time) return a.time < b.time;
    return b.id < a.id;
  }
};

// The operations reachable from a repository's, in log order.
class OpWalk {
 public:
  // One operation of the walk. `commit` is the head its view names, and `made_commit` tells that
  // no parent's view names the same one.
  struct Step {
    Cid id;
    std::shared_ptr<const Operation> op;
    std::optional<Cid> commit;
    bool made_commit = false;
  };

  explicit OpWalk(const ReadonlyRepo& from) : store_(*from.blockstore()) {
    // The starting operation is already decoded in the repository, so the walk seeds itself
    // without a read and cannot fail here.
    loaded_.emplace(from.op_id(), Loaded{std::make_shared<const Operation>(from.operation()),
                                         from.head_commit_cid()});
    queue_.push({from.operation().time, from.op_id()});
  }

  // Returns the newest queued operation and queues its parents, or nullopt at the end. Parents
  // enter only now, so an operation never comes before the first child that leads to it, even if
  // its time is later.
  Result<std::optional<Step>> next() {
    if (queue_.empty()) return std::nullopt;
    Queued at = queue_.top();
    queue_.pop();
    const Loaded here = loaded_.at(at.id);
    bool made = here.commit.has_value();
    // The loop runs on after `made` turns false, since each parent must still be queued. With
    // parents at c1 and c2, an operation at c2 made nothing; at c3 it made c3.
    for (const Cid& parent : here.op->parents) {
      auto it = loaded_.find(parent);
      // Being in loaded_ means being queued already, so an operation shared by several children
      // comes out once.
      if (it == loaded_.end()) {
        std::shared_ptr<const Operation> op = TAVO_TRY(load_operation(store_, parent));
        std::optional<Cid> commit = TAVO_TRY(view_head(store_, *op));
        queue_.push({op->time, parent});
        it = loaded_.emplace(parent, Loaded{std::move(op), std::move(commit)}).first;
      }
      if (it->second.commit == here.commit) made = false;
    }
    return Step{at.id, here.op, here.commit, made};
  }

 private:
  struct Loaded {
    std::shared_ptr<const Operation> op;
    std::optional<Cid> commit;
  };
  struct Queued {
    uint64_t time;
    Cid id;
  };
  // Borrowed from the repository, which must outlive the walk; the callers' snapshots see to that.
  const Blockstore& store_;
  std::unordered_map<Cid, Loaded, CidHash> loaded_;
  std::priority_queue<Queued, std::vector<Queued>, Later<Queued>> queue_;
};

// Where a ref leads: the state's node-tree root (nullopt: no commit yet).
struct RefState {
  std::optional<Cid> nodes;
};

// The outer nullopt means that `ref` is absent or decodes as neither kind; a RefState without
// nodes is a valid state before the first commit. Failures of the store are passed on as errors.
Result<std::optional<RefState>> resolve_state(const Blockstore& store, const Cid& ref) {
  SharedBytes bytes = TAVO_TRY(store.get(ref));
  if (bytes == nullptr) return std::nullopt;
  if (Result<Operation> op = decode_operation(*bytes)) {
    std::optional<Cid> head = TAVO_TRY(view_head(store, *op));
    if (!head) return RefState{};
    return RefState{TAVO_TRY(load_commit(store, *head))->nodes};
  }
  if (Result<Commit> commit = decode_commit(*bytes)) return RefState{commit->nodes};
  return std::nullopt;
}

}  // namespace

SessionResult<std::vector<LogEntry>> operation_log(RepoCell& cell, std::optional<size_t> limit) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  const Blockstore& store = *snapshot.repo.blockstore();
  std::vector<LogEntry> out;
  OpWalk walk(snapshot.repo);
  while (!limit || out.size() < *limit) {
    std::optional<OpWalk::Step> step = TAVO_TRY(walk.next());
    if (!step) break;
    LogEntry entry{step->id, step->op, step->commit, std::nullopt};
    // The message is read only where the operation made the commit, so operations that leave the
    // head alone do not repeat it.
    if (step->made_commit) entry.message = TAVO_TRY(load_commit(store, *step->commit))->message;
    out.push_back(std::move(entry));
  }
  return out;
}

SessionResult<std::optional<std::shared_ptr<RepoCell>>> open_view(RepoCell& cell, const Cid& ref) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  const ReadonlyRepo& repo = snapshot.repo;
  const Blockstore& store = *repo.blockstore();
  SharedBytes bytes = TAVO_TRY(store.get(ref));
  if (bytes == nullptr) return std::nullopt;
  std::optional<Cid> op_id;
  // A ref to an operation is pinned directly; a ref to a commit first needs an operation whose
  // view has it as head.
  if (decode_operation(*bytes)) {
    op_id = ref;
  } else if (decode_commit(*bytes)) {
    OpWalk walk(repo);
    while (std::optional<OpWalk::Step> step = TAVO_TRY(walk.next())) {
      // The first match in walk order wins. If one operation made the commit and a newer one kept
      // it as head, the newer is pinned. A commit that no reachable operation has as head gives
      // nullopt.
      if (step->commit == ref) {
        op_id = step->id;
        break;
      }
    }
  }
  if (!op_id) return std::nullopt;
  ReadonlyRepo pinned =
      TAVO_TRY(ReadonlyRepo::load_at(repo.blockstore(), repo.op_heads_store(), *op_id));
  return TAVO_TRY(RepoCell::view(cell, std::move(pinned)));
}

// Compares two states by their node trees; without `to`, the second is the snapshot's head.
// Nullopt means that a ref did not resolve, while two equal states give an empty diff.
SessionResult<std::optional<NodeDiff>> diff_states(RepoCell& cell, const Cid& from,
                                                   const std::optional<Cid>& to) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  const Blockstore& store = *snapshot.repo.blockstore();
  std::optional<RefState> a = TAVO_TRY(resolve_state(store, from));
  std::optional<RefState> b;
  if (to) {
    b = TAVO_TRY(resolve_state(store, *to));
  } else if (const Commit* head = snapshot.repo.head_commit().get()) {
    b = RefState{head->nodes};
  } else {
    b = RefState{};
  }
  if (!a || !b) return std::nullopt;
  std::vector<TreeChange> changes =
      TAVO_TRY(diff_trees(store, a->nodes, b->nodes, cell.chunk_cache().get()));
  NodeDiff out;
  for (const TreeChange& c : changes) {
    StableId id = c.key.as_stable_id();
    // A key without a version before was added, one without a version after was removed, and one
    // with both was changed.
    if (!c.before) {
      out.added.push_back(id);
    } else if (!c.after) {
      out.removed.push_back(id);
    } else {
      out.changed.push_back(id);
    }
  }
  return out;
}

SessionResult<std::vector<NodeHistoryEntry>> node_history(RepoCell& cell, const StableId& id,
                                                          std::optional<size_t> limit) {
  Snapshot snapshot = TAVO_TRY(cell.snapshot());
  std::vector<NodeHistoryEntry> out;
  std::optional<Cid> head = snapshot.repo.head_commit_cid();
  if (!head) return out;
  const Blockstore& store = *snapshot.repo.blockstore();
  ChunkCache* cache = cell.chunk_cache().get();

  struct Loaded {
    std::shared_ptr<const Commit> commit;
    std::optional<Cid> version;
  };
  struct Queued {
    uint64_t time;
    Cid id;
  };
  std::unordered_map<Cid, Loaded, CidHash> loaded;
  std::priority_queue<Queued, std::vector<Queued>, Later<Queued>> queue;
  // Loads a commit with the node's version in it and queues it on the first visit only. The
  // returned pointer survives later insertions, as an unordered_map does not move its elements.
  auto visit = [&](const Cid& cid) -> Result<const Loaded*> {
    if (auto it = loaded.find(cid); it != loaded.end()) return &it->second;
    std::shared_ptr<const Commit> commit = TAVO_TRY(load_commit(store, cid));
    std::optional<Cid> version = TAVO_TRY(lookup(store, commit->nodes, ProllyKey(id), cache));
    queue.push({commit->time, cid});
    return &loaded.emplace(cid, Loaded{std::move(commit), std::move(version)}).first->second;
  };
  TAVO_TRY(visit(*head));
  while (!queue.empty() && (!limit || out.size() < *limit)) {
    Cid at = queue.top().id;
    queue.pop();
    const Loaded here = loaded.at(at);
    // A first commit counts only if it holds the node; a commit with parents counts unless some
    // parent has the same version. A merge that takes v2 from one side is therefore skipped, and
    // so is a commit where the node is missing before and after.
    bool changed = here.version.has_value() || !here.commit->parents.empty();
    for (const Cid& parent : here.commit->parents) {
      const Loaded* p = TAVO_TRY(visit(parent));
      if (p->version == here.version) changed = false;
    }
    // Skipped commits do not use up the limit, and their parents are already queued, so older
    // changes are still found.
    if (!changed) continue;
    std::shared_ptr<const Node> node;
    // Without a version the node was removed by this commit, and the entry carries a null node.
    if (here.version) {
      SharedBytes bytes = TAVO_TRY(store.get_required(*here.version));
      node = std::make_shared<const Node>(TAVO_TRY(decode_node(*bytes)));
    }
    out.push_back(
        {at, here.commit->time, here.commit->author, here.commit->message, std::move(node)});
  }
  return out;
}

}  // namespace tavo
