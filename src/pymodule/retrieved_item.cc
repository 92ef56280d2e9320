#include "pymodule/retrieved_item.h"

#include "pymodule/heap_type.h"

namespace tavo::py {
namespace {

constexpr char kRetrievedItemDoc[] = "One packed retrieval hit. All fields are plain Python types.";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRetrievedItemDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievedItemData>)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievedItem", instance_size<RetrievedItemData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* retrieved_item_type() {
  return lazy_type(g_type, kSpec);
}

}  // namespace tavo::py
