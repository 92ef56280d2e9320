/*
 * Turns a finished retrieval into a read-only Python object that has a length and can be iterated.
 * The engine's result is first copied into plain C++ data, which needs no interpreter lock, and
 * that data is then moved into a Python instance. The item vector is constant and shared by
 * pointer with the iterators, while Python item objects are made only when asked for.
 */
#include "pymodule/retrieval_result.h"

#include <string>

#include "pymodule/convert.h"
#include "pymodule/errors.h"
#include "pymodule/heap_type.h"
#include "pymodule/retrieval_iter.h"

namespace tavo::py {
namespace {

constexpr char kRetrievalResultDoc[] = "A complete retrieval result plus cost metadata.";

const RetrievalResultData& data_of(PyObject* self) {
  return payload_of<RetrievalResultData>(self);
}

// Builds a new list of new item objects on every read, so what Python does to the list never
// reaches the shared vector. Code that reads the attribute repeatedly pays for the copies each
// time.
PyObject* get_items(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const std::vector<RetrievedItemData>& items = *data_of(self).items;
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
      OwnedRef item = new_retrieved_item(items[i]);
      // The list's unfilled slots are still null here, which list deallocation accepts, so
      // dropping the partly filled list is enough cleanup.
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
    }
    return list.release();
  });
}

// The member pointer is a template argument because a getter table entry needs a plain function
// pointer; each counter gets its own instantiation.
template <uint32_t RetrievalResultData::*Field>
PyObject* get_counter(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(data_of(self).*Field);
}

// Serves `len()` and, as the class defines no truth test of its own, also makes a result without
// items false in Python.
Py_ssize_t length(PyObject* self) {
  return static_cast<Py_ssize_t>(data_of(self).items->size());
}

// Copies only the shared pointer, so loops over the same result run independently, each from the
// first item.
PyObject* iter(PyObject* self) {
  return guarded([&] { return new_retrieval_iter(data_of(self).items).release(); });
}

PyObject* repr(PyObject* self) {
  return guarded([&] {
    const RetrievalResultData& d = data_of(self);
    std::string text = "RetrievalResult(items=" + std::to_string(d.items->size()) +
                       ", tokens_used=" + std::to_string(d.tokens_used) +
                       ", tokens_budget=" + std::to_string(d.tokens_budget) +
                       ", dropped=" + std::to_string(d.dropped) +
                       ", candidates_seen=" + std::to_string(d.candidates_seen) + ")";
    return text_to_py(text).release();
  });
}

PyGetSetDef kGetSet[] = {
    {"items", get_items, nullptr, "Items that fit inside the token budget, in RRF-rank order.",
     nullptr},
    {"tokens_used", get_counter<&RetrievalResultData::tokens_used>, nullptr,
     "Total estimated tokens consumed by `items`.", nullptr},
    {"tokens_budget", get_counter<&RetrievalResultData::tokens_budget>, nullptr,
     "The budget the caller configured, or 4294967295 (the largest\n"
     "unsigned 32-bit value) if unset.",
     nullptr},
    {"dropped", get_counter<&RetrievalResultData::dropped>, nullptr,
     "Ranked candidates that did NOT fit inside the remaining budget.\n"
     "Non-zero means the budget was tight.",
     nullptr},
    {"candidates_seen", get_counter<&RetrievalResultData::candidates_seen>, nullptr,
     "Total distinct candidates after ranker fusion + filtering,\n"
     "before budget packing.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRetrievalResultDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievalResultData>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievalResult", instance_size<RetrievalResultData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

// Touches no Python object, which lets `repo_retrieve` call it with the interpreter lock released.
// The vector is filled while still mutable and becomes constant on conversion to `ItemList`.
RetrievalResultData result_data(const RetrievalResult& result) {
  auto items = std::make_shared<std::vector<RetrievedItemData>>();
  items->reserve(result.items.size());
  for (const RetrievedItem& item : result.items) items->push_back(item_data(item));
  return RetrievalResultData{
      .items = std::move(items),
      .tokens_used = result.tokens_used,
      .tokens_budget = result.tokens_budget,
      .dropped = result.dropped,
      .candidates_seen = result.candidates_seen,
  };
}

PyTypeObject* retrieval_result_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_retrieval_result(RetrievalResultData data) {
  PyTypeObject* type = retrieval_result_type();
  if (type == nullptr) return {};
  return new_instance(type, std::move(data));
}

}  // namespace tavo::py
