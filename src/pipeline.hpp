// VeskPipeline.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk {

extern PyTypeObject g_pipeline_type;

}  // namespace vesk
