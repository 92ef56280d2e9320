// A strong reference to a Python object, released when the holder goes away.
#pragma once

#include <utility>

#include "pymodule/python.h"

namespace tavo::py {

class OwnedRef {
 public:
  OwnedRef() = default;
  // Takes over a reference the caller already owns (e.g. a new reference
  // returned by the C API). A null pointer gives an empty holder.
  static OwnedRef steal(PyObject* obj) { return OwnedRef(obj); }
  // Adds a reference of its own to a borrowed object.
  static OwnedRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return OwnedRef(obj);
  }

  OwnedRef(OwnedRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    // Detach first: releasing the old object may run arbitrary Python code.
    PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit OwnedRef(PyObject* obj) : obj_(obj) {}

  PyObject* obj_ = nullptr;
};

}  // namespace tavo::py
