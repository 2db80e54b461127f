// VeskEncoder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_encoder_type;

}  // namespace vesk
