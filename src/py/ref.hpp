// Owned references to Python objects, and their release from threads without the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/py/compat.hpp"

#include <cassert>
#include <utility>

namespace vesk::py {

// Whether the calling thread may still touch Python objects: always until the interpreter
// begins to finalize, from then on only the thread that holds the GIL for the finalization.
// Another thread that takes the GIL meanwhile (a daemon thread waking up) is ended by the
// interpreter with its stack unwound; the cleanups run on the way (releasing a reference,
// leaving a context) find this false and leave Python alone.
inline bool python_usable() noexcept {
    if (!interpreter_finalizing()) return true;
    PyThreadState* current = thread_state_unchecked();
    return current && current == PyGILState_GetThisThreadState();
}

// An owned (strong) reference; releases it on destruction. The GIL must be held
// whenever a Ref is created from a borrowed object, copied or destroyed while non-null;
// debug builds check this. Moving a Ref needs no GIL. A thread that may not hold the
// GIL hands its Ref to release_later() instead of destroying it. A Ref destroyed where
// Python may no longer be touched (see python_usable) leaves its object as it is.
class Ref {
public:
    Ref() = default;
    // Takes over a new reference (may be null).
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject* o) noexcept {
        assert(!o || PyGILState_Check());
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) {
        assert(!p_ || PyGILState_Check());
        Py_XINCREF(p_);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (!p_ || !python_usable()) return;
        assert(PyGILState_Check());
        Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    // Gives up ownership and returns the new reference.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The one way for a thread that may not hold the GIL (the pool thread, the threads of
// the awaitable bridge, any callback that outlives its Python call) to give up a
// reference. Contract:
// - callable from any thread, with or without the GIL; it never takes the GIL, never
//   runs Python code and never blocks on anything but a short internal mutex, so it is
//   safe while a Python thread holding the GIL waits for the calling thread;
// - the reference is released later, on a thread holding the GIL of the interpreter
//   that owns the module: at the next call from Python into the library (every call
//   goes through guarded(), which drains the queue first), or wherever library code
//   holding the GIL calls release_pending();
// - until then the object stays alive; references given after the runtime has been
//   finalised are never released (there is nothing left to release them into).
// The queue is not bounded: each entry is a reference that a thread already held, so
// it holds no more than those threads did, and it empties whenever the GIL is next held.
void release_later(Ref r) noexcept;

// Releases the references queued by release_later. Needs the GIL; does nothing outside
// the interpreter that owns the module. A pending Python error is kept. Not noexcept:
// releasing runs finalisers, during which the interpreter may end the thread by unwinding.
void release_pending();

}  // namespace vesk::py
