/*
 * Binds a Python call's arguments to named slots and converts each slot's object to a C++ value. A
 * caller first runs bind_args, which fills the slots with borrowed references, and then
 * convert_arg, convert_flag or expect_dict on each one. Float vectors take one of three paths: a
 * bulk copy through a memoryview, indexed reads for plain lists and tuples, or the iterator
 * protocol. Failure travels as a false or kFailed result with a Python exception pending, so
 * callers just return at once.
 */
#include "pymodule/args.h"

#include <sys/types.h>
#include <bit>
#include <cstring>
#include <string_view>

#include "pymodule/owned_ref.h"
#include "tavo/retrieve/vector_math.h"

namespace tavo::py {
namespace {

// Returns false in every case so that callers can write `return wrong_type(...)`. Callers clear
// any pending exception first, because the attribute lookup here should not run with one set; if
// the lookup itself fails, its own exception stands.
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
  // PyNumber_Index refuses floats and strings instead of truncating or parsing them. Only its
  // TypeError is reworded; another exception raised by an `__index__` method passes through
  // unchanged.
  OwnedRef index = OwnedRef::steal(PyNumber_Index(obj));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(obj, name, "int");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is both the error marker and the legal value 18446744073709551615, so only
  // a pending exception tells them apart. Negative numbers and those of 2**64 or more arrive here
  // as OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    return out_of_range(name, range);
  }
  // Catches values that fit 64 bits but not the target: with a uint32_t target, 4294967296 passes
  // the conversion above and is refused here.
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
    // An exact float converts without running Python code, so the borrowed item stays valid and
    // `n` needs no refresh.
    if (PyFloat_CheckExact(item)) {
      v = static_cast<float>(PyFloat_AsDouble(item));
    } else {
      OwnedRef held = OwnedRef::borrow(item);
      if (!convert_arg(held.get(), name, v)) return false;
      // If converting item 2 of a five-item list cuts the list to two items, `n` becomes 2, the
      // value already converted is still pushed, and the loop ends with three values.
      n = size();
    }
    out.push_back(v);
  }
  return true;
}

// How a buffer's elements read as floats.
enum class ElementKind { kF32, kF64, kF16, kSigned, kUnsigned, kOther };

// The element kind and size of a struct-module format of native byte order
// ("@", "=" or, on this little-endian host, "<", or no prefix).
ElementKind element_kind(std::string_view format, size_t& size) {
  if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                          (format[0] == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  // Repeat counts, structs and foreign byte order all leave more than one character: "<f" is
  // reduced to "f" on a little-endian host, while ">f" keeps its prefix and is refused. `size` is
  // left untouched for kOther.
  if (format.size() != 1) return ElementKind::kOther;
  switch (format[0]) {
    case 'f':
      size = 4;
      return ElementKind::kF32;
    case 'd':
      size = 8;
      return ElementKind::kF64;
    case 'e':
      size = 2;
      return ElementKind::kF16;
    case 'b':
      size = 1;
      return ElementKind::kSigned;
    case 'h':
      size = sizeof(short);
      return ElementKind::kSigned;
    case 'i':
      size = sizeof(int);
      return ElementKind::kSigned;
    case 'l':
      // The width of some integer letters depends on the platform, so it is taken from the
      // compiler, and elements_to_floats later picks the load by size rather than by letter.
      size = sizeof(long);
      return ElementKind::kSigned;
    case 'q':
      size = sizeof(long long);
      return ElementKind::kSigned;
    case 'n':
      size = sizeof(ssize_t);
      return ElementKind::kSigned;
    case 'B':
      size = 1;
      return ElementKind::kUnsigned;
    case 'H':
      size = sizeof(unsigned short);
      return ElementKind::kUnsigned;
    case 'I':
      size = sizeof(unsigned);
      return ElementKind::kUnsigned;
    case 'L':
      size = sizeof(unsigned long);
      return ElementKind::kUnsigned;
    case 'Q':
      size = sizeof(unsigned long long);
      return ElementKind::kUnsigned;
    case 'N':
      size = sizeof(size_t);
      return ElementKind::kUnsigned;
    default:
      return ElementKind::kOther;
  }
}

template <class T>
T load(const char* p) {
  // Copying the bytes avoids any alignment demand on `p`, which points into a plain char buffer.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The elements of `bytes` (C order) as floats, by value, as the sequence
// path converts each item.
void elements_to_floats(const char* data, size_t count, ElementKind kind, size_t size,
                        std::vector<float>& out) {
  out.resize(count);
  if (kind == ElementKind::kF32) {
    std::memcpy(out.data(), data, count * 4);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const char* p = data + i * size;
    double v = 0;
    switch (kind) {
      case ElementKind::kF64:
        v = load<double>(p);
        break;
      case ElementKind::kF16:
        out[i] = half_to_float(load<uint16_t>(p));
        // Half floats are already stored in `out[i]`, so this moves on to the next element and
        // skips the double assignment at the bottom.
        continue;
      case ElementKind::kSigned:
        // The branches share int64_t as common type, which keeps the sign: byte 0xFF gives -1 here
        // and 255 in the unsigned case.
        v = static_cast<double>(size == 1   ? load<int8_t>(p)
                                : size == 2 ? load<int16_t>(p)
                                : size == 4 ? load<int32_t>(p)
                                            : load<int64_t>(p));
        break;
      case ElementKind::kUnsigned:
        v = static_cast<double>(size == 1   ? load<uint8_t>(p)
                                : size == 2 ? load<uint16_t>(p)
                                : size == 4 ? load<uint32_t>(p)
                                            : load<uint64_t>(p));
        break;
      default:
        break;
    }
    // Going through double and then float matches the steps of the scalar float conversion, so
    // 16777217 becomes 16777216 whether it comes from a buffer or a list.
    out[i] = static_cast<float>(v);
  }
}

}  // namespace

BufferRead read_float_buffer(PyObject* obj, const char* name, std::vector<float>& out,
                             std::vector<size_t>& shape) {
  // Lists and tuples have no buffer; asking would only raise and clear.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyUnicode_Check(obj)) return BufferRead::kNone;
  OwnedRef view = OwnedRef::steal(PyMemoryView_FromObject(obj));
  if (!view) {
    // TypeError means the object offers no buffer, so the caller may try another route. Any other
    // exception is a real failure and stays pending.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return BufferRead::kFailed;
    PyErr_Clear();
    return BufferRead::kNone;
  }
  OwnedRef format = OwnedRef::steal(PyObject_GetAttrString(view.get(), "format"));
  OwnedRef dims = OwnedRef::steal(PyObject_GetAttrString(view.get(), "shape"));
  if (!format || !dims) return BufferRead::kFailed;
  std::string fmt;
  if (!convert_arg(format.get(), name, fmt)) return BufferRead::kFailed;
  size_t size = 0;
  ElementKind kind = element_kind(fmt, size);
  if (kind == ElementKind::kOther) {
    PyErr_Format(PyExc_TypeError, "argument '%s': buffer format '%s' is not a number format", name,
                 fmt.c_str());
    return BufferRead::kFailed;
  }
  shape.clear();
  // Starting at 1 gives a zero-dimensional buffer its single element, while any dimension of 0
  // makes the count 0. A 2 by 3 float64 buffer gives 6 elements, hence 48 expected bytes.
  size_t count = 1;
  for (Py_ssize_t i = 0; i < PyTuple_Size(dims.get()); ++i) {
    size_t n = PyLong_AsSize_t(PyTuple_GetItem(dims.get(), i));
    if (n == static_cast<size_t>(-1) && PyErr_Occurred()) return BufferRead::kFailed;
    shape.push_back(n);
    count *= n;
  }
  // One C-level copy, in C order whatever the buffer's strides.
  OwnedRef bytes = OwnedRef::steal(PyObject_CallMethod(view.get(), "tobytes", nullptr));
  if (!bytes) return BufferRead::kFailed;
  char* data = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &length) < 0) return BufferRead::kFailed;
  // elements_to_floats reads `count * size` bytes with no check of its own, so a length that
  // disagrees has to stop here.
  if (static_cast<size_t>(length) != count * size) {
    PyErr_Format(PyExc_TypeError, "argument '%s': buffer size does not match its format", name);
    return BufferRead::kFailed;
  }
  elements_to_floats(data, count, kind, size, out);
  return BufferRead::kRead;
}

// `out` must have a slot for every name. In this calling convention `args` holds the `nargs`
// positional values followed by the keyword values, in the order of `kwnames`.
bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out) {
  const size_t n = params.names.size();
  // Null marks a slot as not yet given; the duplicate and missing checks below both depend on it.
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
    // With a first parameter `a`, the call f(1, a=2) finds slot 0 already filled. An explicit None
    // counts as filled too, because None is turned into null only after all keywords are bound.
    if (out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                   params.names[i]);
      return false;
    }
    // With one positional value, the first keyword's value is `args[1]`.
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
  // The UTF-8 text belongs to `obj`, so it is copied. Passing the size keeps embedded null
  // characters, and a string with lone surrogates fails with the encoding error left pending.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<size_t>(size));
  return true;
}

bool convert_arg(PyObject* obj, const char* name, Bytes& out) {
  if (!PyBytes_Check(obj)) return wrong_type(obj, name, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size also lets values with embedded null bytes through; without it the call
  // would reject them.
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  auto* first = reinterpret_cast<const uint8_t*>(data);
  out.assign(first, first + size);
  return true;
}

bool convert_arg(PyObject* obj, const char* name, uint32_t& out) {
  // Range checking happens at 64 bits before narrowing, so `out` is written only on success.
  uint64_t v = 0;
  if (!to_unsigned(obj, name, UINT32_MAX, "0 to 4294967295", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool convert_arg(PyObject* obj, const char* name, uint64_t& out) {
  return to_unsigned(obj, name, UINT64_MAX, "0 to 18446744073709551615", out);
}

bool convert_arg(PyObject* obj, const char* name, float& out) {
  double v = PyFloat_AsDouble(obj);
  // -1.0 is a legal value as well as the error marker. An int too large for a double raises
  // OverflowError, which is reported as a range problem rather than a type problem.
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) return out_of_range(name, "a float");
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    return wrong_type(obj, name, "float");
  }
  out = static_cast<float>(v);
  return true;
}

// On failure `out` may already hold some or all of the elements, so callers should not use it
// then.
bool convert_arg(PyObject* obj, const char* name, std::vector<float>& out) {
  std::vector<size_t> shape;
  switch (read_float_buffer(obj, name, out, shape)) {
    case BufferRead::kRead:
      if (shape.size() == 1) return true;
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': expected a 1-dimensional buffer, got %zu dimensions", name,
                   shape.size());
      return false;
    case BufferRead::kFailed:
      return false;
    case BufferRead::kNone:
      break;
  }
  // PySequence_Check turns away sets, dicts and generators; str needs its own test because it is a
  // sequence.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    return wrong_type(obj, name, "a sequence of floats");
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
    return convert_floats_by_index(obj, name, out);
  // List and tuple subclasses come this way, since they may define their own iteration.
  OwnedRef iter = OwnedRef::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  out.clear();
  Py_ssize_t size = PySequence_Size(obj);
  if (size >= 0) {
    out.reserve(static_cast<size_t>(size));
  } else {
    // A leftover exception would make the final PyErr_Occurred report a failure after a good run.
    PyErr_Clear();  // only a size hint
  }
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iter.get()))) {
    float v = 0;
    if (!convert_arg(item.get(), name, v)) return false;
    out.push_back(v);
  }
  // PyIter_Next gives null both at the end and on error; only the pending exception separates the
  // two.
  return !PyErr_Occurred();
}

bool convert_flag(PyObject* obj, const char* name, bool& out) {
  if (obj == nullptr) return true;
  // Only the two bool objects pass, so 0 and 1 are refused and comparing with Py_True by address
  // is enough.
  if (!PyBool_Check(obj)) return wrong_type(obj, name, "bool");
  out = obj == Py_True;
  return true;
}

bool expect_dict(PyObject* obj, const char* name) {
  return PyDict_Check(obj) || wrong_type(obj, name, "dict");
}

}  // namespace tavo::py
