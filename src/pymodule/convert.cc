#include "pymodule/convert.h"

#include <cstdint>
#include <string>

#include "pymodule/args.h"
#include "pymodule/errors.h"

namespace tavo::py {
namespace {

// Whether a failed conversion step means "not this kind of value", so the
// next rule may try. Other exceptions (an interrupt, a failing __index__ of
// the caller's own) propagate as they are.
bool try_next_rule() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

// Rule 3: an int in the signed 64-bit range, or an object with __index__
// giving one. False when the value is something else, possibly with an
// exception set by __index__.
bool as_i64(PyObject* obj, int64_t& out) {
  OwnedRef index = PyLong_Check(obj) ? OwnedRef::borrow(obj) : OwnedRef::steal(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  return overflow == 0;
}

}  // namespace

bool convert_prop_value(PyObject* obj, Value& out) {
  if (obj == Py_None) {
    out = Null{};
    return true;
  }
  if (PyBool_Check(obj)) {  // bool cannot be subclassed: this is the exact type
    out = obj == Py_True;
    return true;
  }
  if (int64_t i = 0; as_i64(obj, i)) {
    out = Value::integer(i);
    return true;
  }
  if (PyErr_Occurred() && !try_next_rule()) return false;
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) {
    out = d;
    return true;
  }
  if (!try_next_rule()) return false;
  if (PyUnicode_Check(obj)) {
    std::string text;
    if (!convert_arg(obj, "props", text)) return false;
    out = std::move(text);
    return true;
  }
  raise_message(kUnsupportedPropValue);
  return false;
}

bool convert_props(PyObject* obj, const char* name, std::optional<ValueMap>& out) {
  out.reset();
  if (obj == nullptr) return true;
  if (!expect_dict(obj, name)) return false;
  // A snapshot of the items: converting a value can run the caller's code,
  // which could change the dict under a live iteration.
  OwnedRef items = OwnedRef::steal(PyDict_Items(obj));
  if (!items) return false;
  ValueMap props;
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed; the list keeps it
    std::string key;
    if (!convert_arg(PyTuple_GetItem(item, 0), name, key)) return false;
    Value value;
    if (!convert_prop_value(PyTuple_GetItem(item, 1), value)) return false;
    props.insert_or_assign(std::move(key), std::move(value));
  }
  out = std::move(props);
  return true;
}

}  // namespace tavo::py
