#include "pymodule/transaction.h"

#include <utility>

#include "pymodule/args.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/heap_type.h"
#include "pymodule/new_node.h"
#include "tavo/session/write_path.h"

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
  explicit CallGuard(TransactionData& tx) : tx_(tx), entered_(false) {
    if (tx.cell->inherited()) {
      raise_message(kInheritedAcrossFork);
    } else if (tx.in_call) {
      PyErr_SetString(PyExc_RuntimeError, "Transaction is already in use by another call");
    } else {
      entered_ = tx_.in_call = true;
    }
  }
  ~CallGuard() {
    if (entered_) tx_.in_call = false;
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  bool entered() const { return entered_; }

 private:
  TransactionData& tx_;
  bool entered_;
};

// The pending nodes are taken out once the write has the head: whatever
// happens next, they are gone from the object. The commit runs without the
// interpreter lock; the CallGuard keeps other calls off this object meanwhile.
PyObject* commit_pending(TransactionData& tx) {
  if (tx.committed) return raise_message(kAlreadyCommitted);
  CommitOptions options;
  options.author = tx.author;
  options.message = tx.message;
  auto committed = without_gil([&] {
    return tavo::write(*tx.cell, std::move(options), [&](Transaction& txn) -> Result<bool> {
      std::vector<PendingNode> pending = std::exchange(tx.pending, {});
      for (PendingNode& p : pending) {
        Cid cid = TAVO_TRY(txn.add_node(std::move(p.node)));
        if (p.embedding) TAVO_TRY(txn.add_embedding(cid, std::move(*p.embedding)));
      }
      return true;
    });
  });
  if (!committed) return raise_session_error(committed.error());
  tx.committed = true;
  return text_to_py((*committed)->op_id().to_string()).release();
}

constexpr const char* kAddNodeNames[] = {"ntype", "summary", "props", "content"};
constexpr Params kAddNodeParams{"add_node", kAddNodeNames, 4, 1};

PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    PyObject* a[4];
    Node node;
    if (!bind_args(kAddNodeParams, args, nargs, kwnames, a) ||
        !build_new_node(a[0], a[1], a[2], a[3], node)) {
      return nullptr;
    }
    OwnedRef id = text_to_py(node.id.to_string());
    if (!id) return nullptr;
    tx.pending.push_back(PendingNode{std::move(node), std::nullopt});
    return id.release();
  });
}

constexpr const char* kAddEmbeddingNames[] = {"model", "values"};
constexpr Params kAddEmbeddingParams{"add_embedding_f32", kAddEmbeddingNames, 2, 2};

PyObject* add_embedding_f32(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    PyObject* a[2];
    std::string model;
    std::vector<float> values;
    if (!bind_args(kAddEmbeddingParams, args, nargs, kwnames, a) ||
        !convert_arg(a[0], "model", model) || !convert_arg(a[1], "values", values)) {
      return nullptr;
    }
    if (tx.pending.empty()) return raise_message(kEmbeddingBeforeNode);
    if (values.size() > UINT32_MAX) return raise_message(kVectorTooLong);
    tx.pending.back().embedding = EmbeddingEntry{model, f32_embedding(model, values)};
    Py_RETURN_NONE;
  });
}

PyObject* commit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    return commit_pending(tx);
  });
}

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
    bool clean_exit = a[0] == nullptr;
    if (clean_exit && !tx.committed && !tx.pending.empty()) {
      OwnedRef op_id = OwnedRef::steal(commit_pending(tx));
      if (!op_id) return nullptr;
    }
    Py_RETURN_FALSE;
  });
}

PyObject* pending_count(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    TransactionData& tx = data_of(self);
    CallGuard call(tx);
    if (!call.entered()) return nullptr;
    return PyLong_FromSize_t(tx.pending.size());
  });
}

PyMethodDef kMethods[] = {
    {"add_node", as_method(add_node), METH_FASTCALL | METH_KEYWORDS,
     "add_node($self, ntype, summary=None, props=None, content=None)\n--\n\n"
     "Queue a node for the pending commit. Returns the new UUID string\n"
     "immediately so callers can reference it without waiting for commit."},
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

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TransactionData>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.Transaction", instance_size<TransactionData>(), 0, kTypeFlags, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* transaction_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_transaction(std::shared_ptr<RepoCell> cell, std::string author, std::string message) {
  PyTypeObject* type = transaction_type();
  if (type == nullptr) return {};
  return new_instance(
      type,
      TransactionData{std::move(author), std::move(message), std::move(cell), {}, false, false});
}

}  // namespace tavo::py
