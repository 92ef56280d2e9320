// The raw-block methods of Repo (archives, copies and checks), with the method
// table entries' signature texts and docstrings.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

PyObject* repo_reachable_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
extern const char kReachableBlocksDoc[];
PyObject* repo_read_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
extern const char kReadBlocksDoc[];
PyObject* repo_put_blocks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
extern const char kPutBlocksDoc[];
PyObject* repo_adopt_heads(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
extern const char kAdoptHeadsDoc[];
PyObject* repo_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kVerifyDoc[];

}  // namespace tavo::py
