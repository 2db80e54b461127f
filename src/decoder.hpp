// VeskDecoder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_decoder_type;

}  // namespace vesk
