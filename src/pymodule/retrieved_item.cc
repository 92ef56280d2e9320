/*
 * Presents one retrieved node to Python as a read-only object that owns all its data. `item_data`
 * copies what is shown out of the engine's item, without using Python, and `new_retrieved_item`
 * copies that into an instance. The getters convert a field to a Python value each time it is
 * read, so the instance keeps no Python objects of its own.
 */
#include "pymodule/retrieved_item.h"

#include <string>

#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/heap_type.h"
#include "pymodule/query_hit.h"
#include "pymodule/score_text.h"

namespace tavo::py {
namespace {

constexpr char kRetrievedItemDoc[] = "One packed retrieval hit. All fields are plain Python types.";

const RetrievedItemData& data_of(PyObject* self) {
  return payload_of<RetrievedItemData>(self);
}

PyObject* get_node_id(PyObject* self, void*) {
  return guarded([&] { return text_to_py(data_of(self).node_id).release(); });
}

PyObject* get_ntype(PyObject* self, void*) {
  return guarded([&] { return text_to_py(data_of(self).ntype).release(); });
}

// An unset summary reads as None, while one that is set but empty reads as an empty str.
PyObject* get_summary(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const std::optional<std::string>& summary = data_of(self).summary;
    if (!summary) Py_RETURN_NONE;
    return text_to_py(*summary).release();
  });
}

PyObject* get_rendered(PyObject* self, void*) {
  return guarded([&] { return text_to_py(data_of(self).rendered).release(); });
}

PyObject* get_tokens(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(data_of(self).tokens);
}

PyObject* get_score(PyObject* self, void*) {
  return PyFloat_FromDouble(data_of(self).score);
}

// Converts the whole property map again on each read, and changes to the returned dict do not
// reach the item.
PyObject* get_props(PyObject* self, void*) {
  return guarded([&] { return props_to_py(data_of(self).props).release(); });
}

PyObject* get_cid(PyObject* self, void*) {
  return guarded([&] { return text_to_py(data_of(self).cid).release(); });
}

// Prints the short fields only, with the strings unquoted and the score cut to four decimals, for
// example "RetrievedItem(node_id=..., ntype=Memory, tokens=12, score=0.0164)".
PyObject* repr(PyObject* self) {
  return guarded([&] {
    const RetrievedItemData& d = data_of(self);
    std::string text = "RetrievedItem(node_id=" + d.node_id + ", ntype=" + d.ntype +
                       ", tokens=" + std::to_string(d.tokens) + ", score=" + score_text(d.score) +
                       ")";
    return text_to_py(text).release();
  });
}

// The null in each entry's third place is the missing setter, which makes the attributes
// read-only. The all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"node_id", get_node_id, nullptr, "Stable node identity as a canonical UUID string.", nullptr},
    {"ntype", get_ntype, nullptr,
     "Node type label (e.g. `\"Memory\"`, `\"Person\"`, `\"Document\"`).", nullptr},
    {"summary", get_summary, nullptr, "The node's short LLM-facing summary, if set.", nullptr},
    {"rendered", get_rendered, nullptr,
     "Canonical text rendering used for token-budget packing. Safe to\n"
     "forward into an LLM prompt verbatim.",
     nullptr},
    {"tokens", get_tokens, nullptr,
     "Estimated tokens consumed by `rendered` under the retriever's\n"
     "`TokenEstimator` (defaults to the char-heuristic).",
     nullptr},
    {"score", get_score, nullptr,
     "Composite RRF score (or the single-ranker native score when only\n"
     "one ranker is configured).",
     nullptr},
    {"props", get_props, nullptr,
     "The node's properties, as in a `query` hit (a new dict on every read).", nullptr},
    {"cid", get_cid, nullptr, "CID string of the node version that was retrieved.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRetrievedItemDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievedItemData>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievedItem", instance_size<RetrievedItemData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

// Re-encoding a decoded node gives back its block, and so its CID.
static std::string node_cid_text(const Node& node) {
  Result<Block> block = encode_node(node);
  // A node that fails to encode gets an empty CID text instead of making the whole retrieval fail.
  return block ? block->cid.to_string() : std::string();
}

// `item.node` is dereferenced without a check, so it must not be null. Everything is copied by
// value, and the engine's node may go away afterwards. The initializers have to follow the order
// in which the fields are declared.
RetrievedItemData item_data(const RetrievedItem& item) {
  return RetrievedItemData{
      .node_id = item.node->id.to_string(),
      .ntype = item.node->ntype,
      .summary = item.node->summary,
      .rendered = item.rendered,
      .tokens = item.tokens,
      .score = item.score,
      .props = item.node->props,
      .cid = node_cid_text(*item.node),
  };
}

PyTypeObject* retrieved_item_type() {
  return lazy_type(g_type, kSpec);
}

// Copies rather than moves because the source usually sits in the constant vector that a result
// shares with its iterators. Returns an empty reference, with the exception set, if the class
// could not be created.
OwnedRef new_retrieved_item(const RetrievedItemData& data) {
  PyTypeObject* type = retrieved_item_type();
  if (type == nullptr) return {};
  return new_instance(type, RetrievedItemData(data));
}

}  // namespace tavo::py
