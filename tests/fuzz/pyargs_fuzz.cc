// The module's argument conversion, driven from Python inside this process:
// pyargs_harness.py turns each input into method calls on an in-memory repository.
// The module's own code is instrumented, so the fuzzer steers by its coverage. An
// exception the module does not document fails the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"
#include "pymodule/python.h"

extern "C" PyObject* PyInit__tavo();

// The interpreter keeps its objects until exit, by design.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {
PyObject* g_one = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("PYTHONPATH", TAVO_FUZZ_DIR, 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  PyImport_AppendInittab("_tavo", PyInit__tavo);
  Py_Initialize();
  PyObject* harness = PyImport_ImportModule("pyargs_harness");
  if (harness) g_one = PyObject_GetAttrString(harness, "one");
  if (!g_one) {
    PyErr_Print();
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* arg =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  FUZZ_CHECK(arg, "could not make the input bytes");
  PyObject* result = PyObject_CallFunctionObjArgs(g_one, arg, nullptr);
  Py_DECREF(arg);
  if (!result) PyErr_Print();
  FUZZ_CHECK(result, "the module raised an undocumented exception");
  Py_DECREF(result);
  return 0;
}
