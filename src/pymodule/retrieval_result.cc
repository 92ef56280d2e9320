#include "pymodule/retrieval_result.h"

#include "pymodule/heap_type.h"

namespace tavo::py {
namespace {

constexpr char kRetrievalResultDoc[] = "A complete retrieval result plus cost metadata.";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kRetrievalResultDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<RetrievalResultData>)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.RetrievalResult", instance_size<RetrievalResultData>(), 0, kTypeFlags,
                     kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* retrieval_result_type() {
  return lazy_type(g_type, kSpec);
}

}  // namespace tavo::py
