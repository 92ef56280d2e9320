#include "pymodule/args.h"

#include "pymodule/owned_ref.h"

namespace tavo::py {
namespace {

bool wrong_type(PyObject* obj, const char* name, const char* expected) {
  OwnedRef type_name = OwnedRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!type_name) return false;
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %S", name, expected,
               type_name.get());
  return false;
}

bool out_of_range(const char* name, const char* range) {
  PyErr_Clear();
  PyErr_Format(PyExc_OverflowError, "argument '%s': out of range (%s)", name, range);
  return false;
}

// An integer argument from 0 to `max`; `range` describes that range.
bool to_unsigned(PyObject* obj, const char* name, uint64_t max, const char* range, uint64_t& out) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(obj, name, "int");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    return out_of_range(name, range);
  }
  if (v > max) return out_of_range(name, range);
  out = v;
  return true;
}

// Lists and tuples, the usual vectors, read by index: much cheaper than the
// iterator protocol. Converting an item that is not an exact float may run
// the caller's code (which may shrink the list), so such an item is held while
// it converts and the size is read afresh after it.
bool convert_floats_by_index(PyObject* obj, const char* name, std::vector<float>& out) {
  const bool is_list = PyList_CheckExact(obj);
  auto size = [&] { return is_list ? PyList_Size(obj) : PyTuple_Size(obj); };
  out.clear();
  Py_ssize_t n = size();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
    float v = 0;
    if (PyFloat_CheckExact(item)) {
      v = static_cast<float>(PyFloat_AsDouble(item));
    } else {
      OwnedRef held = OwnedRef::borrow(item);
      if (!convert_arg(held.get(), name, v)) return false;
      n = size();
    }
    out.push_back(v);
  }
  return true;
}

}  // namespace

bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const size_t n = params.names.size();
  for (PyObject*& slot : out) slot = nullptr;
  if (static_cast<size_t>(nargs) > params.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
                 params.function, params.positional, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    size_t i = 0;
    while (i < n && PyUnicode_CompareWithASCIIString(key, params.names[i]) != 0) ++i;
    if (i == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", params.function,
                   key);
      return false;
    }
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                   params.names[i]);
      return false;
    }
    out[i] = args[nargs + k];
  }
  for (size_t i = 0; i < n; ++i) {
    if (i < params.required) {
      if (out[i] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                     params.function, params.names[i], i + 1);
        return false;
      }
    } else if (out[i] == Py_None) {
      out[i] = nullptr;
    }
  }
  return true;
}

bool convert_arg(PyObject* obj, const char* name, std::string& out) {
  if (!PyUnicode_Check(obj)) return wrong_type(obj, name, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool convert_arg(PyObject* obj, const char* name, Bytes& out) {
  if (!PyBytes_Check(obj)) return wrong_type(obj, name, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  auto* first = reinterpret_cast<const uint8_t*>(data);
  out.assign(first, first + size);
  return true;
}

bool convert_arg(PyObject* obj, const char* name, uint32_t& out) {
  uint64_t v = 0;
  if (!to_unsigned(obj, name, UINT32_MAX, "0 to 4294967295", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert_arg(PyObject* obj, const char* name, uint64_t& out) {
  return to_unsigned(obj, name, UINT64_MAX, "0 to 18446744073709551615", out);
}

bool convert_arg(PyObject* obj, const char* name, bool& out) {
  if (!PyBool_Check(obj)) return wrong_type(obj, name, "bool");
  out = obj == Py_True;
  return true;
}

bool convert_arg(PyObject* obj, const char* name, float& out) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) return out_of_range(name, "a float");
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(obj, name, "float");
  }
  out = static_cast<float>(v);
  return true;
}

bool convert_arg(PyObject* obj, const char* name, std::vector<float>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    return wrong_type(obj, name, "a sequence of floats");
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
    return convert_floats_by_index(obj, name, out);
  OwnedRef iter = OwnedRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  out.clear();
  Py_ssize_t size = PySequence_Size(obj);
  if (size >= 0) {
    out.reserve(static_cast<size_t>(size));
  } else {
    PyErr_Clear();  // only a size hint
  }
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iter.get()))) {
    float v = 0;
    if (!convert_arg(item.get(), name, v)) return false;
    out.push_back(v);
  }
  return !PyErr_Occurred();
}

bool expect_dict(PyObject* obj, const char* name) {
  return PyDict_Check(obj) || wrong_type(obj, name, "dict");
}

}  // namespace tavo::py
