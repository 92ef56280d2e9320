/*
 * Answers Python's read calls by running a session function on the Repo's cell and turning the
 * result into dicts and lists. Each entry point binds and converts its arguments, makes the
 * session call without the interpreter lock, raises if that failed, and only then builds Python
 * objects. The helpers return an empty OwnedRef with an exception set when they fail, so callers
 * just pass null on. repo_at differs in its result: it wraps the cell of a past state in a new
 * Repo, on which the same methods work.
 */
#include "pymodule/repo_reads.h"

#include <optional>
#include <string>
#include <vector>

#include "pymodule/args.h"
#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/gil.h"
#include "pymodule/query_hit.h"
#include "pymodule/repo.h"
#include "tavo/retrieve/vector_math.h"
#include "tavo/session/history.h"
#include "tavo/session/read_path.h"

namespace tavo::py {

const char kGetDoc[] =
    "get($self, id, *, content=False, embeddings=False)\n--\n\n"
    "The node `id` at the head as a dict with the keys of a `query` hit\n"
    "plus `cid` (the node version's CID), or None when there is none.\n"
    "`content=True` adds `content` (bytes or None); `embeddings=True`\n"
    "adds `embeddings`, {model: list of float}. One tree lookup.";

// The defaults shown in the signature texts are only text. The real ones are set in the functions
// below, such as "out" in repo_edges, so both have to be changed together.
const char kEdgesDoc[] =
    "edges($self, id, *, direction=\"out\", etype=None, limit=None)\n--\n\n"
    "The edges of node `id` at the head, from the adjacency indexes:\n"
    "`direction` \"out\", \"in\" or \"both\" (outgoing first), only those of\n"
    "type `etype` when given, at most `limit`. Each a dict with `edge_id`,\n"
    "`src`, `dst`, `etype` and `props`.";

const char kLogDoc[] =
    "log($self, *, limit=None)\n--\n\n"
    "The operations behind the current state, newest first (every parent\n"
    "followed, each listed once, ties by op id). Each a dict with `op_id`,\n"
    "`parents`, `author`, `description`, `time` (microseconds) and\n"
    "`commit` (the view's head commit or None), plus `message` when the\n"
    "operation made that commit and `agent_id` / `task_id` when set.";

const char kAtDoc[] =
    "at($self, ref)\n--\n\n"
    "A read-only Repo at a past state: `ref` is an operation id or a\n"
    "commit CID (then the newest operation with that head commit). Reads\n"
    "work as on any Repo; writes raise `TavoError`. It shares this Repo's\n"
    "file and caches and is closed with it. An unknown `ref` raises\n"
    "`KeyError`.";

const char kDiffDoc[] =
    "diff($self, a, b=None)\n--\n\n"
    "The nodes added, removed and changed from state `a` to state `b`\n"
    "(operation ids or commit CIDs; `b` defaults to the current state):\n"
    "{\"added\": [...], \"removed\": [...], \"changed\": [...]}, each sorted.\n"
    "Reads only the tree chunks that differ.";

const char kNodeHistoryDoc[] =
    "node_history($self, id, *, limit=None)\n--\n\n"
    "The versions of node `id`, newest first: dicts with `commit`, `time`,\n"
    "`author`, `message`, `summary`, `props` and `deleted` (True for the\n"
    "commit that removed it).";

namespace {

// Accepts a null `value` so that a conversion can be nested in the call: its exception is kept and
// false comes back. The dict takes its own reference and `value` releases the other on return.
bool set_item(PyObject* dict, const char* key, OwnedRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Null from here means only that making the text failed; an absent CID is a valid None.
OwnedRef cid_or_none(const std::optional<Cid>& cid) {
  return cid ? text_to_py(cid->to_string()) : OwnedRef::borrow(Py_None);
}

// Keeps the order of `ids` and does no sorting of its own. An empty vector gives an empty list,
// while a null result means failure.
OwnedRef ids_to_list(const std::vector<StableId>& ids) {
  OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    OwnedRef text = text_to_py(ids[i].to_string());
    if (!text) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text.release());  // steals
  }
  return list;
}

// `convert` must return an owned reference, or an empty one with an exception set. One failing
// item discards the whole list, so callers never see a partial result.
template <class T, class Fn>
OwnedRef list_of(const std::vector<T>& items, Fn convert) {
  OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    OwnedRef item = convert(items[i]);
    if (!item) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

OwnedRef floats_to_list(const std::vector<float>& values) {
  // Each float is widened exactly to Python's double, so a stored 0.1f shows up as
  // 0.10000000149011612.
  return list_of(values, [](float v) { return OwnedRef::steal(PyFloat_FromDouble(v)); });
}

OwnedRef version_to_py(const NodeVersion& version, bool content, bool embeddings) {
  // Starting from the query hit's dict keeps the keys of `get` and `query` the same; a key added
  // in node_to_hit appears in both.
  OwnedRef hit = node_to_hit(*version.node);
  if (!hit || !set_item(hit.get(), "cid", text_to_py(version.cid.to_string()))) return {};
  if (content) {
    // None stands for a node without content, and content of zero bytes gives b"". When content
    // was not asked for, the key is missing altogether.
    const std::optional<Bytes>& bytes = version.node->content;
    OwnedRef value = bytes ? OwnedRef::steal(PyBytes_FromStringAndSize(
                                 reinterpret_cast<const char*>(bytes->data()),
                                 static_cast<Py_ssize_t>(bytes->size())))
                           : OwnedRef::borrow(Py_None);
    if (!set_item(hit.get(), "content", std::move(value))) return {};
  }
  if (embeddings) {
    OwnedRef map = OwnedRef::steal(PyDict_New());
    if (!map) return {};
    for (const EmbeddingEntry& entry : version.embeddings) {
      // The buffer gets its `dim` elements before decoding, so an embedding of dimension 3 becomes
      // a list of 3 floats.
      std::vector<float> values(entry.embedding.dim);
      embedding_to_f32(entry.embedding, values);
      OwnedRef list = floats_to_list(values);
      OwnedRef model = text_to_py(entry.model);
      // PyDict_SetItem does not take over references, so `model` and `list` still release their
      // own. If two entries had the same model, the later one would replace the earlier.
      if (!list || !model || PyDict_SetItem(map.get(), model.get(), list.get()) < 0) return {};
    }
    if (!set_item(hit.get(), "embeddings", std::move(map))) return {};
  }
  return hit;
}

OwnedRef edge_to_py(const Edge& edge) {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  // The chain stops at the first failed conversion, so no further key is built while an exception
  // is pending.
  if (!dict || !set_item(dict.get(), "edge_id", text_to_py(edge.id.to_string())) ||
      !set_item(dict.get(), "src", text_to_py(edge.src.to_string())) ||
      !set_item(dict.get(), "dst", text_to_py(edge.dst.to_string())) ||
      !set_item(dict.get(), "etype", text_to_py(edge.etype)) ||
      !set_item(dict.get(), "props", props_to_py(edge.props))) {
    return {};
  }
  return dict;
}

OwnedRef log_entry_to_py(const LogEntry& entry) {
  // `entry.op` is read without a test, so every log entry must carry its operation.
  const Operation& op = *entry.op;
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), "op_id", text_to_py(entry.op_id.to_string())) ||
      !set_item(dict.get(), "parents",
                list_of(op.parents, [](const Cid& c) { return text_to_py(c.to_string()); })) ||
      !set_item(dict.get(), "author", text_to_py(op.author)) ||
      !set_item(dict.get(), "description", text_to_py(op.description)) ||
      !set_item(dict.get(), "time", OwnedRef::steal(PyLong_FromUnsignedLongLong(op.time))) ||
      !set_item(dict.get(), "commit", cid_or_none(entry.commit))) {
    return {};
  }
  // These three keys are left out when unset, whereas `commit` is present even when it is None.
  // Python callers therefore have to test for the key here and for the value there.
  if (entry.message && !set_item(dict.get(), "message", text_to_py(*entry.message))) return {};
  if (op.agent_id && !set_item(dict.get(), "agent_id", text_to_py(*op.agent_id))) return {};
  if (op.task_id && !set_item(dict.get(), "task_id", text_to_py(*op.task_id))) return {};
  return dict;
}

OwnedRef history_entry_to_py(const NodeHistoryEntry& entry) {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return {};
  // A null node marks the commit that removed it. Such an entry still has all its keys, with
  // `summary` None, `props` an empty dict and `deleted` True. A live node without a summary also
  // gives None, so only `deleted` tells the two apart.
  const Node* node = entry.node.get();
  OwnedRef summary = node && node->summary ? text_to_py(*node->summary) : OwnedRef::borrow(Py_None);
  OwnedRef props = node ? props_to_py(node->props) : OwnedRef::steal(PyDict_New());
  if (!set_item(dict.get(), "commit", text_to_py(entry.commit.to_string())) ||
      !set_item(dict.get(), "time", OwnedRef::steal(PyLong_FromUnsignedLongLong(entry.time))) ||
      !set_item(dict.get(), "author", text_to_py(entry.author)) ||
      !set_item(dict.get(), "message", text_to_py(entry.message)) ||
      !set_item(dict.get(), "summary", std::move(summary)) ||
      !set_item(dict.get(), "props", std::move(props)) ||
      !set_item(dict.get(), "deleted", OwnedRef::borrow(node ? Py_False : Py_True))) {
    return {};
  }
  return dict;
}

// The order of the names fixes the slots the functions read: a[2] in repo_get is `embeddings`.
// Adding a name means enlarging the `a` array there, and inserting one in the middle shifts every
// later index.
constexpr const char* kGetNames[] = {"id", "content", "embeddings"};
constexpr Params kGetParams{"get", kGetNames, 1, 1};
constexpr const char* kEdgesNames[] = {"id", "direction", "etype", "limit"};
constexpr Params kEdgesParams{"edges", kEdgesNames, 1, 1};
constexpr const char* kLogNames[] = {"limit"};
constexpr Params kLogParams{"log", kLogNames, 0, 0};
constexpr const char* kAtNames[] = {"ref"};
constexpr Params kAtParams{"at", kAtNames, 1, 1};
constexpr const char* kDiffNames[] = {"a", "b"};
constexpr Params kDiffParams{"diff", kDiffNames, 2, 1};
constexpr const char* kHistoryNames[] = {"id", "limit"};
constexpr Params kHistoryParams{"node_history", kHistoryNames, 1, 1};

}  // namespace

PyObject* repo_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    std::string id_text;
    StableId id;
    bool content = false, embeddings = false;
    if (!bind_args(kGetParams, args, nargs, kwnames, a) || !convert_id(a[0], "id", id_text, id) ||
        !convert_flag(a[1], "content", content) || !convert_flag(a[2], "embeddings", embeddings)) {
      return nullptr;
    }
    // `embeddings` goes into the lookup because it decides what is fetched, and again into
    // version_to_py. `content` is needed only there, as it comes with the node.
    auto found = without_gil([&] { return get_node(*repo_cell(self), id, embeddings); });
    if (!found) return raise_session_error(found.error());
    // The result has two layers: the outer one fails with a session error, the inner one is empty
    // when the head has no such node, which is an ordinary None.
    if (!*found) Py_RETURN_NONE;
    return version_to_py(**found, content, embeddings).release();
  });
}

PyObject* repo_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    std::string id_text, direction_text = "out", etype_text;
    StableId id;
    std::optional<size_t> limit;
    if (!bind_args(kEdgesParams, args, nargs, kwnames, a) || !convert_id(a[0], "id", id_text, id) ||
        (a[1] != nullptr && !convert_arg(a[1], "direction", direction_text)) ||
        (a[2] != nullptr && !convert_arg(a[2], "etype", etype_text)) ||
        !convert_arg(a[3], "limit", limit)) {
      return nullptr;
    }
    std::optional<std::string> etype;
    // Whether the argument was given decides if there is a filter, not whether its text is empty,
    // so the session call can tell an omitted `etype` from an empty one.
    if (a[2] != nullptr) etype = std::move(etype_text);
    EdgeDirection direction;
    // The match is exact and case-sensitive, so "Out" is refused, and that happens before the cell
    // is used. Every path that goes on has set `direction`.
    if (direction_text == "out") {
      direction = EdgeDirection::kOut;
    } else if (direction_text == "in") {
      direction = EdgeDirection::kIn;
    } else if (direction_text == "both") {
      direction = EdgeDirection::kBoth;
    } else {
      return raise_message(kBadDirection);
    }
    auto edges =
        without_gil([&] { return node_edges(*repo_cell(self), id, direction, etype, limit); });
    if (!edges) return raise_session_error(edges.error());
    return list_of(*edges, edge_to_py).release();
  });
}

PyObject* repo_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::optional<size_t> limit;
    if (!bind_args(kLogParams, args, nargs, kwnames, a) || !convert_arg(a[0], "limit", limit)) {
      return nullptr;
    }
    auto log = without_gil([&] { return operation_log(*repo_cell(self), limit); });
    if (!log) return raise_session_error(log.error());
    return list_of(*log, log_entry_to_py).release();
  });
}

PyObject* repo_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string text;
    Cid ref;
    if (!bind_args(kAtParams, args, nargs, kwnames, a) || !convert_cid(a[0], "ref", text, ref)) {
      return nullptr;
    }
    auto view = without_gil([&] { return open_view(*repo_cell(self), ref); });
    if (!view) return raise_session_error(view.error());
    // An empty inner result means that `ref` names no known state. The caller's own text is kept
    // from the conversion so that the message can show it.
    if (!*view) return raise_message(kUnknownRef, text);
    // The view's cell is moved into the new Repo, which then shares in owning it; this Repo's own
    // cell is not replaced.
    return new_repo_for(std::move(**view)).release();
  });
}

PyObject* repo_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string a_text, b_text;
    Cid from, to;
    if (!bind_args(kDiffParams, args, nargs, kwnames, a) || !convert_cid(a[0], "a", a_text, from) ||
        (a[1] != nullptr && !convert_cid(a[1], "b", b_text, to))) {
      return nullptr;
    }
    std::optional<Cid> until;
    // `until` stays empty when `b` is omitted, which stands for the current state. Passing `to`
    // regardless would compare against a default Cid.
    if (a[1] != nullptr) until = to;
    auto diff = without_gil([&] { return diff_states(*repo_cell(self), from, until); });
    if (!diff) return raise_session_error(diff.error());
    if (!*diff) {
      // Which ref is unknown: the first one that names nothing.
      auto known = without_gil([&] { return diff_states(*repo_cell(self), from, from); });
      return raise_message(kUnknownRef, known && *known ? b_text : a_text);
    }
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    // The ids are listed as they arrive, so the sorted order promised in the docstring has to come
    // from diff_states.
    if (!dict || !set_item(dict.get(), "added", ids_to_list((*diff)->added)) ||
        !set_item(dict.get(), "removed", ids_to_list((*diff)->removed)) ||
        !set_item(dict.get(), "changed", ids_to_list((*diff)->changed))) {
      return nullptr;
    }
    return dict.release();
  });
}

PyObject* repo_node_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string id_text;
    StableId id;
    std::optional<size_t> limit;
    if (!bind_args(kHistoryParams, args, nargs, kwnames, a) ||
        !convert_id(a[0], "id", id_text, id) || !convert_arg(a[1], "limit", limit)) {
      return nullptr;
    }
    // Versions arrive in the order they will be listed, removals included as entries without a
    // node, which history_entry_to_py turns into dicts of the same shape.
    auto history = without_gil([&] { return node_history(*repo_cell(self), id, limit); });
    if (!history) return raise_session_error(history.error());
    return list_of(*history, history_entry_to_py).release();
  });
}

}  // namespace tavo::py
