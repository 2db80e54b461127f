// Running code of ours with the interpreter lock released, for calls that may wait: a lock
// that the pool thread holds, or a long derivation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>

namespace vesk::py {

// Runs `f` without the interpreter lock and returns its result; the lock is taken back before
// the result, or anything `f` throws, reaches the caller. `f` must not touch Python objects,
// and nothing it returns may hold a lock: `f` lets go of every lock it takes before it returns.
//
// Once the interpreter finalizes, taking the lock back does not return on a thread other than
// the finalizing one. Up to CPython 3.13 it ends the thread by unwinding its stack
// (pthread_exit); so the lock is taken back in plain code, never in a destructor, from which
// that unwinding would abort the process. From CPython 3.14 on it blocks the thread for good
// instead: whatever the thread holds then stays held until the process ends, which is why no
// lock may be held across it.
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
