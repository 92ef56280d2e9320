// The node that Transaction.add_node and Repo.commit_node write: built from
// the caller's arguments before anything is locked.
#pragma once

#include <string>
#include <vector>

#include "pymodule/python.h"
#include "tavo/base/spare_map_nodes.h"
#include "tavo/model/edge.h"
#include "tavo/model/node.h"
#include "tavo/session/node_writes.h"

namespace tavo::py {

// Converts the arguments (null: omitted or None) and fills `out`, a default
// Node, with them and a freshly minted id. Its type is `ntype` in bench mode and "Node" otherwise;
// an empty `summary` gives a present, empty summary. False with an exception
// set when an argument does not convert (`out` then holds part of them).
// The props map takes its nodes from `spare` while it has any.
bool build_new_node(PyObject* ntype, PyObject* summary, PyObject* props, PyObject* content,
                    Node& out, std::vector<MapNode>* spare = nullptr);

// The same with the type already chosen (`type`, as bench mode decides it).
bool build_typed_node(const std::string& type, PyObject* summary, PyObject* props,
                      PyObject* content, Node& out, std::vector<MapNode>* spare = nullptr);

// The type a new node gets: `ntype` in bench mode, "Node" otherwise.
std::string node_type(std::string ntype);

// The keyword arguments of an update (null: omitted or None): `summary`,
// `props` (its floats finite), `embedding=(model, vector)` and the flags
// `keep_embeddings` and `props_merge`.
bool convert_node_edit(PyObject* summary, PyObject* props, PyObject* embedding,
                       PyObject* keep_embeddings, PyObject* props_merge, NodeEdit& out);

// The arguments of a new edge, with a freshly minted id; the endpoints'
// texts as given are kept for messages.
bool convert_new_edge(PyObject* src, PyObject* dst, PyObject* etype, PyObject* props,
                      std::string& src_text, std::string& dst_text, Edge& out);

// Raises ValueError naming the first property whose value is a NaN or
// infinite float; true when there is none.
bool check_finite_props(const ValueMap& props);

}  // namespace tavo::py
