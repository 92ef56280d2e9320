// The read methods of Repo: `retrieve` and `query`, with the method table
// entries that carry their signature texts and docstrings.
#pragma once

#include "pymodule/python.h"

namespace tavo::py {

// Repo.retrieve: a ranked, token-budgeted retrieval on a snapshot.
PyObject* repo_retrieve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kRetrieveDoc[];

// Repo.query: the structured query on a snapshot, as a list of dicts.
PyObject* repo_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char kQueryDoc[];

}  // namespace tavo::py
