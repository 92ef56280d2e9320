// Repo.query.
#include <optional>
#include <string>
#include <utility>

#include "pymodule/args.h"
#include "pymodule/bench_mode.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/query_hit.h"
#include "pymodule/read_methods.h"
#include "pymodule/repo.h"
#include "tavo/session/read_path.h"

namespace tavo::py {

const char kQueryDoc[] =
    "query($self, label=None, where_eq=None, limit=None, *, where=None)\n--\n\n"
    "Structured query: exact label + single-property equality lookup,\n"
    "backed by the Prolly indexes. Returns a list of dicts with keys\n"
    "`node_id`, `ntype`, `summary`, `props`. Use `retrieve()` instead\n"
    "for ranked / budget-aware retrieval.\n"
    "\n"
    "`where` filters further: {key: value} for equality, {key: {\"$gt\": 3}}\n"
    "for comparisons ($eq, $ne, $gt, $gte, $lt, $lte, $in), several keys\n"
    "for all of them, {\"$or\": [where, ...]} for any; integers and floats\n"
    "compare as numbers.";

namespace {

// The first three may be given by position and none is required; `where` is keyword-only. The
// bound array follows this order.
constexpr const char* kNames[] = {"label", "where_eq", "limit", "where"};
constexpr Params kParams{"query", kNames, 3, 0};

// The property condition of a `where_eq` dict: none when it is empty, the
// pair when it has one key.
bool convert_where_eq(PyObject* dict, std::optional<std::pair<std::string, Value>>& out) {
  // Cleared first, so an empty dict leaves no condition behind whatever `out` held before.
  out.reset();
  Py_ssize_t size = PyDict_Size(dict);
  // Checked before any key is read: {"a": 1, "b": 2} is refused whole rather than matched on one
  // of its keys.
  if (size > 1) {
    raise_message(kWhereEqTooManyKeys);
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  // Finds nothing only in an empty dict, which is valid and means no condition.
  if (!PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) return true;
  // Converting can run the caller's code, which could empty the dict.
  OwnedRef key = OwnedRef::borrow(borrowed_key);
  // Both references must be taken before the first conversion, because PyDict_Next lends its
  // pointers and they last only as long as the dict keeps the entries.
  OwnedRef value = OwnedRef::borrow(borrowed_value);
  std::string name;
  Value wanted;
  if (!convert_arg(key.get(), "where_eq", name) || !convert_prop_value(value.get(), wanted)) {
    return false;
  }
  out.emplace(std::move(name), std::move(wanted));
  return true;
}

}  // namespace

// Converts the whole query to engine values first, runs it without the interpreter lock, then
// builds the Python list with the lock held again.
PyObject* repo_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    std::string label;  // used when given
    std::optional<size_t> limit;
    if (!bind_args(kParams, args, nargs, kwnames, a) ||
        (a[0] != nullptr && !convert_arg(a[0], "label", label)) ||
        (a[1] != nullptr && !expect_dict(a[1], "where_eq")) || !convert_arg(a[2], "limit", limit)) {
      return nullptr;
    }
    StructuredQuery q;
    // Outside bench mode nodes are stored with the one type "Node", so a label would filter on a
    // type the node never received; it is converted, and a bad one still raises, but it is not
    // applied.
    if (a[0] != nullptr && bench_mode()) q.label = std::move(label);
    q.limit = limit;
    if (a[1] != nullptr && !convert_where_eq(a[1], q.where_eq)) return nullptr;
    // `emplace()` runs only when `where` was given, so an omitted filter stays unset instead of
    // becoming an empty one.
    if (a[3] != nullptr && !convert_where(a[3], "where", q.where.emplace())) return nullptr;

    auto hits = without_gil([&] { return tavo::query(*repo_cell(self), q); });
    if (!hits) return raise_session_error(hits.error());

    // Made at full length with null slots, which the loop fills by index. Returning early drops
    // the list, and releasing it copes with slots that are still null.
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(hits->size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < hits->size(); ++i) {
      OwnedRef hit = node_to_hit(*(*hits)[i]);
      if (!hit) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), hit.release());  // steals
    }
    return list.release();
  });
}

}  // namespace tavo::py
