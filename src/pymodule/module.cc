// The extension module _tavo: one execution step that registers the classes,
// the exception and the version; no module state.
#include "pymodule/bench_mode.h"
#include "pymodule/errors.h"
#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "pymodule/repo.h"
#include "pymodule/retrieval_iter.h"
#include "pymodule/retrieval_result.h"
#include "pymodule/retrieved_item.h"
#include "pymodule/transaction.h"
#include "tavo/base/stderr_line.h"

namespace tavo::py {
namespace {

constexpr char kVersion[] = "0.1.3";

OwnedRef type_ref(PyTypeObject* type) {
  return OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) {
  if (bench_mode()) write_stderr_line(kBenchLine);
  // Every class is made now, one after the other (the first failure ends the
  // import), so each exists once the import succeeded; two of them are not
  // exported.
  if (!repo_type() || !transaction_type() || !retrieved_item_type() || !retrieval_result_type() ||
      !retrieval_iter_type() || !tavo_error_class() || !internal_fault_class()) {
    return -1;
  }

  struct Export {
    const char* name;
    OwnedRef value;
  };
  Export exports[] = {
      {"Repo", type_ref(repo_type())},
      {"Transaction", type_ref(transaction_type())},
      {"RetrievedItem", type_ref(retrieved_item_type())},
      {"RetrievalResult", type_ref(retrieval_result_type())},
      {"TavoError", OwnedRef::borrow(tavo_error_class())},
      {"__version__", OwnedRef::steal(PyUnicode_FromString(kVersion))},
  };
  OwnedRef all = OwnedRef::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  for (const Export& e : exports) {
    if (!e.value || PyModule_AddObjectRef(module, e.name, e.value.get()) < 0) return -1;
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(e.name));
    if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_tavo", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace tavo::py

PyMODINIT_FUNC PyInit__tavo() {
  return PyModuleDef_Init(&tavo::py::kModule);
}
