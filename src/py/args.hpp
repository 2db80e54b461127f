// Matching of call arguments to parameter names, by position and by keyword.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace vesk::py {

// The parameters of one callable: the name shown in errors ("VeskPipeline.insert_vad"),
// the parameter names in order and how many of the leading ones are required.
struct Params {
    const char* function;
    std::span<const char* const> names;
    std::size_t required;
};

// Fills `out` (one slot per parameter, borrowed references, null when not given) from a
// vectorcall-style argument list. Returns false with TypeError set on a missing required
// argument, a surplus positional argument, an unknown keyword or a repeated argument.
bool match(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out);

// The same for a tuple of positional arguments and an optional keyword dictionary (the
// form that a type's constructor receives).
bool match(const Params& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// A fixed set of parameters with storage for the matched arguments.
template <std::size_t N>
struct Call {
    const char* function;
    std::array<const char*, N> names;
    std::size_t required = N;

    std::array<PyObject*, N> slot{};

    bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return py::match(Params{function, names, required}, args, nargs, kwnames, slot);
    }
    bool match(PyObject* args, PyObject* kwargs) {
        return py::match(Params{function, names, required}, args, kwargs, slot);
    }
    PyObject* operator[](std::size_t i) const { return slot[i]; }
};

// Refuses any argument of a callable that takes none.
bool no_args(const char* function, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vesk::py
