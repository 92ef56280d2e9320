// Engine nodes and property values as the plain Python objects `query`
// returns.
#pragma once

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/base/value.h"
#include "tavo/model/node.h"

namespace tavo::py {

// The property map as a dict in key order. Only null, booleans, integers in
// the signed 64-bit range, floats and text have a Python form here; entries
// of other kinds are left out. Empty with an exception set on failure.
OwnedRef props_to_py(const ValueMap& props);

// {"node_id": id text, "ntype": ..., "summary": str or None, "props": dict},
// built in that order.
OwnedRef node_to_hit(const Node& node);

}  // namespace tavo::py
