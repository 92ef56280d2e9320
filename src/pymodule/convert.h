// Conversions between engine values and Python objects.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/base/cid.h"
#include "tavo/base/ids.h"
#include "tavo/base/spare_map_nodes.h"
#include "tavo/base/value.h"
#include "tavo/model/node.h"
#include "tavo/query/filter.h"

namespace tavo::py {

// Engine text (UTF-8) as a str; empty with an exception set on failure.
inline OwnedRef text_to_py(std::string_view text) {
  return OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// A Python property value, by the first rule that applies: None is null; an
// exact bool is a boolean; what converts to a signed 64-bit integer (an int in
// range, or an object with __index__) is an integer; what converts to a float
// (a float, a larger int, or an object with __float__) is a float; a str is
// text. Anything else raises ValueError "unsupported prop value type ...".
// NaN and infinities pass here; encoding the node refuses them later.
bool convert_prop_value(PyObject* obj, Value& out);

// The `props` argument: a dict (or subclass) with str keys, its values
// converted as above, visited in dict order. A key that is not a str raises
// TypeError naming the argument. Null (omitted or None) gives nullopt. The
// map takes its nodes from the back of `spare` while it has any.
bool convert_props(PyObject* obj, const char* name, std::optional<ValueMap>& out,
                   std::vector<MapNode>* spare = nullptr);

// An `id` argument in any accepted UUID form; `text` keeps it as given. A
// malformed one raises ValueError "invalid UUID: ...".
bool convert_id(PyObject* obj, const char* name, std::string& text, StableId& out);

// A CID text argument; a malformed one raises ValueError "invalid CID: ...".
bool convert_cid(PyObject* obj, const char* name, std::string& text, Cid& out);

// An `embedding=(model, vector)` argument.
bool convert_embedding(PyObject* obj, const char* name, std::string& model,
                       std::vector<float>& values);

// A `where` dict: property name -> value (equality) or operator dict
// ({"$eq"|"$ne"|"$gt"|"$gte"|"$lt"|"$lte": value, "$in": [values]}, several
// operators meaning all of them); several keys mean all of them; "$or": a
// list of such dicts, any of which (together with the other keys) may hold.
// An unknown operator raises ValueError naming it.
bool convert_where(PyObject* obj, const char* name, Filter& out);

// A sparse vector dict: term -> weight, a term being an int index (0 to
// 4294967295) or a str token. A NaN or infinite weight raises ValueError.
bool convert_sparse(PyObject* obj, const char* name, SparseEmbedding& out);

}  // namespace tavo::py
