// Running code of ours with the interpreter lock released, for calls that may wait: a lock
// that the pool thread holds, or a long derivation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/compat.hpp"
#include "zarn/common/runtime/process.hpp"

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
// lock may be held across it. A thread that finds the interpreter finalizing when `f` is done,
// and did not release the lock during the finalization itself (so it is not the finalizing
// thread), blocks for good here on every version, as 3.14 would in taking the lock: an
// unwinding started by the interpreter, through frames it did not compile, leaves the address
// sanitizer's marks of those frames on the stack and aborts a sanitized build.
template <class F>
decltype(auto) released(F&& f) {
    const bool finalizing_before = interpreter_finalizing();
    PyThreadState* state = PyEval_SaveThread();
    auto take_back = [&] {
        if (!finalizing_before && interpreter_finalizing()) zarn::runtime::park_for_good();
        PyEval_RestoreThread(state);
    };
    using R = decltype(std::forward<F>(f)());
    // Taken back once on each way out; the normal way takes it outside the handler, so that an
    // unwinding started there is not caught here.
    auto run = [&]() -> R {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            take_back();
            throw;
        }
    };
    if constexpr (std::is_void_v<R>) {
        run();
        take_back();
    } else {
        R result = run();
        take_back();
        return result;
    }
}

}  // namespace vesk::py
