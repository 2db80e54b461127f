// The module's exception type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

// The VeskError type (named "PyVeskError", module "vesk_voice", base Exception). Created on
// first use and kept until the process ends. Needs the GIL.
PyObject* vesk_error_type();

}  // namespace vesk
