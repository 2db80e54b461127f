// Running code of ours with the interpreter lock released, for calls that may wait: a lock
// that the pool thread holds, or a long derivation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vesk::py {

// Runs `f` without the interpreter lock and returns its result; the lock is taken back before
// anything `f` throws reaches the caller. `f` must not touch Python objects.
template <class F>
decltype(auto) released(F&& f) {
    struct Retake {
        PyThreadState* state;
        ~Retake() { PyEval_RestoreThread(state); }
    } retake{PyEval_SaveThread()};
    return std::forward<F>(f)();
}

}  // namespace vesk::py
