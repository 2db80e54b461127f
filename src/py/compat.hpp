// The C API names that differ between interpreter versions, or that are private or deprecated
// in some of them, each behind one function here. Nothing outside src/py/ names them: a new
// interpreter version then means changing this file alone.
//
//   interpreter_finalizing    Py_IsFinalizing (3.13+), _Py_IsFinalizing before
//   thread_state_unchecked    PyThreadState_GetUnchecked (3.13+), _PyThreadState_UncheckedGet before
//   take_exception            PyErr_GetRaisedException (3.12+), PyErr_Fetch + PyErr_NormalizeException before
//   restore_exception         PyErr_SetRaisedException (3.12+), PyErr_Restore before
//   weak_referent             PyWeakref_GetRef (3.13+), PyWeakref_GetObject before (deprecated in 3.13)
//   builtin_function_name     the method definition of a built-in function object (PyCFunctionObject)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::py {

// Whether the interpreter has begun to finalize.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The calling thread's current thread state, or null; never fails, with or without the GIL.
inline PyThreadState* thread_state_unchecked() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Removes the pending exception and returns it (a new reference, normalized, its traceback
// attached), or null when none is pending. With the GIL.
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Makes `exception` (a reference this call takes over; null clears) the pending exception,
// as take_exception gave it. With the GIL.
inline void restore_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// What a weak reference points to, as a new reference, or null once it has gone (no error is
// left pending either way). With the GIL.
inline PyObject* weak_referent(PyObject* weak) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(weak, &object) < 0) PyErr_Clear();
    return object;
#else
    PyObject* object = PyWeakref_GetObject(weak);
    if (!object) {
        PyErr_Clear();
        return nullptr;
    }
    if (object == Py_None) return nullptr;
    Py_INCREF(object);
    return object;
#endif
}

// The name a built-in function (an object that PyCFunction_Check accepts) was defined with,
// or null.
inline const char* builtin_function_name(PyObject* function) noexcept {
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    return def ? def->ml_name : nullptr;
}

}  // namespace vesk::py
