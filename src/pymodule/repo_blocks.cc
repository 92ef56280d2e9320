// Repo.reachable_blocks, read_blocks, put_blocks, adopt_heads and verify.
#include "pymodule/repo_blocks.h"

#include <string>
#include <utility>
#include <vector>

#include "pymodule/args.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/repo.h"
#include "tavo/session/block_transfer.h"
#include "tavo/session/verify.h"

namespace tavo::py {

// CPython takes the text up to the `--` line as the method's `__text_signature__` and shows only
// the rest as `__doc__`, which works only while the text begins with the method's own name. The
// extern declaration in the header gives these arrays external linkage; const alone would keep
// them local to this file.
const char kReachableBlocksDoc[] =
    "reachable_blocks($self, roots=None)\n--\n\n"
    "The CIDs (text) of every block reachable from the current operation\n"
    "(a view's own), each once, the operation first: its history, views,\n"
    "commits, trees and nodes. With `roots` (CID texts), from those\n"
    "blocks instead.";
const char kReadBlocksDoc[] =
    "read_blocks($self, cids)\n--\n\n"
    "The raw bytes stored under each CID (text) of `cids`, in order;\n"
    "None for one that is not stored.";
const char kPutBlocksDoc[] =
    "put_blocks($self, blocks)\n--\n\n"
    "Store raw blocks, a sequence of (cid, bytes) pairs, after recomputing\n"
    "each CID from its bytes. A mismatch, or a hash function that cannot\n"
    "be recomputed, raises; the blocks before it stay stored, unreachable\n"
    "until a head names them.";
const char kAdoptHeadsDoc[] =
    "adopt_heads($self, op_ids)\n--\n\n"
    "Make the operations `op_ids` (CID texts) heads beside the current one\n"
    "and move to their merge. Every block reachable from them must be\n"
    "stored (see put_blocks); otherwise nothing changes.";

const char kVerifyDoc[] =
    "verify($self, *, deep=False)\n--\n\n"
    "Check the repository: every block reachable from the current\n"
    "operation read and its CID recomputed, every tree checked for key\n"
    "order and the chunk boundary rule, the storage's own checks (a\n"
    "file's page checksums), and with `deep` the head's index set\n"
    "against a fresh build. Returns a dict: `problems` (a list of lines,\n"
    "empty when all is intact), `blocks`, `chunks`, `index_checked`,\n"
    "`storage_checked`.";

namespace {

constexpr const char* kVerifyNames[] = {"deep"};
// The two numbers follow the signature texts: how many arguments may be positional, then how many
// are required. `deep` is keyword-only and optional, hence 0 and 0, while `roots` may be
// positional but may be left out, hence 1 and 0.
constexpr Params kVerifyParams{"verify", kVerifyNames, 0, 0};
constexpr const char* kRootsNames[] = {"roots"};
constexpr Params kReachableParams{"reachable_blocks", kRootsNames, 1, 0};
constexpr const char* kCidsNames[] = {"cids"};
constexpr Params kReadParams{"read_blocks", kCidsNames, 1, 1};
constexpr const char* kBlocksNames[] = {"blocks"};
constexpr Params kPutParams{"put_blocks", kBlocksNames, 1, 1};
constexpr const char* kOpIdsNames[] = {"op_ids"};
constexpr Params kAdoptParams{"adopt_heads", kOpIdsNames, 1, 1};

// Calls `each(item)` for the items of a list or tuple; TypeError otherwise.
template <class Fn>
bool for_each_item(PyObject* seq, const char* name, Fn each) {
  // PySequence_Tuple accepts anything iterable, so without this test a single CID passed as a str
  // would be split into its characters.
  if (!PyList_Check(seq) && !PyTuple_Check(seq)) {
    PyErr_Format(PyExc_TypeError, "%s must be a list or tuple", name);
    return false;
  }
  // The tuple holds its own references, so the borrowed items handed to `each` stay alive and the
  // count stays fixed even if the caller's list is changed meanwhile.
  OwnedRef fast = OwnedRef::steal(PySequence_Tuple(seq));
  if (!fast) return false;
  Py_ssize_t n = PyTuple_Size(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `each` must set a Python exception before it returns false, since the callers then return
    // null without setting one.
    if (!each(PyTuple_GetItem(fast.get(), i))) return false;
  }
  return true;
}

// Appends in input order and keeps duplicates, so a position in `out` matches the position in
// `seq`. On failure `out` still holds the items before the bad one; the callers drop it.
bool convert_cids(PyObject* seq, const char* name, std::vector<Cid>& out) {
  return for_each_item(seq, name, [&](PyObject* item) {
    std::string text;
    Cid cid;
    if (!convert_cid(item, name, text, cid)) return false;
    out.push_back(cid);
    return true;
  });
}

}  // namespace

PyObject* repo_reachable_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::vector<Cid> roots;
    // `roots` stays an empty vector when the argument is left out, and an empty list leads to the
    // very same call, so both start from the current operation.
    if (!bind_args(kReachableParams, args, nargs, kwnames, a) ||
        (a[0] && !convert_cids(a[0], "roots", roots))) {
      return nullptr;
    }
    // The arguments are plain C++ values by now, so the walk can run while other Python threads
    // proceed. Python objects are created again only after the interpreter lock is back.
    auto cids = without_gil([&] { return reachable_blocks(*repo_cell(self), roots); });
    if (!cids) return raise_session_error(cids.error());
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(cids->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < cids->size(); ++i) {
      OwnedRef text = text_to_py((*cids)[i].to_string());
      if (!text) return nullptr;
      // PyList_SetItem takes over the reference, hence release(). Slots not yet filled are null,
      // which list deallocation tolerates, so the early return above frees a partial list
      // correctly.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text.release());
    }
    return list.release();
  });
}

PyObject* repo_read_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::vector<Cid> cids;
    if (!bind_args(kReadParams, args, nargs, kwnames, a) || !convert_cids(a[0], "cids", cids)) {
      return nullptr;
    }
    auto blocks = without_gil([&] { return read_blocks(*repo_cell(self), cids); });
    if (!blocks) return raise_session_error(blocks.error());
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(blocks->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < blocks->size(); ++i) {
      // A null entry means the block is not stored and becomes None, which keeps the later results
      // at their positions. A stored block of zero bytes gives b"" instead.
      const SharedBytes& b = (*blocks)[i];
      OwnedRef item =
          b ? OwnedRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()),
                                                        static_cast<Py_ssize_t>(b->size())))
            : OwnedRef::borrow(Py_None);
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
  });
}

PyObject* repo_put_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::vector<std::pair<Cid, Bytes>> blocks;
    if (!bind_args(kPutParams, args, nargs, kwnames, a)) return nullptr;
    // Every pair is converted before put_blocks runs, so a malformed third pair stores nothing at
    // all. That differs from a CID mismatch found during storing, which leaves the earlier blocks
    // in place.
    bool ok = for_each_item(a[0], "blocks", [&](PyObject* pair) {
      // Only a tuple of exactly two passes; a two-item list is refused too. The check must come
      // first because the items are then fetched by fixed index.
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "blocks must hold (cid, bytes) pairs");
        return false;
      }
      std::string text;
      Cid cid;
      Bytes bytes;
      if (!convert_cid(PyTuple_GetItem(pair, 0), "blocks", text, cid) ||
          !convert_arg(PyTuple_GetItem(pair, 1), "blocks", bytes)) {
        return false;
      }
      blocks.emplace_back(cid, std::move(bytes));
      return true;
    });
    if (!ok) return nullptr;
    // The block bytes are handed over by move, so `blocks` must not be used after this call.
    auto done = without_gil([&] { return put_blocks(*repo_cell(self), std::move(blocks)); });
    if (!done) return raise_session_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* repo_adopt_heads(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::vector<Cid> ops;
    if (!bind_args(kAdoptParams, args, nargs, kwnames, a) || !convert_cids(a[0], "op_ids", ops)) {
      return nullptr;
    }
    // All ids go to the session in one call, after each text has been converted, so a bad text
    // anywhere in the list fails before the cell is touched.
    auto done = without_gil([&] { return adopt_heads(*repo_cell(self), ops); });
    if (!done) return raise_session_error(done.error());
    Py_RETURN_NONE;
  });
}

PyObject* repo_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    bool deep = false;
    if (!bind_args(kVerifyParams, args, nargs, kwnames, a) || !convert_flag(a[0], "deep", deep)) {
      return nullptr;
    }
    auto report = without_gil([&] { return verify_repository(*repo_cell(self), deep); });
    // Only a check that could not be carried out raises. Damage that was found is returned as
    // lines in `problems`, so a caller has to look at that list and not rely on an exception.
    if (!report) return raise_session_error(report.error());
    OwnedRef problems = OwnedRef::steal(PyList_New(0));
    if (!problems) return nullptr;
    for (const std::string& line : report->problems) {
      OwnedRef text = text_to_py(line);
      // PyList_Append adds its own reference, unlike PyList_SetItem, so `text` keeps its reference
      // and drops it at the end of each turn.
      if (!text || PyList_Append(problems.get(), text.get()) != 0) return nullptr;
    }
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    // A null `value` means its creation failed with an exception set; passing that on as false
    // lets conversions be written directly as arguments. The dict adds its own reference, and
    // `value` drops the other one.
    auto set = [&](const char* key, OwnedRef value) {
      return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
    };
    // `dict` is tested first because `set` uses it unchecked. The chain stops at the first
    // failure, so that failure's exception is the one raised.
    if (!dict || !set("problems", std::move(problems)) ||
        !set("blocks", OwnedRef::steal(PyLong_FromUnsignedLongLong(report->blocks))) ||
        !set("chunks", OwnedRef::steal(PyLong_FromUnsignedLongLong(report->chunks))) ||
        !set("index_checked", OwnedRef::borrow(report->index_checked ? Py_True : Py_False)) ||
        !set("storage_checked", OwnedRef::borrow(report->storage_checked ? Py_True : Py_False))) {
      return nullptr;
    }
    return dict.release();
  });
}

}  // namespace tavo::py
