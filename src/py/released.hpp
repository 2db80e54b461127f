// Running code of ours with the interpreter lock released, for calls that may wait: a lock
// that the pool thread holds, or a long derivation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>

namespace vesk::py {

// Runs `f` without the interpreter lock and returns its result; the lock is taken back before
// the result, or anything `f` throws, reaches the caller. `f` must not touch Python objects.
//
// The lock is taken back in plain code, never in a destructor: once the interpreter finalizes,
// taking it back ends a thread other than the finalizing one by unwinding its stack, and that
// unwinding must be able to leave this function (from a destructor it would abort the process).
template <class F>
decltype(auto) released(F&& f) {
    PyThreadState* state = PyEval_SaveThread();
    using R = decltype(std::forward<F>(f)());
    // Taken back once on each way out; the normal way takes it outside the handler, so that an
    // unwinding started there is not caught here.
    auto run = [&]() -> R {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            PyEval_RestoreThread(state);
            throw;
        }
    };
    if constexpr (std::is_void_v<R>) {
        run();
        PyEval_RestoreThread(state);
    } else {
        R result = run();
        PyEval_RestoreThread(state);
        return result;
    }
}

}  // namespace vesk::py
