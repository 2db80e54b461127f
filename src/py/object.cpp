/*
 * Out-of-line helpers for the object wrappers: the errors of failed borrows, wrong argument types
 * and deletions, the fatal stop of a thread-bound object used elsewhere, and the report of one
 * freed on a foreign thread.
 */
#include "src/py/object.hpp"

#include "src/py/compat.hpp"
#include "zarn/common/core/fatal.hpp"

#include <string>

namespace vesk::py {

void borrow_failed(bool for_write) {
    PyErr_SetString(PyExc_RuntimeError,
                    for_write ? "object is already borrowed and cannot be changed during this call"
                              : "object is being changed and cannot be read during this call");
}

bool check_instance(PyObject* o, PyTypeObject* type) {
    // Exact type match only: an instance of a subclass is refused.
    if (Py_TYPE(o) == type) return true;
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, type->tp_name);
    return false;
}

void ThreadBound::check() const {
    if (!on_owner_thread()) {
        zarn::core::fatal(std::string(path_) +
                          " was sent to another thread; it may only be used on the thread that created it");
    }
}

void report_foreign_free(PyObject* o, const char* type_path) {
    // The pending exception is set aside so that the report's own RuntimeError can be raised and
    // written as unraisable, then put back so that the caller's error survives the deallocation.
    PyObject* pending = take_exception();
    PyErr_Format(PyExc_RuntimeError,
                 "%s is being dropped on another thread than the one that created it; its contents are leaked",
                 type_path);
    // The object itself is not named: its reference count is already zero.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    restore_exception(pending);
}

int refuse_delete() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

}  // namespace vesk::py
