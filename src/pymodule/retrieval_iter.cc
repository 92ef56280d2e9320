#include "pymodule/retrieval_iter.h"

#include "pymodule/heap_type.h"

namespace tavo::py {
namespace {

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievalIterData>)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievalIter", instance_size<RetrievalIterData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* retrieval_iter_type() {
  return lazy_type(g_type, kSpec);
}

}  // namespace tavo::py
