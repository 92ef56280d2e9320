/*
 * Implements a forward-only Python iterator over the items of a retrieval result. It holds a
 * shared pointer to the item list and a position of its own, so it can outlive the result it came
 * from. Each step copies one entry into a new Python item, and nothing rewinds the position.
 */
#include "pymodule/retrieval_iter.h"

#include "pymodule/errors.h"
#include "pymodule/heap_type.h"

namespace tavo::py {
namespace {

PyObject* iter(PyObject* self) {
  return OwnedRef::borrow(self).release();
}

// Null without an exception set ends the iteration, now and on every later call.
PyObject* next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    RetrievalIterData& it = payload_of<RetrievalIterData>(self);
    if (it.position >= it.items->size()) return nullptr;
    OwnedRef item = new_retrieved_item((*it.items)[it.position]);
    // Moves on only once the item exists, so a step that fails with an exception leaves the
    // position where it was. With two items, positions 0 and 1 yield and position 2 ends the
    // iteration.
    if (item) ++it.position;
    return item.release();
  });
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievalIterData>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievalIter", instance_size<RetrievalIterData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* retrieval_iter_type() {
  return lazy_type(g_type, kSpec);
}

OwnedRef new_retrieval_iter(ItemList items) {
  PyTypeObject* type = retrieval_iter_type();
  if (type == nullptr) return {};
  return new_instance(type, RetrievalIterData{std::move(items), 0});
}

}  // namespace tavo::py
