/*
 * Implements the conversions the header declares out of line. Unsigned integers go through an
 * index conversion and a range check, and floats through the float protocol. A bool must be a real
 * bool or numpy's own bool type, and a string must be a str, read as UTF-8. A byte string copies a
 * bytes or bytearray buffer directly and falls back to the generic list conversion otherwise. Each
 * conversion returns false with a Python error set. name_conversion_error can then rewrite a
 * pending TypeError or OverflowError so that its message names the argument or property.
 */
#include "src/py/convert.hpp"

#include "src/py/ref.hpp"

#include <cstring>

namespace vesk::py {

bool from_py_u64(PyObject* o, std::uint64_t max, std::uint64_t& out) {
    // PyNumber_Index turns any object with an index conversion (bool included) into an int, or
    // sets TypeError; the Ref releases that int on every return path.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both a valid value and the error marker, so only a pending error tells them
    // apart; a negative int fails here with OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // For a uint8_t target max is 255: 300 passes the 64-bit conversion but is refused here with
    // the same OverflowError message.
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = v;
    return true;
}

bool from_py(PyObject* o, double& out) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a valid result, so as above only a pending error marks failure.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool from_py(PyObject* o, float& out) {
    double v = 0;
    if (!from_py(o, v)) return false;
    out = static_cast<float>(v);
    return true;
}

namespace {

// Whether `o` is a numpy bool: its type is numpy's own bool type, taken from a numpy
// module that the program has already imported (a numpy that is not loaded has no
// objects to pass). Only a type whose name says numpy bool is looked up.
bool is_numpy_bool(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    // Only these two type names lead to the dictionary and attribute lookups; every other type is
    // refused at once.
    if (std::strcmp(name, "numpy.bool_") != 0 && std::strcmp(name, "numpy.bool") != 0) return false;
    // A borrowed lookup in the loaded-modules dictionary: numpy is never imported here.
    PyObject* numpy = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    if (!numpy) return false;
    Ref type = Ref::steal(PyObject_GetAttrString(numpy, "bool_"));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    // Identity of the type object, so a subclass or an unrelated type with a matching tp_name is
    // refused.
    return reinterpret_cast<PyObject*>(Py_TYPE(o)) == type.get();
}

}  // namespace

bool from_py(PyObject* o, bool& out) {
    if (PyBool_Check(o)) {
        // bool has exactly two instances, so identity with Py_True gives the value.
        out = o == Py_True;
        return true;
    }
    if (is_numpy_bool(o)) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", Py_TYPE(o)->tp_name);
    return false;
}

bool from_py(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(o)->tp_name);
        return false;
    }
    Py_ssize_t n = 0;
    // The buffer belongs to the str, so it is copied at once; passing the size keeps embedded NUL
    // characters.
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

void refuse_str_as_list() {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list");
}

Py_ssize_t list_length(PyObject* o) {
    // A str is a sequence of one-character strs, so it must be refused before the sequence check
    // would accept it.
    if (PyUnicode_Check(o)) {
        refuse_str_as_list();
        return -1;
    }
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", Py_TYPE(o)->tp_name);
        return -1;
    }
    return PySequence_Size(o);
}

bool from_py(PyObject* o, Bytes& out) {
    if (PyBytes_Check(o)) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        out.data.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.data.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    return from_py(o, out.data);
}

void name_conversion_error(const char* what, const char* name) {
    // Only these two kinds are renamed; any other error, a MemoryError say, stays pending as it
    // is.
    PyObject* kind = PyErr_ExceptionMatches(PyExc_TypeError)       ? PyExc_TypeError
                     : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_OverflowError
                                                                   : nullptr;
    if (!kind) return;
    Ref value = Ref::steal(take_exception());
    // When there is no exception object or str() of it fails, a generic message is raised instead,
    // after clearing str()'s own error.
    Ref text = Ref::steal(value ? PyObject_Str(value.get()) : nullptr);
    if (!text) {
        PyErr_Clear();
        PyErr_Format(kind, "%s '%s': invalid value", what, name);
        return;
    }
    // %U inserts the old message: an OverflowError for a uint8_t argument 'level' becomes
    // "argument 'level': out of range integral type conversion attempted". The old exception
    // object, with its traceback, is released with the Ref.
    PyErr_Format(kind, "%s '%s': %U", what, name, text.get());
}

PyObject* to_py(std::string_view v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}

PyObject* to_bytes(const std::uint8_t* data, std::size_t size) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
}

}  // namespace vesk::py
