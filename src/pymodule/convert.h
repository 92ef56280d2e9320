// Conversions between engine values and Python objects.
#pragma once

#include <string_view>

#include "pymodule/owned_ref.h"
#include "pymodule/python.h"

namespace tavo::py {

// Engine text (UTF-8) as a str; empty with an exception set on failure.
inline OwnedRef text_to_py(std::string_view text) {
  return OwnedRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace tavo::py
