// VeskConnectionPool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_connection_pool_type;

}  // namespace vesk
