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

bool has_number_slot(PyObject* obj, int slot) {
  return PyType_GetSlot(Py_TYPE(obj), slot) != nullptr;
}

// The integer rule: an int in the signed 64-bit range, or an object with __index__
// giving one. False when the value is something else, possibly with an
// exception set by __index__.
bool as_i64(PyObject* obj, int64_t& out) {
  OwnedRef index;
  if (PyLong_Check(obj)) {
    index = OwnedRef::borrow(obj);
  } else if (PyIndex_Check(obj)) {
    index = OwnedRef::steal(PyNumber_Index(obj));
  }
  if (!index) return false;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  return overflow == 0;
}

// The float rule: what Python converts to a float (__float__, or __index__ as
// the fallback, which covers ints too large for the integer rule). False when the value is
// something else, possibly with an exception set.
bool as_double(PyObject* obj, double& out) {
  if (!PyFloat_Check(obj) && !PyLong_Check(obj) && !has_number_slot(obj, Py_nb_float) &&
      !has_number_slot(obj, Py_nb_index)) {
    return false;
  }
  out = PyFloat_AsDouble(obj);
  return !(out == -1.0 && PyErr_Occurred());
}

bool as_text(PyObject* obj, Value& out) {
  std::string text;
  if (!convert_arg(obj, "props", text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace

bool convert_prop_value(PyObject* obj, Value& out) {
  // The common exact types first: none of them reaches an earlier rule.
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AsDouble(obj);
    return true;
  }
  if (PyUnicode_CheckExact(obj)) return as_text(obj, out);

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
  if (double d = 0; as_double(obj, d)) {
    out = d;
    return true;
  }
  if (PyErr_Occurred() && !try_next_rule()) return false;
  if (PyUnicode_Check(obj)) return as_text(obj, out);
  raise_message(kUnsupportedPropValue);
  return false;
}

bool convert_props(PyObject* obj, const char* name, std::optional<ValueMap>& out) {
  out.reset();
  if (obj == nullptr) return true;
  if (!expect_dict(obj, name)) return false;
  ValueMap props;
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  const Py_ssize_t size = PyDict_Size(obj);
  while (PyDict_Next(obj, &pos, &borrowed_key, &borrowed_value)) {
    // Converting can run the caller's code, which could drop the dict's
    // references: hold both while they convert.
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef item = OwnedRef::borrow(borrowed_value);
    std::string text;
    if (!convert_arg(key.get(), name, text)) return false;
    Value value;
    if (!convert_prop_value(item.get(), value)) return false;
    if (PyDict_Size(obj) != size) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    props.insert_or_assign(std::move(text), std::move(value));
  }
  out = std::move(props);
  return true;
}

}  // namespace tavo::py
