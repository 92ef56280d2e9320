// The extension module _tavo: one execution step that registers the classes,
// the exception and the version; no module state.
#include <unistd.h>

#include "pymodule/bench_mode.h"
#include "pymodule/errors.h"
#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "pymodule/repo.h"
#include "pymodule/retrieval_iter.h"
#include "pymodule/retrieval_result.h"
#include "pymodule/retrieved_item.h"
#include "pymodule/transaction.h"

namespace tavo::py {
namespace {

constexpr char kVersion[] = "0.1.3";

// One write, so the line never interleaves with other output.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Adds `value` (a new reference, or null when making it failed) as attribute
// `name` and appends the name to __all__.
int add_exported(PyObject* module, PyObject* all, const char* name, OwnedRef value) {
  if (!value) return -1;
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) return -1;
  OwnedRef text = OwnedRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) return -1;
  return 0;
}

OwnedRef borrowed_type(PyTypeObject* type) {
  return OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) {
  if (bench_mode()) write_stderr(kBenchLine);
  // Not exported, but made here like the others so that every class exists
  // once the import succeeded.
  if (retrieval_iter_type() == nullptr || internal_fault_class() == nullptr) return -1;

  OwnedRef all = OwnedRef::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return -1;
  PyObject* list = all.get();
  if (add_exported(module, list, "Repo", borrowed_type(repo_type())) < 0 ||
      add_exported(module, list, "Transaction", borrowed_type(transaction_type())) < 0 ||
      add_exported(module, list, "RetrievedItem", borrowed_type(retrieved_item_type())) < 0 ||
      add_exported(module, list, "RetrievalResult", borrowed_type(retrieval_result_type())) < 0 ||
      add_exported(module, list, "TavoError", OwnedRef::borrow(tavo_error_class())) < 0 ||
      add_exported(module, list, "__version__", OwnedRef::steal(PyUnicode_FromString(kVersion))) <
          0) {
    return -1;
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
