/*
 * Implements argument matching for both calling conventions: a vectorcall array with a tuple of
 * keyword names, and a tuple with a keyword dictionary. Both clear every output slot and copy the
 * positional arguments in order. They then put each keyword's value into the slot of the parameter
 * it names, and finally check that every required slot was filled. Any failure sets TypeError in
 * CPython's own wording and returns false; the slots hold borrowed references only.
 */
#include "src/py/args.hpp"

#include <cstring>

namespace vesk::py {

namespace {

// Index of the parameter called `key`, or -1.
Py_ssize_t find_name(const Params& params, PyObject* key) {
    // A key that is not a string never matches, and keyword_slot then reports "keywords must be
    // strings". Names are compared exactly and in order, one by one.
    if (!PyUnicode_Check(key)) return -1;
    for (std::size_t i = 0; i < params.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

bool take_positional(const Params& params, Py_ssize_t nargs, std::span<PyObject*> out, PyObject* const* args) {
    auto max = static_cast<Py_ssize_t>(params.names.size());
    // For example, two names and three positional arguments give "takes 2 positional arguments but
    // 3 were given".
    if (nargs > max) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", params.function, max,
                     max == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    return true;
}

// Finds the parameter that keyword `key` names, refusing unknown and repeated names; the
// keyword's value is only read by the caller once its name has been accepted (a callable
// without parameters receives no argument array at all).
Py_ssize_t keyword_slot(const Params& params, PyObject* key, std::span<PyObject*> out) {
    Py_ssize_t i = find_name(params, key);
    if (i < 0) {
        if (PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.function, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", params.function);
        }
        return -1;
    }
    // A slot already filled by a positional argument or an earlier keyword means the name was
    // given twice, as in insert_vad(0, index=1).
    if (out[static_cast<std::size_t>(i)]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", params.function,
                     params.names[static_cast<std::size_t>(i)]);
        return -1;
    }
    return i;
}

bool check_required(const Params& params, std::span<PyObject*> out) {
    // Only the leading required slots are checked, so optional ones may stay null. The reported
    // position is 1-based.
    for (std::size_t i = 0; i < params.required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", params.function,
                         params.names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool match(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out) {
    for (auto& o : out) o = nullptr;
    // PyVectorcall_NARGS strips the offset flag bit, leaving the true positional count, which is
    // also where the keyword values begin in args.
    nargs = PyVectorcall_NARGS(static_cast<size_t>(nargs));
    if (!take_positional(params, nargs, out, args)) return false;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            Py_ssize_t i = keyword_slot(params, PyTuple_GET_ITEM(kwnames, k), out);
            if (i < 0) return false;
            // The k-th keyword's value follows the positional arguments at args[nargs + k].
            out[static_cast<std::size_t>(i)] = args[nargs + k];
        }
    }
    return check_required(params, out);
}

bool match(const Params& params, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    for (auto& o : out) o = nullptr;
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (!take_positional(params, nargs, out, args ? &PyTuple_GET_ITEM(args, 0) : nullptr)) return false;
    if (kwargs) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        // PyDict_Next yields borrowed keys and values in the dictionary's order.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t i = keyword_slot(params, key, out);
            if (i < 0) return false;
            out[static_cast<std::size_t>(i)] = value;
        }
    }
    return check_required(params, out);
}

bool no_args(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
    // With no names, any positional argument fails take_positional and any keyword fails
    // keyword_slot, both before the empty span is indexed.
    return match(Params{function, {}, 0}, nullptr, nargs, kwnames, {});
}

}  // namespace vesk::py
