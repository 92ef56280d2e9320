// The node that Transaction.add_node and Repo.commit_node write: built from
// the caller's arguments before anything is locked.
#pragma once

#include "pymodule/python.h"
#include "tavo/model/node.h"

namespace tavo::py {

// Converts the arguments (null: omitted or None) and fills `out`, a default
// Node, with them and a freshly minted id. Its type is `ntype` in bench mode and "Node" otherwise;
// an empty `summary` gives a present, empty summary. False with an exception
// set when an argument does not convert (`out` then holds part of them).
bool build_new_node(PyObject* ntype, PyObject* summary, PyObject* props, PyObject* content,
                    Node& out);

}  // namespace tavo::py
