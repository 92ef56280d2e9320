// Conversions between engine values and Python objects.
#pragma once

#include <optional>
#include <string_view>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"
#include "tavo/base/value.h"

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
// TypeError naming the argument. Null (omitted or None) gives nullopt.
bool convert_props(PyObject* obj, const char* name, std::optional<ValueMap>& out);

}  // namespace tavo::py
