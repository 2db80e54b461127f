// VeskPipeline: a handle on the effect pipeline of an encoder or decoder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "uvo/audio/pipeline/mod.hpp"

namespace vesk {

extern PyTypeObject g_pipeline_type;

// A new VeskPipeline sharing `pipeline`.
PyObject* new_pipeline(uvo::audio::SharedPipeline pipeline);

}  // namespace vesk
