// Running engine code without the interpreter lock, so other Python threads
// go on meanwhile.
#pragma once

#include <utility>

#include "pymodule/python.h"

namespace tavo::py {

// Releases the interpreter lock for its lifetime and takes it back on every
// way out, including an exception. No Python object may be touched inside.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Calls `fn` without the interpreter lock and returns its result.
template <class Fn>
decltype(auto) without_gil(Fn&& fn) {
  GilRelease released;
  return std::forward<Fn>(fn)();
}

}  // namespace tavo::py
