// The cyclic garbage collector held off while a conversion makes many new objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vesk::py {

// While it lives, the cyclic collector does not run: a conversion that makes a million new
// lists would otherwise have it walk every live object again and again as they accumulate
// (four fifths of the conversion's time). New objects that no Python code has seen form no
// cycle, so nothing is missed; the collector runs as usual once it is enabled again. Needs the
// GIL for its whole life; runs no Python code.
class GcPause {
public:
    GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace vesk::py
