// Typed conversions between Python objects and C++ values.
//
// from_py(obj, out) returns false with a Python error set when `obj` does not convert;
// `out` is then unchanged. to_py(value) returns a new reference (null with an error set).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vesk::py {

// Unsigned integers: an int or any object with an index conversion (bool included).
// Negative or too large: OverflowError; not an integer: TypeError.
bool from_py_u64(PyObject* o, std::uint64_t max, std::uint64_t& out);

template <class T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
bool from_py(PyObject* o, T& out) {
    std::uint64_t v = 0;
    if (!from_py_u64(o, std::numeric_limits<T>::max(), v)) return false;
    out = static_cast<T>(v);
    return true;
}

// Floats: anything with a float or index conversion; 32-bit targets round.
bool from_py(PyObject* o, double& out);
bool from_py(PyObject* o, float& out);

// Only a real bool (or a numpy bool); an int is refused.
bool from_py(PyObject* o, bool& out);

// Only a str, as UTF-8.
bool from_py(PyObject* o, std::string& out);

// A byte string: bytes or bytearray (copied), or any other sequence of ints 0..255.
// A str is refused.
struct Bytes {
    std::vector<std::uint8_t> data;
};
bool from_py(PyObject* o, Bytes& out);

// A list of numbers: any sequence but a str, each item converted by its own rule.
template <class T>
bool from_py(PyObject* o, std::vector<T>& out);

template <class T>
bool from_py(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    T v{};
    if (!from_py(o, v)) return false;
    out = std::move(v);
    return true;
}

// Sets TypeError for a str given where a list or byte string is expected.
void refuse_str_as_list();
// Sequence length for list conversion: -1 with TypeError set for a str or a non-sequence.
Py_ssize_t list_length(PyObject* o);

template <class T>
bool from_py(PyObject* o, std::vector<T>& out) {
    Py_ssize_t n = list_length(o);
    if (n < 0) return false;
    std::vector<T> items;
    // A lazy sequence (a range, say) may report more items than a vector can hold; that
    // is a MemoryError like any other allocation that cannot be served.
    if (static_cast<std::size_t>(n) > items.max_size()) {
        PyErr_NoMemory();
        return false;
    }
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(o, i);
        if (!item) return false;
        T v{};
        bool ok = from_py(item, v);
        Py_DECREF(item);
        if (!ok) return false;
        items.push_back(v);
    }
    out = std::move(items);
    return true;
}

// A pending TypeError or OverflowError of a conversion gets `name` in front of its message
// and keeps its type: "argument 'name': ..." for an argument, "property 'name': ..." for a
// value given to a setter. Other errors stay as they are.
void name_conversion_error(const char* what, const char* name);

// Converts an argument; a TypeError or OverflowError names the argument.
template <class T>
bool arg(PyObject* o, const char* name, T& out) {
    if (from_py(o, out)) return true;
    name_conversion_error("argument", name);
    return false;
}

// Converts an argument with a converter of its own; a TypeError names the argument.
template <class T, class F>
bool arg_with(PyObject* o, const char* name, F&& convert, T& out) {
    if (convert(o, out)) return true;
    name_conversion_error("argument", name);
    return false;
}

// Converts an optional argument that may be missing (null): the default stays.
template <class T>
bool opt_arg(PyObject* o, const char* name, T& out) {
    return !o || arg(o, name, out);
}

inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
template <class T>
    requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
PyObject* to_py(T v) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
}
template <class T>
    requires(std::is_signed_v<T> && std::is_integral_v<T>)
PyObject* to_py(T v) {
    return PyLong_FromLongLong(static_cast<long long>(v));
}
// A 32-bit float is widened exactly (a stored 0.9f reads 0.8999999761581421).
inline PyObject* to_py(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(std::string_view v);
inline PyObject* to_py(const std::string& v) { return to_py(std::string_view(v)); }
PyObject* to_bytes(const std::uint8_t* data, std::size_t size);
template <class T>
PyObject* to_py(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return to_py(*v);
}
template <class T>
PyObject* to_py(const std::vector<T>& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = to_py(v[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

}  // namespace vesk::py
