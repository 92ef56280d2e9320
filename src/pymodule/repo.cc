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
    return new_repo(std::move(*repo)).release();
  });
}

// Python objects are made only after the cell is unlocked: making one can run
// arbitrary Python code, which must never run under the mutex.
PyObject* op_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SessionResult<ReadonlyRepo> head = snapshot_of(*repo_cell(self));
    if (!head) return raise_session_error(head.error());
    return text_to_py(head->op_id().to_string()).release();
  });
}

PyObject* head_commit_cid(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SessionResult<ReadonlyRepo> head = snapshot_of(*repo_cell(self));
    if (!head) return raise_session_error(head.error());
    std::optional<Cid> commit = head->head_commit_cid();
    if (!commit) Py_RETURN_NONE;
    return text_to_py(commit->to_string()).release();
  });
}

constexpr const char* kTransactionNames[] = {"author", "message"};
constexpr Params kTransactionParams{"transaction", kTransactionNames, 2, 2};

PyObject* transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string author, message;
    if (!bind_args(kTransactionParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "author", author) || !convert_arg(a[1], "message", message)) {
      return nullptr;
    }
    return new_transaction(repo_cell(self), std::move(author), std::move(message)).release();
  });
}

CommitOptions commit_options(std::string author, std::string message) {
  CommitOptions options;
  options.author = std::move(author);
  options.message = std::move(message);
  return options;
}

constexpr const char* kCommitNodeNames[] = {"author",  "message", "ntype",
                                            "summary", "props",   "content"};
constexpr Params kCommitNodeParams{"commit_node", kCommitNodeNames, 6, 3};

PyObject* commit_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[6];
    std::string author, message;
    Node node;
    if (!bind_args(kCommitNodeParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "author", author) || !convert_arg(a[1], "message", message) ||
        !build_new_node(a[2], a[3], a[4], a[5], node)) {
      return nullptr;
    }
    const StableId id = node.id;
    auto committed = without_gil([&] {
      return tavo::write(*repo_cell(self), commit_options(std::move(author), std::move(message)),
                         [&](Transaction& txn) -> Result<bool> {
                           TAVO_TRY(txn.add_node(std::move(node)));
                           return true;
                         });
    });
    if (!committed) return raise_session_error(committed.error());
    return text_to_py(id.to_string()).release();
  });
}

// The `id` argument of delete_node and update_node, in any accepted UUID form.
bool parse_id(const std::string& text, StableId& out) {
  Result<StableId> id = StableId::parse(text);
  if (!id) {
    raise_message(kInvalidUuid, id.error().inner_message());
    return false;
  }
  out = *id;
  return true;
}

constexpr const char* kDeleteNodeNames[] = {"author", "message", "id"};
constexpr Params kDeleteNodeParams{"delete_node", kDeleteNodeNames, 3, 3};

PyObject* delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    std::string author, message, id_text;
    StableId id;
    if (!bind_args(kDeleteNodeParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "author", author) || !convert_arg(a[1], "message", message) ||
        !convert_arg(a[2], "id", id_text) || !parse_id(id_text, id)) {
      return nullptr;
    }
    SessionResult<bool> existed = without_gil([&] {
      return tavo::delete_node(*repo_cell(self),
                               commit_options(std::move(author), std::move(message)), id);
    });
    if (!existed) return raise_session_error(existed.error());
    return PyBool_FromLong(*existed);
  });
}

constexpr const char* kUpdateNodeNames[] = {"author", "message", "id", "summary", "props"};
constexpr Params kUpdateNodeParams{"update_node", kUpdateNodeNames, 3, 3};

PyObject* update_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[5];
    std::string author, message, id_text;
    StableId id;
    std::string summary;  // used when given
    NodeEdit edit;
    if (!bind_args(kUpdateNodeParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "author", author) || !convert_arg(a[1], "message", message) ||
        !convert_arg(a[2], "id", id_text) || !parse_id(id_text, id) ||
        (a[3] != nullptr && !convert_arg(a[3], "summary", summary)) ||
        !convert_props(a[4], "props", edit.props)) {
      return nullptr;
    }
    if (a[3] != nullptr) edit.summary = std::move(summary);
    SessionResult<bool> updated = without_gil([&] {
      return tavo::update_node(*repo_cell(self),
                               commit_options(std::move(author), std::move(message)), id,
                               std::move(edit));
    });
    if (!updated) return raise_session_error(updated.error());
    if (!*updated) return raise_message(kNoNodeWithId, id_text);
    return text_to_py(id.to_string()).release();
  });
}

PyObject* compact(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SessionResult<void> done = without_gil([&] { return tavo::compact(*repo_cell(self)); });
    if (!done) return raise_session_error(done.error());
    Py_RETURN_NONE;
  });
}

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
     "transaction($self, author, message)\n--\n\n"
     "Open a write transaction. Returns a context manager that commits\n"
     "on successful exit and silently abandons on exception."},
    {"commit_node", as_method(commit_node), METH_FASTCALL | METH_KEYWORDS,
     "commit_node($self, author, message, ntype, summary=None, props=None, content=None)\n--\n\n"
     "Commit a single node in one round trip. Returns the new node's\n"
     "UUID as a string. For multiple-node commits, use a transaction.\n"
     "\n"
     "Accepts summary, props (scalar values only - str, int, float,\n"
     "bool), and optional content bytes."},
    {"delete_node", as_method(delete_node), METH_FASTCALL | METH_KEYWORDS,
     "delete_node($self, author, message, id)\n--\n\n"
     "Remove a node by UUID and commit.\n"
     "\n"
     "The node is no longer reachable from the new head commit's node\n"
     "tree; prior commits that referenced it remain addressable by\n"
     "their CIDs (tavo's history is append-only). Edges incident to\n"
     "the node are NOT auto-removed; remove them explicitly if needed.\n"
     "\n"
     "Returns `True` if the node existed at the previous head, `False`\n"
     "otherwise. Either way, a commit is produced."},
    {"update_node", as_method(update_node), METH_FASTCALL | METH_KEYWORDS,
     "update_node($self, author, message, id, *, summary=None, props=None)\n--\n\n"
     "Supersede an existing node's summary and/or props by committing a\n"
     "new node with the same UUID. The old node blob is still addressable\n"
     "by its CID; new queries at HEAD see the new version.\n"
     "\n"
     "`summary=None` / `props=None` leave the old value in place; pass\n"
     "`summary=\"\"` to explicitly clear the summary.\n"
     "\n"
     "Raises `KeyError` if no node with `id` exists at the current head."},
    {"compact", as_method(compact), METH_NOARGS,
     "compact($self)\n--\n\n"
     "Rewrite the repository file densely and give its free space back\n"
     "to the file system. Nothing stored changes: every node, commit and\n"
     "operation reads as before. A crash during it leaves the file as it\n"
     "was before or after one of its steps, never damaged. Writes wait\n"
     "until it is done; reads go on meanwhile. Does nothing on an\n"
     "in-memory repository."},
    {"retrieve", as_method(repo_retrieve), METH_FASTCALL | METH_KEYWORDS, kRetrieveDoc},
    {"query", as_method(repo_query), METH_FASTCALL | METH_KEYWORDS, kQueryDoc},
#ifdef TAVO_WITH_TEST_HOOKS
    {"_test_hook", as_method(repo_test_hook), METH_FASTCALL | METH_KEYWORDS,
     "_test_hook($self, action, value=None)\n--\n\nTest support; inert unless TAVO_TEST_HOOKS=1."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRepoDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RepoData>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.Repo", instance_size<RepoData>(), 0, kTypeFlags, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* repo_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_repo(ReadonlyRepo repo, bool process_bound) {
  PyTypeObject* type = repo_type();
  if (type == nullptr) return {};
  return new_instance(type, RepoData{std::make_shared<RepoCell>(std::move(repo), process_bound)});
}

const std::shared_ptr<RepoCell>& repo_cell(PyObject* self) {
  return payload_of<RepoData>(self).cell;
}

SessionResult<ReadonlyRepo> snapshot_of(RepoCell& cell) {
  if (std::optional<SessionResult<ReadonlyRepo>> head = cell.try_snapshot()) {
    return std::move(*head);
  }
  return without_gil([&] { return cell.snapshot(); });
}

}  // namespace tavo::py
