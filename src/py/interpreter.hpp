// The one interpreter that the module belongs to.
//
// The module object and the classes' type objects are made once per process, inside the
// interpreter that imports the module first. Every other interpreter, including one
// that a later initialisation of Python creates after the first was finalised, is
// refused: its objects would mix with those of an interpreter that is gone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::py {

// Makes the calling thread's interpreter the owner of `module`. Needs the GIL; called
// once, when the module object has been made.
bool claim_interpreter(PyObject* module);

// Whether a module has been claimed by any interpreter.
bool interpreter_claimed() noexcept;

// Whether the calling thread's interpreter is the live owner: the same interpreter id,
// and the owner's mark still in the interpreter's own dictionary (ids and addresses of
// interpreters are reused after the runtime is finalised and initialised again, the
// dictionary is not). Needs the GIL.
bool in_owner_interpreter();

}  // namespace vesk::py
