// Repo.open_or_init and Repo.open: a Repo over a repository file.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// The method table entries' docstrings, signature line first.
extern const char kOpenOrInitDoc[];
extern const char kOpenDoc[];

// Repo.open_or_init(path, *, timeout=0.0) and Repo.open(path, *,
// timeout=0.0), static methods (METH_FASTCALL | METH_KEYWORDS).
PyObject* open_or_init(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* open_existing(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavo::py
