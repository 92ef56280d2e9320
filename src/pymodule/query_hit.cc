/*
 * Builds the dicts that `query` returns from engine nodes. `node_to_hit` fills one dict per node
 * and takes its props from `props_to_py`, which converts the values one by one. An empty OwnedRef
 * signals failure, except from the value converter, where it can also mean that the value has no
 * Python form.
 */
#include "pymodule/query_hit.h"

#include <optional>
#include <type_traits>

#include "pymodule/convert.h"

namespace tavo::py {
namespace {

// Null without an exception set: the value has no Python form here.
OwnedRef prop_value_to_py(const Value& value) {
  return std::visit(
      [](const auto& v) -> OwnedRef {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return OwnedRef::borrow(Py_None);
        } else if constexpr (std::is_same_v<T, bool>) {
          return OwnedRef::steal(PyBool_FromLong(v));
        } else if constexpr (std::is_same_v<T, Integer>) {
          std::optional<int64_t> i = v.to_i64();
          // An integer outside the signed 64-bit range, such as 9223372036854775808, gives an
          // empty holder and no exception, so its property is left out.
          return i ? OwnedRef::steal(PyLong_FromLongLong(*i)) : OwnedRef();
        } else if constexpr (std::is_same_v<T, double>) {
          return OwnedRef::steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text_to_py(v);
        } else {  // bytes, list, map, link
          return OwnedRef();
        }
      },
      value.variant());
}

// Tests the value first: a failed conversion arrives empty and its exception must survive.
// PyDict_SetItemString adds its own reference, and the one passed in is released on return.
bool set_item(PyObject* dict, const char* key, OwnedRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

OwnedRef props_to_py(const ValueMap& props) {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : props) {
    OwnedRef item = prop_value_to_py(value);
    if (!item) {
      // The pending exception tells a failed conversion from a value without a Python form, so
      // none may be pending when this function is called.
      if (PyErr_Occurred()) return {};
      continue;
    }
    OwnedRef name = text_to_py(key);
    if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return {};
  }
  return dict;
}

OwnedRef node_to_hit(const Node& node) {
  OwnedRef hit = OwnedRef::steal(PyDict_New());
  if (!hit) return {};
  // A missing summary becomes None, while a present but empty one stays "".
  OwnedRef summary = node.summary ? text_to_py(*node.summary) : OwnedRef::borrow(Py_None);
  if (!set_item(hit.get(), "node_id", text_to_py(node.id.to_string())) ||
      !set_item(hit.get(), "ntype", text_to_py(node.ntype)) ||
      !set_item(hit.get(), "summary", std::move(summary)) ||
      !set_item(hit.get(), "props", props_to_py(node.props))) {
    return {};
  }
  return hit;
}

}  // namespace tavo::py
