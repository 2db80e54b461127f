// The one error boundary of every call from Python into the library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace vesk::py {

// The panic exception: fatal conditions reach Python as this type, which derives from
// BaseException so that handlers for Exception (and VeskError) do not catch it.
PyObject* panic_exception_type();

// Sets a pending VeskError with `text` as its only argument.
void set_vesk_error(std::string_view text);

// Runs `body` (which returns a new reference or null with an error set) and turns any C++
// exception into a Python error: Fatal -> panic exception, bad_alloc -> MemoryError,
// anything else -> panic exception with its text.
template <class F>
PyObject* guarded(F&& body) noexcept;

void translate_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

}  // namespace vesk::py
