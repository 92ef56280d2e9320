/*
 * Implements the Python Transaction class: its methods turn Python arguments into C++ nodes, edges
 * and edits, stage them in one in-memory pending set, and a commit hands that whole set to the
 * repo cell. Entry points first take a CallGuard, which also protects the per-object scratch
 * vector and the committed flag. Conversion and checks come before staging, so a refused argument
 * leaves the pending set as it was. Checks that consult the repository see the pending writes too,
 * so a node staged a moment ago can already be updated or linked. Staging order matters, because
 * an embedding goes to the node added last.
 */
#include "pymodule/transaction.h"

#include <utility>

#include "pymodule/args.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/heap_type.h"
#include "pymodule/new_node.h"
#include "tavo/retrieve/vector_math.h"
#include "tavo/session/node_writes.h"

namespace tavo::py {
namespace {

constexpr char kTransactionDoc[] =
    "A write transaction returned by `Repo.transaction(...)`. Usable as a\n"
    "context manager:\n"
    "\n"
    "```python\n"
    "with repo.transaction(author=\"me\", message=\"seed\") as tx:\n"
    "    tx.add_node(\"Memory\", summary=\"Alice lives in Berlin\")\n"
    "    tx.add_node(\"Memory\", summary=\"Bob moved to Paris\")\n"
    "# commit happens on clean exit; on exception nothing is committed\n"
    "```";

// Reads the C++ payload stored inside the Python object. There is no type check here, so `self`
// must be an instance made from kSpec.
TransactionData& data_of(PyObject* self) {
  return payload_of<TransactionData>(self);
}

// Lets one call at a time into a Transaction: commit() may wait for the repo
// cell's mutex with the interpreter lock released, and a second call on the
// same object meanwhile (from another thread, or nested through a caller's
// conversion hook) would see its state half-changed. Refuses every call in a
// forked child of the process that opened the repository.
class CallGuard {
 public:
  // Check entered() after construction: on refusal the Python exception is already set and the
  // caller must return null at once. The flag is tested and set with the interpreter lock held, so
  // a plain bool is enough. The fork test comes first, so a child process gets the fork message
  // even if the flag was copied as true.
  explicit CallGuard(TransactionData& tx) : tx_(tx), entered_(false) {
    if (tx.cell->inherited()) {
      raise_message(kInheritedAcrossFork);
    } else if (tx.in_call) {
      PyErr_SetString(PyExc_RuntimeError, "Transaction is already in use by another call");
    } else {
      entered_ = tx_.in_call = true;
    }
  }
  // Only the guard that set the flag clears it. Without the entered_ test, a refused nested call
  // would unlock the object while the outer call is still running.
  ~CallGuard() {
    if (entered_) tx_.in_call = false;
  }
  // A copy would clear in_call twice, the first time while the original guard still holds the
  // object.
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  bool entered() const { return entered_; }

 private:
  TransactionData& tx_;
  bool entered_;
};

// The pending writes are taken out when the commit starts: whatever happens
// next, they are gone from the object. The commit runs without the
// interpreter lock; the CallGuard keeps other calls off this object meanwhile.
PyObject* commit_pending(TransactionData& tx) {
  // A transaction lands at most once; a second commit raises instead of returning the earlier op
  // id.
  if (tx.committed) return raise_message(kAlreadyCommitted);
  // The lambda must not touch Python objects, since other threads may run Python code while it
  // works. It uses only C++ state reached through `tx`.
  auto landed = without_gil([&] { return commit_writes(*tx.cell, tx.options, tx.pending); });
  // Two layers of failure: the outer result reports a session error, the inner one a commit that
  // was refused. Both return before `committed` is set, so a failed commit does not mark the
  // transaction as finished.
  if (!landed) return raise_session_error(landed.error());
  if (!*landed) return raise_refusal(landed->error());
  // Set before the op id becomes a str: if making that str fails, the commit has still landed and
  // must not be run again.
  tx.committed = true;
  return text_to_py((*landed)->repo.op_id().to_string()).release();
}

// The object's repository, unless it was closed.
bool usable(const TransactionData& tx) {
  if (!tx.cell->closed()) return true;
  raise_message(kRepoClosed);
  return false;
}

// Checks vectors about to be staged; raises on a problem.
bool check_vectors(TransactionData& tx, const std::string& model, size_t length,
                   std::span<const float> values) {
  // The result nests an optional in a session result: an error means the check could not be done,
  // an empty optional means the vectors are fine, and a value describes the problem. The
  // interpreter lock is released here, so `values` must be C++ memory that no Python code can
  // change.
  auto problem =
      without_gil([&] { return check_embedding(*tx.cell, tx.pending, model, length, values); });
  if (!problem) {
    raise_session_error(problem.error());
    return false;
  }
  if (!*problem) return true;
  // The first star unwraps the session result, the second the optional; both were tested just
  // above.
  const EmbeddingProblem& p = **problem;
  if (p.kind == EmbeddingProblem::Kind::kNotFinite) {
    raise_message(kNonFiniteEmbedding, std::to_string(p.index));
  } else {
    // Any kind other than kNotFinite is reported as a length mismatch, so a new EmbeddingProblem
    // kind needs its own branch here.
    raise_embedding_length(model, p.expected, p.found);
  }
  return false;
}

// Raises KeyError unless node `id` is present once the pending writes land.
bool check_present(TransactionData& tx, const StableId& id, const std::string& id_text) {
  // Looks at the repository and the pending writes together, so an edge may point at a node added
  // earlier in the same transaction. `id_text` is the caller's spelling of the id and serves only
  // for the error message.
  SessionResult<bool> present = without_gil([&] { return node_present(*tx.cell, tx.pending, id); });
  if (!present) {
    raise_session_error(present.error());
    return false;
  }
  if (!*present) {
    raise_message(kNoNodeWithId, id_text);
    return false;
  }
  return true;
}

// Runs `body` as a method of the object: one call at a time, and only while
// its repository is open.
template <class Fn>
PyObject* method(PyObject* self, Fn body) {
  // The guard is built before usable() and lives until the body returns, so its destructor frees
  // the object on early returns as well. Bodies must not call another method of the same object,
  // which would be refused as a nested call.
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered() || !usable(tx)) return nullptr;
    return body(tx);
  });
}

// The id's text as a Python str, formatted without a heap string: a bulk
// load returns one per node.
OwnedRef id_to_py(const StableId& id) {
  // A UUID's text is 32 hex digits and 4 hyphens, 36 characters in all. The buffer has no room for
  // a terminating zero, so the length is passed along explicitly.
  char text[36];
  id.format_into(text);
  return text_to_py(std::string_view(text, sizeof text));
}

// Nodes kept from earlier loads for the map of a props dict (none when
// `props` is not a dict).
std::vector<MapNode> spare_nodes_for(TransactionData& tx, PyObject* props) {
  std::vector<MapNode> spare;
  if (props != nullptr && PyDict_Check(props)) {
    // The dict's size is the number of nodes asked for: a dict with 3 keys asks for 3.
    tx.cell->spare_map_nodes().take(static_cast<size_t>(PyDict_Size(props)), spare);
  }
  return spare;
}

// The order here fixes the slots of `a` in add_node: a[0] is ntype and a[4] is sparse. Reordering
// the names means renumbering those uses.
constexpr const char* kAddNodeNames[] = {"ntype", "summary", "props", "content", "sparse"};
// At most four arguments may be positional and one is required, which leaves the fifth, sparse,
// keyword-only as the docstring says.
constexpr Params kAddNodeParams{"add_node", kAddNodeNames, 4, 1};

// Builds the node in a local variable and stages it last, so a bad props value or sparse map
// discards the local and leaves the transaction unchanged.
PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[5];
    Node node;
    if (!bind_args(kAddNodeParams, args, nargs, kwnames, a)) return nullptr;
    std::vector<MapNode> spare = spare_nodes_for(tx, a[2]);
    if (!build_new_node(a[0], a[1], a[2], a[3], node, &spare)) return nullptr;
    // emplace() creates the empty sparse embedding that convert_sparse then fills. Without the
    // argument the field stays unset, which differs from an empty embedding.
    if (a[4] != nullptr && !convert_sparse(a[4], "sparse", node.sparse_embed.emplace())) {
      return nullptr;
    }
    // The str is made before staging for two reasons: the node is moved away below, and a failed
    // allocation must not leave a queued node whose id the caller never received.
    OwnedRef id = id_to_py(node.id);
    if (!id) return nullptr;
    tx.pending.add(NodeAddition{std::move(node), std::nullopt});
    return id.release();
  });
}

// A per-node argument of add_nodes: None, or a sequence of `n` items.
bool per_node(PyObject* obj, const char* name, size_t n, OwnedRef& list) {
  // An omitted argument succeeds and leaves `list` empty; item_or_null() then yields null for each
  // node.
  if (obj == nullptr) return true;
  // A str or bytes is itself a sequence and must be refused by name: with three summaries,
  // props="abc" would otherwise pass as three items.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyDict_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence with one item per summary",
                 name);
    return false;
  }
  // Takes a private list copy, so Python code run during later conversions cannot change the
  // length that is checked here.
  list = OwnedRef::steal(PySequence_List(obj));
  if (!list) return false;
  if (static_cast<size_t>(PyList_Size(list.get())) != n) {
    raise_message(kAddNodesLength, name);
    return false;
  }
  return true;
}

// Returns a borrowed pointer, or null for a missing list or a None item. Callers wrap it in
// OwnedRef::borrow to hold a reference while conversion runs. The index must be below the checked
// length, since the result of PyList_GetItem is not tested for failure.
PyObject* item_or_null(const OwnedRef& list, size_t i) {
  if (!list) return nullptr;
  PyObject* item = PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i));
  return item == Py_None ? nullptr : item;
}

// The rows of an embeddings argument: a 2-D buffer, or a sequence of vectors
// of one length.
bool convert_rows(PyObject* obj, size_t n, size_t& dim, std::vector<float>& values) {
  // On success `values` holds the rows one after another and row i starts at i * dim: with dim 4,
  // row 2 covers elements 8 to 11.
  std::vector<size_t> shape;
  switch (read_float_buffer(obj, "embeddings", values, shape)) {
    case BufferRead::kFailed:
      return false;
    case BufferRead::kRead:
      // A flat buffer is refused even if its length would divide evenly by n, since the row length
      // would be a guess.
      if (shape.size() != 2) {
        PyErr_Format(PyExc_TypeError,
                     "argument 'embeddings': expected a 2-dimensional buffer, got %zu dimensions",
                     shape.size());
        return false;
      }
      if (shape[0] != n) {
        raise_message(kAddNodesLength, "embeddings");
        return false;
      }
      dim = shape[1];
      return true;
    // Not a buffer, so fall through to the sequence path below.
    case BufferRead::kNone:
      break;
  }
  OwnedRef rows;
  if (!per_node(obj, "embeddings", n, rows)) return false;
  values.clear();
  std::vector<float> row;
  for (size_t i = 0; i < n; ++i) {
    // Holds its own reference to the item, because converting it may run Python code that drops
    // other references.
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(rows.get(), static_cast<Py_ssize_t>(i)));
    if (!convert_arg(item.get(), "embeddings", row)) return false;
    // The first row sets the length for the rest: rows of 3, 3 and 2 floats fail at the third.
    // With no rows at all, `dim` keeps the caller's 0.
    if (i == 0) dim = row.size();
    if (row.size() != dim) {
      PyErr_SetString(PyExc_ValueError, "add_nodes(): every embedding needs the same length");
      return false;
    }
    values.insert(values.end(), row.begin(), row.end());
  }
  return true;
}

// Slots follow this order, not the docstring's: embeddings is a[4] and content is a[5].
constexpr const char* kAddNodesNames[] = {"ntype", "summaries",  "props",
                                          "model", "embeddings", "content"};
// Both positional arguments are required; the remaining four are keyword-only.
constexpr Params kAddNodesParams{"add_nodes", kAddNodesNames, 2, 2};

// Every node is built before any is staged: a failure stages none.
PyObject* add_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[6];
    std::string ntype;
    OwnedRef summaries;
    if (!bind_args(kAddNodesParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "ntype", ntype)) {
      return nullptr;
    }
    // A plain str would otherwise be split into one node per character.
    if (PyUnicode_Check(a[1]) || PyBytes_Check(a[1]) || !PySequence_Check(a[1])) {
      PyErr_SetString(PyExc_TypeError, "argument 'summaries': expected a sequence of str");
      return nullptr;
    }
    summaries = OwnedRef::steal(PySequence_List(a[1]));
    if (!summaries) return nullptr;
    // Taken from the private copy, so `n` stays valid for the length checks and for both loops
    // below.
    const auto n = static_cast<size_t>(PyList_Size(summaries.get()));
    OwnedRef props, content;
    std::string model;
    size_t dim = 0;
    std::vector<float> vectors;
    if (!per_node(a[2], "props", n, props) ||
        (a[3] != nullptr && !convert_arg(a[3], "model", model)) ||
        !per_node(a[5], "content", n, content)) {
      return nullptr;
    }
    if (a[4] != nullptr) {
      // A model without embeddings is accepted and has no effect; embeddings without a model have
      // no name to be stored under and are refused.
      if (a[3] == nullptr) return raise_message(kEmbeddingsWithoutModel);
      if (!convert_rows(a[4], n, dim, vectors)) return nullptr;
      if (dim > UINT32_MAX) return raise_message(kVectorTooLong);
      // All rows are checked in one call, before any node is built. With no nodes there are no
      // vectors to check, so an empty load skips it.
      if (n > 0 && !check_vectors(tx, model, dim, vectors)) return nullptr;
    }
    // Worked out once and shared by the whole batch, since add_nodes takes a single type.
    const std::string type = node_type(std::move(ntype));
    std::vector<NodeAddition> nodes(n);
    // The list starts with null slots filled in by the loop. If a later node fails, the
    // half-filled list is simply released, which Python lists allow.
    OwnedRef ids = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!ids) return nullptr;
    for (size_t i = 0; i < n; ++i) {
      OwnedRef summary = OwnedRef::borrow(item_or_null(summaries, i));
      OwnedRef node_props = OwnedRef::borrow(item_or_null(props, i));
      OwnedRef node_content = OwnedRef::borrow(item_or_null(content, i));
      Node& node = nodes[i].node;
      std::vector<MapNode> spare = spare_nodes_for(tx, node_props.get());
      if (!build_typed_node(type, summary.get(), node_props.get(), node_content.get(), node,
                            &spare)) {
        return nullptr;
      }
      OwnedRef id = id_to_py(node.id);
      if (!id) return nullptr;
      PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(i), id.release());  // steals
    }
    // Second pass, reached only once all nodes and id strings exist. Nothing in it calls back into
    // Python, so no conversion error can stop it halfway.
    for (size_t i = 0; i < n; ++i) {
      tx.pending.add(std::move(nodes[i]));
      if (a[4] != nullptr) {
        // Must directly follow the add of the same node, because an embedding attaches to the
        // latest addition. Adding all the nodes first would send every vector to the last one.
        // `model` is not moved, as each round needs it again.
        tx.pending.attach_embedding_f32(model,
                                        std::span<const float>(vectors.data() + i * dim, dim));
      }
    }
    return ids.release();
  });
}

constexpr const char* kAddEmbeddingNames[] = {"model", "values"};
constexpr Params kAddEmbeddingParams{"add_embedding_f32", kAddEmbeddingNames, 2, 2};

PyObject* add_embedding_f32(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[2];
    std::string model;
    // Borrows the object's scratch vector to save an allocation per call. The CallGuard makes this
    // sound: a nested call from a conversion hook is refused before it could overwrite the values.
    std::vector<float>& values = tx.vector_scratch;
    if (!bind_args(kAddEmbeddingParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "model", model) || !convert_arg(a[1], "values", values)) {
      return nullptr;
    }
    // Without an earlier node in the pending set, the vector would have nothing to attach to.
    if (!tx.pending.has_addition()) return raise_message(kEmbeddingBeforeNode);
    if (values.size() > UINT32_MAX) return raise_message(kVectorTooLong);
    if (!check_vectors(tx, model, values.size(), values)) return nullptr;
    // `model` can be moved because the check above was its last reader; `values` is passed without
    // a move so that the scratch vector keeps its storage.
    tx.pending.attach_embedding_f32(std::move(model), values);
    Py_RETURN_NONE;
  });
}

constexpr const char* kUpdateNodeNames[] = {"id",        "summary",         "props",
                                            "embedding", "keep_embeddings", "props_merge"};
// Only the id may be positional, so an update names each field it changes.
constexpr Params kUpdateNodeParams{"update_node", kUpdateNodeNames, 1, 1};

// Converts the id and the edit first, then confirms the node exists, then checks a new embedding.
// The revision is staged only after all three succeed.
PyObject* tx_update_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[6];
    std::string id_text;
    StableId id;
    NodeEdit edit;
    if (!bind_args(kUpdateNodeParams, args, nargs, kwnames, a) ||
        !convert_id(a[0], "id", id_text, id) ||
        !convert_node_edit(a[1], a[2], a[3], a[4], a[5], edit)) {
      return nullptr;
    }
    if (!check_present(tx, id, id_text)) return nullptr;
    if (edit.embedding) {
      const Embedding& e = edit.embedding->embedding;
      // check_vectors takes 32-bit floats, so the already converted embedding is expanded into a
      // temporary of e.dim elements. The edit itself keeps its stored form.
      std::vector<float> values(e.dim);
      embedding_to_f32(e, values);
      if (!check_vectors(tx, edit.embedding->model, e.dim, values)) return nullptr;
    }
    // `e` above refers into `edit`, so the edit may be moved only after the embedding check is
    // done.
    tx.pending.add(NodeRevision{id, std::move(edit)});
    Py_RETURN_NONE;
  });
}

constexpr const char* kDeleteNodeNames[] = {"id", "with_edges"};
constexpr Params kDeleteNodeParams{"delete_node", kDeleteNodeNames, 1, 1};

// Unlike update_node, this queues the removal without calling check_present, so it raises no
// KeyError of its own for an unknown id.
PyObject* tx_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[2];
    std::string id_text;
    StableId id;
    bool with_edges = false;
    if (!bind_args(kDeleteNodeParams, args, nargs, kwnames, a) ||
        !convert_id(a[0], "id", id_text, id) || !convert_flag(a[1], "with_edges", with_edges)) {
      return nullptr;
    }
    tx.pending.add(NodeRemoval{id, with_edges});
    Py_RETURN_NONE;
  });
}

constexpr const char* kAddEdgeNames[] = {"src", "dst", "etype", "props"};
constexpr Params kAddEdgeParams{"add_edge", kAddEdgeNames, 3, 3};

PyObject* tx_add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[4];
    std::string src_text, dst_text;
    Edge edge;
    // The `||` chain stops at the first failure, so one exception is set. If both endpoints are
    // missing, the KeyError names src.
    if (!bind_args(kAddEdgeParams, args, nargs, kwnames, a) ||
        !convert_new_edge(a[0], a[1], a[2], a[3], src_text, dst_text, edge) ||
        !check_present(tx, edge.src, src_text) || !check_present(tx, edge.dst, dst_text)) {
      return nullptr;
    }
    // Has to precede the move of `edge` below; a failure here also leaves no edge queued.
    OwnedRef id = text_to_py(edge.id.to_string());
    if (!id) return nullptr;
    tx.pending.add(EdgeAddition{std::move(edge)});
    return id.release();
  });
}

constexpr const char* kRemoveEdgeNames[] = {"id"};
constexpr Params kRemoveEdgeParams{"remove_edge", kRemoveEdgeNames, 1, 1};

// Checks only that the id converts; whether such an edge exists is not looked up here.
PyObject* tx_remove_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return method(self, [&](TransactionData& tx) -> PyObject* {
    PyObject* a[1];
    std::string id_text;
    StableId id;
    if (!bind_args(kRemoveEdgeParams, args, nargs, kwnames, a) ||
        !convert_id(a[0], "id", id_text, id)) {
      return nullptr;
    }
    tx.pending.add(EdgeRemoval{id});
    Py_RETURN_NONE;
  });
}

PyObject* commit(PyObject* self, PyObject*) {
  return method(self, [&](TransactionData& tx) { return commit_pending(tx); });
}

// Returns a new reference to the same object, which is what `as tx` binds. It does not go through
// method(), so a closed repository is not reported at this point.
PyObject* enter_context(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    if (tx.committed) return raise_message(kEnterCommitted);
    return OwnedRef::borrow(self).release();
  });
}

constexpr const char* kExitNames[] = {"exc_type", "exc_value", "traceback"};
// All three arguments are optional, so `__exit__()` called by hand with none counts as a clean
// exit.
constexpr Params kExitParams{"__exit__", kExitNames, 3, 0};

// Commits only on a clean exit with something pending; never swallows the
// block's exception.
PyObject* exit_context(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    PyObject* a[3];
    if (!bind_args(kExitParams, args, nargs, kwnames, a)) return nullptr;
    // Python passes None for all three when the block ends normally; this test relies on bind_args
    // storing null for None.
    bool clean_exit = a[0] == nullptr;
    // An explicit commit() inside the block leaves nothing for the exit to do. After an exception
    // the pending writes are neither committed nor cleared here.
    if (clean_exit && !tx.committed && !tx.pending.empty()) {
      // Tested only when there is something to commit, so closing the repository inside a block
      // that failed does not replace the block's own exception.
      if (!usable(tx)) return nullptr;
      // `__exit__` has no use for the op id; it is owned here so that its reference is released.
      OwnedRef op_id = OwnedRef::steal(commit_pending(tx));
      if (!op_id) return nullptr;
    }
    // A false result tells Python to let the block's exception, if there is one, carry on.
    Py_RETURN_FALSE;
  });
}

// Counts staged writes without asking the repository, so it still answers after the repository is
// closed.
PyObject* pending_count(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    return PyLong_FromSize_t(tx.pending.size());
  });
}

// CPython keeps pointers into this table, so it must have static storage and end with the null
// entry. The text of a docstring before `--` becomes the signature shown by help() and inspect,
// and has to be kept in step with the matching Params by hand.
PyMethodDef kMethods[] = {
    {"add_node", as_method(add_node), METH_FASTCALL | METH_KEYWORDS,
     "add_node($self, ntype, summary=None, props=None, content=None, *, sparse=None)\n--\n\n"
     "Queue a node for the pending commit. Returns the new UUID string\n"
     "immediately so callers can reference it without waiting for commit.\n"
     "\n"
     "`sparse` ({term: weight}, a term an int index or a str token) is the\n"
     "node's sparse embedding, ranked by `retrieve(sparse=...)`. A NaN or\n"
     "infinite float in `props` raises ValueError at once."},
    {"add_nodes", as_method(add_nodes), METH_FASTCALL | METH_KEYWORDS,
     "add_nodes($self, ntype, summaries, *, props=None, model=None, embeddings=None, "
     "content=None)\n--\n\n"
     "Queue one node per summary; returns their UUID strings in order.\n"
     "\n"
     "`props` and `content` give one item (or None) per node; `embeddings`\n"
     "is a 2-D float32 array (one row per node, e.g. numpy) or a list of\n"
     "vectors, stored under `model`. Nothing is queued when any item fails."},
    {"update_node", as_method(tx_update_node), METH_FASTCALL | METH_KEYWORDS,
     "update_node($self, id, *, summary=None, props=None, embedding=None, "
     "keep_embeddings=False, props_merge=False)\n--\n\n"
     "Queue a new version of node `id` (as `Repo.update_node` does) for\n"
     "the pending commit. Raises `KeyError` if no such node exists at the\n"
     "head or among the pending writes."},
    {"delete_node", as_method(tx_delete_node), METH_FASTCALL | METH_KEYWORDS,
     "delete_node($self, id, *, with_edges=False)\n--\n\n"
     "Queue the removal of node `id` (and, with `with_edges`, of every\n"
     "edge from or to it) for the pending commit."},
    {"add_edge", as_method(tx_add_edge), METH_FASTCALL | METH_KEYWORDS,
     "add_edge($self, src, dst, etype, *, props=None)\n--\n\n"
     "Queue an edge of type `etype` from node `src` to node `dst`; returns\n"
     "the new edge's UUID string. Raises `KeyError` if an endpoint exists\n"
     "neither at the head nor among the pending writes."},
    {"remove_edge", as_method(tx_remove_edge), METH_FASTCALL | METH_KEYWORDS,
     "remove_edge($self, id)\n--\n\n"
     "Queue the removal of edge `id` for the pending commit."},
    {"add_embedding_f32", as_method(add_embedding_f32), METH_FASTCALL | METH_KEYWORDS,
     "add_embedding_f32($self, model, values)\n--\n\n"
     "Attach an f32 embedding to the most recently added node. Errors\n"
     "if called before any `add_node`. The embedding is staged on\n"
     "the pending write and routed into the embedding sidecar at\n"
     "commit time, so the resulting NodeCid is independent of the\n"
     "embedding bytes (and therefore of ORT thread-count drift)."},
    {"commit", as_method(commit), METH_NOARGS,
     "commit($self)\n--\n\n"
     "Commit the pending writes. Returns the new op-id CID string.\n"
     "Usually invoked implicitly by the context manager."},
    {"__enter__", as_method(enter_context), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(exit_context), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"},
    {"pending_count", as_method(pending_count), METH_NOARGS, "pending_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The zero entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TransactionData>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The part of the name before the last dot becomes the class's `__module__`. The instance size has
// to cover the TransactionData payload that data_of() reads.
PyType_Spec kSpec = {"zudeda.Transaction", instance_size<TransactionData>(), 0, kTypeFlags, kSlots};

// Null until transaction_type() first succeeds in creating the class.
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* transaction_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_transaction(std::shared_ptr<RepoCell> cell, CommitOptions options) {
  PyTypeObject* type = transaction_type();
  // The exception is already set; the empty OwnedRef passes the failure on to the caller.
  if (type == nullptr) return {};
  // The values are positional and must follow the field order of TransactionData: options, cell,
  // pending, committed, in_call, vector_scratch. Swapping the two bool fields there would still
  // compile.
  return new_instance(type,
                      TransactionData{std::move(options), std::move(cell), {}, false, false, {}});
}

}  // namespace tavo::py
