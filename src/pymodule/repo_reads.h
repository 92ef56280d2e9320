// The read methods of Repo beyond `query` and `retrieve`: single nodes and
// their edges, and history (the operation log, past states, differences and
// a node's versions), with the method table entries' signature texts and
// docstrings.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

PyObject* repo_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kGetDoc[];
PyObject* repo_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kEdgesDoc[];
PyObject* repo_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kLogDoc[];
PyObject* repo_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kAtDoc[];
PyObject* repo_diff(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kDiffDoc[];
PyObject* repo_node_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);
extern const char kNodeHistoryDoc[];

}  // namespace tavo::py
