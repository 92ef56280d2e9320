// Repo.open_or_init: a Repo over a repository file.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// The method table entry's docstring, signature line first.
extern const char kOpenOrInitDoc[];

// Repo.open_or_init(path), a static method (METH_FASTCALL | METH_KEYWORDS).
PyObject* open_or_init(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavo::py
