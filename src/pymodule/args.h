// Call arguments: binding positional and keyword arguments to the parameters
// a method's signature text shows, and converting each to an engine value.
// Every failure raises a Python exception that names the argument and returns
// false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pymodule/python.h"
#include "tavo/base/bytes.h"

namespace tavo::py {

// The parameters after `$self` of one signature text.
struct Params {
  const char* function;
  std::span<const char* const> names;
  size_t positional;  // names before the bare star; the rest are keyword-only
  size_t required;    // leading names without a default
};

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS call: `out` gets one
// borrowed reference per name. An optional argument that is omitted or passed
// as None is left null, so None and omission are the same thing; None for a
// required argument stays None and fails its conversion.
bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<PyObject*> out);

// str (or a subclass), as UTF-8.
bool convert_arg(PyObject* obj, const char* name, std::string& out);
// bytes (or a subclass); no other buffer type.
bool convert_arg(PyObject* obj, const char* name, Bytes& out);
// An int (or an object with __index__) in the target's range.
bool convert_arg(PyObject* obj, const char* name, uint32_t& out);
bool convert_arg(PyObject* obj, const char* name, uint64_t& out);
// Anything Python converts to float, narrowed to 32 bits.
bool convert_arg(PyObject* obj, const char* name, float& out);
// Any sequence except str whose items convert to float, or any object with a
// one-dimensional buffer of numbers (float32 is copied as it is; float64,
// float16 and integers convert by value). Other buffer formats raise
// TypeError naming the format; bytes are never read as raw floats.
bool convert_arg(PyObject* obj, const char* name, std::vector<float>& out);

enum class BufferRead { kNone, kRead, kFailed };
// The elements of `obj`'s buffer as floats in C order, by the rules above,
// with its shape. kNone (no exception set) when `obj` has no buffer or is a
// list, tuple or str; kFailed with an exception set.
BufferRead read_float_buffer(PyObject* obj, const char* name, std::vector<float>& out,
                             std::vector<size_t>& shape);

// An optional argument: null (omitted or None) gives nullopt.
template <class T>
bool convert_arg(PyObject* obj, const char* name, std::optional<T>& out) {
  out.reset();
  return obj == nullptr || convert_arg(obj, name, out.emplace());
}

// A flag: True or False (null, for omitted or None, leaves `out` as it is).
bool convert_flag(PyObject* obj, const char* name, bool& out);

// dict (or a subclass); its items are converted by the caller.
bool expect_dict(PyObject* obj, const char* name);

}  // namespace tavo::py
