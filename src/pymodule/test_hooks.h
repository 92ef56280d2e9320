// Hooks that let tests reach paths normal use cannot: internal faults, every
// engine error kind, the argument converters and the interpreter-lock release.
// They act only while the environment has TAVO_TEST_HOOKS=1 at call time.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// Repo._test_hook($self, action, value=None).
PyObject* repo_test_hook(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

}  // namespace tavo::py
