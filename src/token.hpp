// VeskTokenGenerator.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_token_generator_type;

}  // namespace vesk
