// Repo.retrieve.
#include <optional>
#include <string>
#include <vector>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/read_methods.h"
#include "pymodule/repo.h"
#include "pymodule/retrieval_result.h"
#include "tavo/retrieve/vector_build.h"
#include "tavo/session/read_path.h"

namespace tavo::py {

// CPython takes the part up to the "--" line as the method's text signature, so that layout must
// stay as it is, and the parameters must agree with `kNames` and `kParams`.
const char kRetrieveDoc[] =
    "retrieve($self, text=None, label=None, vector=None, model=None, token_budget=None, "
    "limit=None, vector_weight=None, *, where=None, sparse=None, fusion=None, "
    "sparse_weight=None, candidates=None, since=None, until=None, include_deleted=False, "
    "expand=None)\n--\n\n"
    "Retrieve ranked, rendered nodes under a token budget. Returns a\n"
    "`RetrievalResult` whose `items` list is already packed to fit\n"
    "the budget in RRF-rank order.\n"
    "\n"
    "Releases both the internal repo mutex AND the Python GIL while\n"
    "the actual retrieval runs, so concurrent Python threads doing\n"
    "independent queries do not serialize on this call.\n"
    "\n"
    "Keyword-only: `where` (a filter as in `query`, applied before each\n"
    "lane takes its best `candidates`, default 256), `sparse` ({term:\n"
    "weight}, ranked against the nodes' sparse embeddings), `fusion`\n"
    "(\"score\" or \"rrf\") with `sparse_weight`, `since` / `until` (bounds\n"
    "in microseconds on the `tavo:created_at` property), `include_deleted`\n"
    "(keep tombstoned nodes) and `expand` (graph expansion: `hops`,\n"
    "`max_added`, `direction`, `etypes`, `ppr`).";

namespace {

// The order is a contract: `repo_retrieve` reads the bound arguments by these indexes, from 0 for
// "text" to 15 for "expand". Inserting a name shifts every later index there, and the size of its
// slot array must match as well.
constexpr const char* kNames[] = {"text",         "label",  "vector",          "model",
                                  "token_budget", "limit",  "vector_weight",   "where",
                                  "sparse",       "fusion", "sparse_weight",   "candidates",
                                  "since",        "until",  "include_deleted", "expand"};
// Seven parameters may be passed by position, the ones before `*` in the signature text, and none
// is required.
constexpr Params kParams{"retrieve", kNames, 7, 0};

// Reads the "ppr" entry: False leaves PageRank off, True takes the defaults, and a dict overrides
// them key by key. For example, {"iterations": 50} changes the iteration count and keeps the
// default damping and tolerance.
bool convert_ppr(PyObject* obj, std::optional<PprParams>& out) {
  out.reset();
  // Compares by identity, so 0 or 1 does not pass for a bool and goes on to the dict check.
  if (obj == Py_False) return true;
  PprParams params{0.85f, 20, 1e-6f};
  if (obj != Py_True) {
    if (!expect_dict(obj, "expand")) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      std::string name;
      if (!convert_arg(key, "expand", name)) return false;
      // The comma expression raises the error and yields false, and the prefix makes the message
      // name a nested key, such as "ppr.foo".
      bool ok = name == "damping"      ? convert_arg(value, "expand", params.damping)
                : name == "iterations" ? convert_arg(value, "expand", params.iterations)
                : name == "tolerance"  ? convert_arg(value, "expand", params.tolerance)
                                       : (raise_message(kBadExpandKey, "ppr." + name), false);
      if (!ok) return false;
    }
  }
  // Assigned only after every key has converted, so a failure leaves `out` empty.
  out = params;
  return true;
}

// The `expand` dict: hop expansion over the repository's edges, or PageRank
// over them with "ppr".
bool convert_expand(PyObject* obj, GraphExpand& out) {
  // An empty dict passes and leaves the defaults of `GraphExpand`. On failure `out` may be partly
  // filled, which does no harm because the caller then abandons its options.
  if (!expect_dict(obj, "expand")) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  OwnedRef held = OwnedRef::borrow(obj);
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string name;
    if (!convert_arg(key, "expand", name)) return false;
    // PyDict_Next lends its references, so the value is held while its conversion may run Python
    // code, such as the iteration of a custom "etypes" sequence.
    OwnedRef item = OwnedRef::borrow(value);
    bool ok = true;
    if (name == "hops") {
      uint64_t n = 0;
      ok = convert_arg(value, "expand", n);
      out.hops = n;
    } else if (name == "max_added") {
      uint64_t n = 0;
      ok = convert_arg(value, "expand", n);
      out.max_added = n;
    } else if (name == "direction") {
      std::string text;
      if (!convert_arg(value, "expand", text)) return false;
      if (text == "out") {
        out.direction = HopDirection::kOutgoing;
      } else if (text == "in") {
        out.direction = HopDirection::kIncoming;
      } else if (text == "both") {
        out.direction = HopDirection::kBoth;
      } else {
        return raise_message(kBadDirection), false;
      }
    } else if (name == "etypes") {
      // A str is itself a sequence and would be split into one label per character, "ab" becoming
      // "a" and "b", so it is refused first. Sets and other non-sequences are refused too.
      if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "argument 'expand': \"etypes\" takes a list of str");
        return false;
      }
      // Copies the sequence into a list of our own, so the loop below reads elements that the
      // caller's object no longer controls.
      OwnedRef list = OwnedRef::steal(PySequence_List(value));
      if (!list) return false;
      std::vector<std::string> labels;
      for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
        if (!convert_arg(PyList_GetItem(list.get(), i), "expand", labels.emplace_back())) {
          return false;
        }
      }
      out.edge_labels = std::move(labels);
    } else if (name == "ppr") {
      ok = convert_ppr(value, out.ppr);
    } else {
      return raise_message(kBadExpandKey, name), false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Works in three stages: convert every argument while holding the interpreter lock, run the
// retrieval without it on plain C++ data, then take the lock again to raise an error or build the
// result.
PyObject* repo_retrieve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Text and vector arguments count as given when their slot is set.
    PyObject* a[16];
    std::string text, label, model, fusion;
    std::vector<float> vector;
    std::optional<uint32_t> token_budget;
    std::optional<size_t> limit, candidates;
    std::optional<float> vector_weight, sparse_weight;
    std::optional<uint64_t> since, until;
    bool include_deleted = false;
    RetrieverOptions options;
    // The chain stops at the first failed conversion, whose exception is the one Python sees.
    // Slots tested against null have targets that cannot express "not given"; the others convert
    // into optionals, which can. `emplace()` runs only for a given argument, so an omitted filter,
    // sparse query or expansion stays unset.
    if (!bind_args(kParams, args, nargs, kwnames, a) ||
        (a[0] != nullptr && !convert_arg(a[0], "text", text)) ||
        (a[1] != nullptr && !convert_arg(a[1], "label", label)) ||
        (a[2] != nullptr && !convert_arg(a[2], "vector", vector)) ||
        (a[3] != nullptr && !convert_arg(a[3], "model", model)) ||
        !convert_arg(a[4], "token_budget", token_budget) || !convert_arg(a[5], "limit", limit) ||
        !convert_arg(a[6], "vector_weight", vector_weight) ||
        (a[7] != nullptr && !convert_where(a[7], "where", options.where.emplace())) ||
        (a[8] != nullptr && !convert_sparse(a[8], "sparse", options.sparse_query.emplace())) ||
        (a[9] != nullptr && !convert_arg(a[9], "fusion", fusion)) ||
        !convert_arg(a[10], "sparse_weight", sparse_weight) ||
        !convert_arg(a[11], "candidates", candidates) || !convert_arg(a[12], "since", since) ||
        !convert_arg(a[13], "until", until) ||
        !convert_flag(a[14], "include_deleted", include_deleted) ||
        (a[15] != nullptr && !convert_expand(a[15], options.graph_expand.emplace()))) {
      return nullptr;
    }
    // Checked only when given, since an omitted `fusion` leaves the string empty.
    if (a[9] != nullptr && fusion != "score" && fusion != "rrf") return raise_message(kBadFusion);
    const bool has_text = a[0] != nullptr;
    // Outside bench mode a label is accepted but has no effect, and no error is raised.
    const bool has_label = a[1] != nullptr && bench_mode();
    const bool has_vector = a[2] != nullptr;
    // A vector needs the model it belongs to. The reverse is allowed: a model without a vector is
    // simply not used.
    if (has_vector && a[3] == nullptr) return raise_message(kVectorWithoutModel);
    // The index diagnostics appear only when an index is built, so while they
    // are asked for every retrieval builds its own. Read under the
    // interpreter lock, which guards changes to the environment from Python.
    const bool keep_index = !vector_diagnostics_on();

    options.limit = limit;
    // Score fusion is the default: an omitted `fusion` is empty here and so differs from "rrf".
    options.score_fusion = fusion != "rrf";
    // The engine's default survives unless a value was given; `limit` and `token_budget` are
    // instead passed on even when empty.
    if (sparse_weight) options.sparse_weight = *sparse_weight;
    if (candidates) options.lane_top_k = *candidates;
    // Either bound alone is enough: `since=100` without `until` gives a window with no upper
    // bound.
    if (since || until) options.time_window = TimeWindow{since, until};
    options.include_tombstoned = include_deleted;
    options.token_budget = token_budget;
    if (has_text) options.text = std::move(text);
    if (has_label) options.label = std::move(label);
    if (vector_weight) options.vector_weight = *vector_weight;
    if (has_vector) {
      options.model = std::move(model);
      options.vector = std::move(vector);
    }
    // The lambda must not touch Python objects, because the interpreter lock is released while it
    // runs. Copying the items, which includes encoding each node again for its CID, is done inside
    // so that this work does not block other Python threads either.
    SessionResult<RetrievalResultData> result =
        without_gil([&]() -> SessionResult<RetrievalResultData> {
          RetrievalResult found =
              TAVO_TRY(tavo::retrieve(*repo_cell(self), std::move(options), keep_index));
          return result_data(found);
        });
    // Raised only here because setting a Python exception needs the interpreter lock, which is
    // held again by now.
    if (!result) return raise_session_error(result.error());
    return new_retrieval_result(std::move(*result)).release();
  });
}

}  // namespace tavo::py
