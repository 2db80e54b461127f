// The module's exception, its own error kinds, and the conversion of error values to Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/binding_error.hpp"

#include <string>
#include <string_view>

namespace vesk {

// The VeskError type (named "PyVeskError", module "vesk_voice", base Exception). Created on
// first use and kept until the process ends. Needs the GIL.
PyObject* vesk_error_type();

// Conversions of error values into a pending VeskError. Each returns null so that a
// method can `return raise(...)`.
PyObject* raise(const BindingError& e);
// Any error of the system's layers with a display text (CryptoError, PipelineError,
// DecoderError, EncoderError): the text unchanged.
PyObject* raise_text(std::string_view display_text);
// An access-key error: "invalid access key: " followed by the TokenError text.
PyObject* raise_access_key(std::string_view token_error_text);

}  // namespace vesk
