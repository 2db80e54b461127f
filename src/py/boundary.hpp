// The one error boundary of every call from Python into the library.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/ref.hpp"

#include <string_view>
#include <type_traits>

namespace vesk::py {

// The panic exception: fatal conditions reach Python as this type, which derives from
// BaseException so that handlers for Exception (and VeskError) do not catch it.
PyObject* panic_exception_type();

// Sets a pending VeskError with `text` as its only argument.
void set_vesk_error(std::string_view text);

// Turns the C++ exception being handled into a pending Python error: Fatal -> panic
// exception, bad_alloc -> MemoryError, anything else -> panic exception with its text.
void translate_current_exception() noexcept;

// Runs `body` and turns any C++ exception into a Python error. `body` returns either a
// new reference (null with an error set) or an int status (-1 with an error set); the
// failure value of that type is returned after an exception. References that other
// threads handed to release_later are released first, since the GIL is held here.
template <class F>
auto guarded(F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    release_pending();
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return R(-1);
        }
    }
}

}  // namespace vesk::py
