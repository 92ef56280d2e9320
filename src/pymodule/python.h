// The one include of the interpreter's headers, so every file of the module
// sees the same limited-API settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
