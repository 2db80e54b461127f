// VeskEncoder: the audio encoder, bound to the thread that created it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_encoder_type;

}  // namespace vesk
