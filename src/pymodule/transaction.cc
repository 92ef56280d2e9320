#include "pymodule/transaction.h"

#include "pymodule/heap_type.h"

namespace tavo::py {
namespace {

constexpr char kTransactionDoc[] =
    "A write transaction returned by `Repo.transaction(...)`. Usable as a\n"
    "context manager:\n"
    "\n"
    "```python\n"
    "with repo.transaction(author=\"me\", message=\"seed\") as tx:\n"
    "    tx.add_node(\"Memory\", summary=\"Alice lives in Berlin\")\n"
    "    tx.add_node(\"Memory\", summary=\"Bob moved to Paris\")\n"
    "# commit happens on clean exit; on exception nothing is committed\n"
    "```";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kTransactionDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TransactionData>)},
    {0, nullptr},
};

PyType_Spec kSpec = {"zudeda.Transaction", instance_size<TransactionData>(), 0, kTypeFlags, kSlots};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* transaction_type() {
  return lazy_type(g_type, kSpec);
}

}  // namespace tavo::py
