// Repo.refresh: following a repository that other processes write to.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// The method table entry's docstring, signature line first.
extern const char kRefreshDoc[];

// Repo.refresh(), a method without arguments (METH_NOARGS).
PyObject* repo_refresh(PyObject* self, PyObject*);

}  // namespace tavo::py
