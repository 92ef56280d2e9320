/*
 * Defines the Python type Repo, whose instances hold a shared RepoCell. Write methods convert
 * their arguments with the interpreter lock held, stage one write, commit it through the cell with
 * the lock released, and then raise or return the id or flag. Reads of the head take a snapshot
 * through `snapshot_of`. Python objects are made after the snapshot is gone, and waits on the cell
 * happen without the interpreter lock, so a thread holding the cell can still finish. Several
 * Python objects may share one cell.
 */
#include "pymodule/repo.h"

#include <string>

#include "pymodule/args.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/heap_type.h"
#include "pymodule/new_node.h"
#include "pymodule/open_repo.h"
#include "pymodule/read_methods.h"
#include "pymodule/refresh.h"
#include "pymodule/repo_blocks.h"
#include "pymodule/repo_reads.h"
#include "pymodule/transaction.h"
#include "tavo/session/compact.h"
#include "tavo/session/node_writes.h"
#include "tavo/session/open_repo.h"

#ifdef TAVO_WITH_TEST_HOOKS
#include "pymodule/test_hooks.h"
#endif

namespace tavo::py {
namespace {

constexpr char kRepoDoc[] =
    "A tavo repository pinned at the current head operation.\n"
    "\n"
    "Wraps the engine's `tavo::ReadonlyRepo` in a shared, mutex-guarded\n"
    "cell so that a commit made from Python can swap in the new head view\n"
    "in place. All methods are thread-safe; the mutex only contends under\n"
    "simultaneous writes, which is rare in single-agent use.";

PyObject* init_memory(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    Result<ReadonlyRepo> repo = init_memory_repo();
    if (!repo) return raise_engine_error(repo.error());
    // Leaves `process_bound` at its default, whereas opening by path passes true.
    return new_repo(std::move(*repo)).release();
  });
}

// Python objects are made only after the cell is unlocked: making one can run
// arbitrary Python code, which must never run under the mutex.
PyObject* op_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Declared outside the block so that the text outlives the snapshot, which ends with the
    // block.
    std::string text;
    {
      SessionResult<Snapshot> head = snapshot_of(*repo_cell(self));
      if (!head) return raise_session_error(head.error());
      text = head->repo.op_id().to_string();
    }
    return text_to_py(text).release();
  });
}

// Follows the same pattern as `op_id`: the CID is copied out of the snapshot, and its text is made
// once the snapshot is gone.
PyObject* head_commit_cid(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::optional<Cid> commit;
    {
      SessionResult<Snapshot> head = snapshot_of(*repo_cell(self));
      if (!head) return raise_session_error(head.error());
      commit = head->repo.head_commit_cid();
    }
    // A repository without commits has no head commit, which is a normal answer and not an error.
    if (!commit) Py_RETURN_NONE;
    return text_to_py(commit->to_string()).release();
  });
}

// The commit options of a write: `author` and `message`, then the optional
// `agent_id` and `task_id`.
bool convert_commit_options(PyObject* author, PyObject* message, PyObject* agent_id,
                            PyObject* task_id, CommitOptions& out) {
  // Stops at the first failure, so the exception raised is for the first bad option in this order.
  return convert_arg(author, "author", out.author) &&
         convert_arg(message, "message", out.message) &&
         convert_arg(agent_id, "agent_id", out.agent_id) &&
         convert_arg(task_id, "task_id", out.task_id);
}

// Raises the refusal of a cell that takes no writes (closed, read-only).
bool writable(RepoCell& cell) {
  // A cell can be closed and read-only at once. Being closed is then what the message reports,
  // since that refusal holds for reads too.
  if (cell.read_only()) {
    raise_message(cell.closed() ? kRepoClosed : kRepoReadOnly);
    return false;
  }
  if (cell.closed()) {
    raise_message(kRepoClosed);
    return false;
  }
  return true;
}

// Names are listed in the order of the bound array, with the keyword-only ones last; the indexes
// used in the method below must follow any change here.
constexpr const char* kTransactionNames[] = {"author", "message", "agent_id", "task_id"};
// As in the other tables here, the first number is how many parameters may be positional and the
// second how many are required.
constexpr Params kTransactionParams{"transaction", kTransactionNames, 2, 2};

PyObject* transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    CommitOptions options;
    // The cell is checked after the arguments, so a bad argument is reported even on a closed
    // Repo. The check makes the failure come at `transaction()` rather than at a later write.
    if (!bind_args(kTransactionParams, args, nargs, kwnames, a) ||
        !convert_commit_options(a[0], a[1], a[2], a[3], options) || !writable(*repo_cell(self))) {
      return nullptr;
    }
    // The transaction receives the shared cell itself, so it works on the same state as this Repo
    // and sees it being closed.
    return new_transaction(repo_cell(self), std::move(options)).release();
  });
}

// Commits `writes` through the Repo's cell; null with an exception set, or
// what landed.
std::optional<WritesLanded> land_writes(PyObject* self, CommitOptions options,
                                        std::vector<StagedWrite> writes) {
  // The result has two layers. The outer one fails when the session could not carry out the
  // commit, the inner one when the engine refused a write. Each has its own mapping to an
  // exception. The lambda moves `options` and `writes` out, so neither may be used afterwards.
  auto landed = without_gil(
      [&] { return commit_writes(*repo_cell(self), std::move(options), std::move(writes)); });
  if (!landed) {
    raise_session_error(landed.error());
    return std::nullopt;
  }
  if (!*landed) {
    raise_refusal(landed->error());
    return std::nullopt;
  }
  // The first dereference opens the session result and the second the refusal result; both were
  // tested above.
  return std::move(**landed);
}

// `sparse` sits at index 6, before the commit options at 7 and 8, because it is the first
// keyword-only parameter.
constexpr const char* kCommitNodeNames[] = {"author",  "message", "ntype",    "summary", "props",
                                            "content", "sparse",  "agent_id", "task_id"};
// Six may be positional, up to `content`, and the first three are required.
constexpr Params kCommitNodeParams{"commit_node", kCommitNodeNames, 6, 3};

// Commits one new node. Its id is minted during conversion, before the commit, so the text
// returned is known without asking the engine.
PyObject* commit_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[9];
    CommitOptions options;
    Node node;
    // `sparse_embed` is created only when `sparse` was given; without it the node has no sparse
    // embedding at all, rather than an empty one.
    if (!bind_args(kCommitNodeParams, args, nargs, kwnames, a) ||
        !convert_commit_options(a[0], a[1], a[7], a[8], options) ||
        !build_new_node(a[2], a[3], a[4], a[5], node) ||
        (a[6] != nullptr && !convert_sparse(a[6], "sparse", node.sparse_embed.emplace()))) {
      return nullptr;
    }
    // Copied before the node is moved into the write, since the id is needed for the return value.
    const StableId id = node.id;
    std::vector<StagedWrite> writes;
    writes.push_back(NodeAddition{std::move(node), std::nullopt});
    if (!land_writes(self, std::move(options), std::move(writes))) return nullptr;
    return text_to_py(id.to_string()).release();
  });
}

constexpr const char* kDeleteNodeNames[] = {"author",     "message",  "id",
                                            "with_edges", "agent_id", "task_id"};
constexpr Params kDeleteNodeParams{"delete_node", kDeleteNodeNames, 3, 3};

// Removing an absent node is not an error here: the call succeeds and returns False.
PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    CommitOptions options;
    std::string id_text;
    StableId id;
    bool with_edges = false;
    if (!bind_args(kDeleteNodeParams, args, nargs, kwnames, a) ||
        !convert_commit_options(a[0], a[1], a[4], a[5], options) ||
        !convert_id(a[2], "id", id_text, id) || !convert_flag(a[3], "with_edges", with_edges)) {
      return nullptr;
    }
    std::vector<StagedWrite> writes;
    // Both the id and the edge choice travel in one write, so the node and its edges go in a
    // single commit.
    writes.push_back(NodeRemoval{id, with_edges});
    std::optional<WritesLanded> landed = land_writes(self, std::move(options), std::move(writes));
    if (!landed) return nullptr;
    // One write was staged, so the front entry of `existed` answers for it.
    return PyBool_FromLong(landed->existed.front());
  });
}

constexpr const char* kUpdateNodeNames[] = {
    "author",    "message",         "id",          "summary",  "props",
    "embedding", "keep_embeddings", "props_merge", "agent_id", "task_id"};
// Everything after `id` is keyword-only, so an edit has to name what it changes.
constexpr Params kUpdateNodeParams{"update_node", kUpdateNodeNames, 3, 3};

// Commits a revision of an existing node under the same id. Options that are omitted stay unset in
// the edit, which is how the old summary or props are kept.
PyObject* update_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[10];
    CommitOptions options;
    std::string id_text;
    StableId id;
    NodeEdit edit;
    if (!bind_args(kUpdateNodeParams, args, nargs, kwnames, a) ||
        !convert_commit_options(a[0], a[1], a[8], a[9], options) ||
        !convert_id(a[2], "id", id_text, id) ||
        !convert_node_edit(a[3], a[4], a[5], a[6], a[7], edit)) {
      return nullptr;
    }
    std::vector<StagedWrite> writes;
    writes.push_back(NodeRevision{id, std::move(edit)});
    // Commits directly instead of through `land_writes`, which would raise the general refusal
    // before the reason could be looked at.
    auto landed = without_gil(
        [&] { return commit_writes(*repo_cell(self), std::move(options), std::move(writes)); });
    if (!landed) return raise_session_error(landed.error());
    if (!*landed) {
      const WriteRefusal& refusal = landed->error();
      // The caller's own text for the id, as given.
      if (refusal.reason == WriteRefusal::Reason::kNoNode)
        return raise_message(kNoNodeWithId, id_text);
      return raise_refusal(refusal);
    }
    // Made from the parsed id, not echoed from `id_text`, so the result does not depend on how the
    // caller spelled it.
    return text_to_py(id.to_string()).release();
  });
}

constexpr const char* kAddEdgeNames[] = {"author", "message", "src",      "dst",
                                         "etype",  "props",   "agent_id", "task_id"};
constexpr Params kAddEdgeParams{"add_edge", kAddEdgeNames, 5, 5};

// Commits one new edge. The engine reports a missing endpoint by id, and this method turns that
// back into the caller's text for it.
PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[8];
    CommitOptions options;
    std::string src_text, dst_text;
    Edge edge;
    if (!bind_args(kAddEdgeParams, args, nargs, kwnames, a) ||
        !convert_commit_options(a[0], a[1], a[6], a[7], options) ||
        !convert_new_edge(a[2], a[3], a[4], a[5], src_text, dst_text, edge)) {
      return nullptr;
    }
    // The ids are copied out before the move below: one for the return value, the other to tell
    // which endpoint a refusal means.
    const StableId id = edge.id;
    const StableId src = edge.src;
    std::vector<StagedWrite> writes;
    writes.push_back(EdgeAddition{std::move(edge)});
    auto landed = without_gil(
        [&] { return commit_writes(*repo_cell(self), std::move(options), std::move(writes)); });
    if (!landed) return raise_session_error(landed.error());
    if (!*landed) {
      const WriteRefusal& refusal = landed->error();
      if (refusal.reason == WriteRefusal::Reason::kNoNode) {
        // The refusal carries one id. If it equals `src` the source is named, otherwise the
        // target. For an edge from a node to itself both ids match, and the text given for `src`
        // is used.
        return raise_message(kNoNodeWithId, refusal.id == src ? src_text : dst_text);
      }
      return raise_refusal(refusal);
    }
    return text_to_py(id.to_string()).release();
  });
}

PyObject* close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Waits for calls running on other threads, which need the interpreter
    // lock to finish.
    without_gil([&] { repo_cell(self)->close(); });
    Py_RETURN_NONE;
  });
}

PyObject* compact(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // The `tavo::` prefix is needed, as the plain name would find this method itself.
    SessionResult<void> done = without_gil([&] { return tavo::compact(*repo_cell(self)); });
    if (!done) return raise_session_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* enter_context(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Entering opens nothing, since the Repo is already open; it only refuses one that was closed
    // earlier, before the body of the `with` runs.
    if (repo_cell(self)->closed()) return raise_message(kRepoClosed);
    // `as` binds this same Repo. The method must return a reference of its own, because `self` is
    // borrowed.
    return OwnedRef::borrow(self).release();
  });
}

constexpr const char* kExitNames[] = {"exc_type", "exc_value", "traceback"};
constexpr Params kExitParams{"__exit__", kExitNames, 3, 0};

// Closes the Repo whether or not the body raised; the three arguments are bound to check the call
// and then left unused.
PyObject* exit_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!bind_args(kExitParams, args, nargs, kwnames, a)) return nullptr;
    // Released for the same reason as in `close`: calls on other threads may need the interpreter
    // lock before the cell can close.
    without_gil([&] { repo_cell(self)->close(); });
    // A false result tells Python not to swallow an exception raised in the body.
    Py_RETURN_FALSE;
  });
}

// The flags of an entry must match its function's parameters, because CPython calls through the
// cast pointer by the flags alone. METH_STATIC entries make a Repo and have no instance to work
// on. The table must outlive the type, whose method descriptors point into it, and the null entry
// marks its end.
PyMethodDef kMethods[] = {
    {"init_memory", as_method(init_memory), METH_NOARGS | METH_STATIC,
     "init_memory()\n--\n\n"
     "Initialise a fresh in-memory repository. Useful for tests,\n"
     "notebooks, and agent sessions that don't need persistence."},
    {"open_or_init", as_method(open_or_init), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     kOpenOrInitDoc},
    {"op_id", as_method(op_id), METH_NOARGS,
     "op_id($self)\n--\n\n"
     "Current operation ID as a CID string. Advances on every commit."},
    {"head_commit_cid", as_method(head_commit_cid), METH_NOARGS,
     "head_commit_cid($self)\n--\n\n"
     "CID string of the current head commit, or `None` for a\n"
     "freshly-initialised repo with no commits yet."},
    {"transaction", as_method(transaction), METH_FASTCALL | METH_KEYWORDS,
     "transaction($self, author, message, *, agent_id=None, task_id=None)\n--\n\n"
     "Open a write transaction. Returns a context manager that commits\n"
     "on successful exit and silently abandons on exception.\n"
     "\n"
     "`agent_id` and `task_id` are stored in the commit and the operation."},
    {"commit_node", as_method(commit_node), METH_FASTCALL | METH_KEYWORDS,
     "commit_node($self, author, message, ntype, summary=None, props=None, content=None, *, "
     "sparse=None, agent_id=None, task_id=None)\n--\n\n"
     "Commit a single node in one round trip. Returns the new node's\n"
     "UUID as a string. For multiple-node commits, use a transaction.\n"
     "\n"
     "Accepts summary, props (scalar values only - str, int, float,\n"
     "bool), and optional content bytes.\n"
     "\n"
     "`sparse` is the node's sparse embedding (see `Transaction.add_node`);\n"
     "`agent_id` and `task_id` are stored in the commit and the operation,\n"
     "as on every write method."},
    {"delete_node", as_method(delete_node), METH_FASTCALL | METH_KEYWORDS,
     "delete_node($self, author, message, id, *, with_edges=False, agent_id=None, "
     "task_id=None)\n--\n\n"
     "Remove a node by UUID and commit.\n"
     "\n"
     "The node is no longer reachable from the new head commit's node\n"
     "tree; prior commits that referenced it remain addressable by\n"
     "their CIDs (tavo's history is append-only). Edges incident to\n"
     "the node are NOT auto-removed; remove them explicitly if needed.\n"
     "\n"
     "Returns `True` if the node existed at the previous head, `False`\n"
     "otherwise. Either way, a commit is produced.\n"
     "\n"
     "With `with_edges=True` every edge from or to the node is removed in\n"
     "the same commit."},
    {"update_node", as_method(update_node), METH_FASTCALL | METH_KEYWORDS,
     "update_node($self, author, message, id, *, summary=None, props=None, embedding=None, "
     "keep_embeddings=False, props_merge=False, agent_id=None, task_id=None)\n--\n\n"
     "Supersede an existing node's summary and/or props by committing a\n"
     "new node with the same UUID. The old node blob is still addressable\n"
     "by its CID; new queries at HEAD see the new version.\n"
     "\n"
     "`summary=None` / `props=None` leave the old value in place; pass\n"
     "`summary=\"\"` to explicitly clear the summary.\n"
     "\n"
     "Raises `KeyError` if no node with `id` exists at the current head.\n"
     "\n"
     "`props_merge=True` updates only the given keys and keeps the rest.\n"
     "A changed node starts without embeddings: `embedding=(model, vector)`\n"
     "attaches one to the new version, `keep_embeddings=True` copies the\n"
     "stored version's embeddings (and sparse embedding) to it."},
    {"add_edge", as_method(add_edge), METH_FASTCALL | METH_KEYWORDS,
     "add_edge($self, author, message, src, dst, etype, *, props=None, agent_id=None, "
     "task_id=None)\n--\n\n"
     "Commit an edge of type `etype` from node `src` to node `dst` in one\n"
     "round trip; returns the new edge's UUID string. Raises `KeyError`\n"
     "if an endpoint does not exist at the current head."},
    {"compact", as_method(compact), METH_NOARGS,
     "compact($self)\n--\n\n"
     "Rewrite the repository file densely and give its free space back\n"
     "to the file system. Nothing stored changes: every node, commit and\n"
     "operation reads as before. A crash during it leaves the file as it\n"
     "was before or after one of its steps, never damaged. Writes wait\n"
     "until it is done; reads go on meanwhile. Does nothing on an\n"
     "in-memory repository."},
    {"refresh", as_method(repo_refresh), METH_NOARGS, kRefreshDoc},
    {"retrieve", as_method(repo_retrieve), METH_FASTCALL | METH_KEYWORDS, kRetrieveDoc},
    {"reachable_blocks", as_method(repo_reachable_blocks), METH_FASTCALL | METH_KEYWORDS,
     kReachableBlocksDoc},
    {"read_blocks", as_method(repo_read_blocks), METH_FASTCALL | METH_KEYWORDS, kReadBlocksDoc},
    {"put_blocks", as_method(repo_put_blocks), METH_FASTCALL | METH_KEYWORDS, kPutBlocksDoc},
    {"adopt_heads", as_method(repo_adopt_heads), METH_FASTCALL | METH_KEYWORDS, kAdoptHeadsDoc},
    {"verify", as_method(repo_verify), METH_FASTCALL | METH_KEYWORDS, kVerifyDoc},
    {"query", as_method(repo_query), METH_FASTCALL | METH_KEYWORDS, kQueryDoc},
    {"get", as_method(repo_get), METH_FASTCALL | METH_KEYWORDS, kGetDoc},
    {"edges", as_method(repo_edges), METH_FASTCALL | METH_KEYWORDS, kEdgesDoc},
    {"log", as_method(repo_log), METH_FASTCALL | METH_KEYWORDS, kLogDoc},
    {"at", as_method(repo_at), METH_FASTCALL | METH_KEYWORDS, kAtDoc},
    {"diff", as_method(repo_diff), METH_FASTCALL | METH_KEYWORDS, kDiffDoc},
    {"node_history", as_method(repo_node_history), METH_FASTCALL | METH_KEYWORDS, kNodeHistoryDoc},
    {"open", as_method(open_existing), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kOpenDoc},
    {"close", as_method(close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Close the repository now: a repository file is closed and unlocked\n"
     "when this returns. Calls running on other threads finish first;\n"
     "later calls on this Repo, its transactions and its `at()` views\n"
     "raise `TavoError`. Closing again does nothing; closing an `at()`\n"
     "view closes only the view."},
    {"__enter__", as_method(enter_context), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit_context), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
     "Close the repository (see `close`)."},
#ifdef TAVO_WITH_TEST_HOOKS
    {"_test_hook", as_method(repo_test_hook), METH_FASTCALL | METH_KEYWORDS,
     "_test_hook($self, action, value=None)\n--\n\nTest support; inert unless TAVO_TEST_HOOKS=1."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// CPython reads the slots up to the zero entry. The dealloc slot must name the same payload type
// as the instance size in the spec, or the wrong object would be destroyed.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRepoDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RepoData>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The part of the name before the last dot becomes the type's `__module__`. The 0 is the item
// size: instances have a fixed length.
PyType_Spec kSpec = {"zudeda.Repo", instance_size<RepoData>(), 0, kTypeFlags, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

// May return null when the type cannot be made, so callers test it before use.
PyTypeObject* repo_type() {
  return lazy_type(g_type, kSpec);
}

// Makes a new cell for the repository, so the result shares no state with an existing Repo object.
OwnedRef new_repo(ReadonlyRepo repo, bool process_bound) {
  return new_repo_for(std::make_shared<RepoCell>(std::move(repo), process_bound));
}

// Wraps a cell that may already be in use elsewhere: objects made from the same cell see each
// other's commits, and the cell lives until its last holder is gone.
OwnedRef new_repo_for(std::shared_ptr<RepoCell> cell) {
  PyTypeObject* type = repo_type();
  // An empty result passes the failure on; callers that `release()` it then return null to Python.
  if (type == nullptr) return {};
  return new_instance(type, RepoData{std::move(cell)});
}

// `self` must be a Repo instance. The reference points into its payload and is valid only while
// that object lives, which a running method call ensures for its own `self`.
const std::shared_ptr<RepoCell>& repo_cell(PyObject* self) {
  return payload_of<RepoData>(self).cell;
}

// Must be called with the interpreter lock held. The first attempt does not wait, which spares the
// uncontended case a release and retake of that lock.
SessionResult<Snapshot> snapshot_of(RepoCell& cell) {
  // The outer optional is empty when the attempt gave no answer. An answer may itself be an error,
  // and it is returned as it is rather than tried again.
  if (std::optional<SessionResult<Snapshot>> head = cell.try_snapshot()) {
    return std::move(*head);
  }
  // The waiting form runs with the interpreter lock released, so the thread that holds the cell
  // can take that lock and finish.
  return without_gil([&] { return cell.snapshot(); });
}

}  // namespace tavo::py
