/*
 * Creates the module's two Python exception types on first use and turns library errors and C++
 * exceptions into pending Python exceptions. Error texts go through set_vesk_error, which raises
 * the library error type; translate_current_exception maps whatever is being thrown to MemoryError
 * or the panic type.
 */
#include "src/error.hpp"

#include "src/py/boundary.hpp"
#include "src/py/compat.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"

#include <new>
#include <string>

namespace vesk {

namespace {
PyObject* g_vesk_error = nullptr;
PyObject* g_panic = nullptr;

// Falls back to unknown error when no exception is pending or its str() fails, and clears any
// error left by that conversion.
std::string current_python_error_text() {
    PyObject* value = py::take_exception();
    std::string text = "unknown error";
    if (value) {
        if (PyObject* s = PyObject_Str(value)) {
            if (const char* c = PyUnicode_AsUTF8(s)) text = c;
            Py_DECREF(s);
        }
    }
    PyErr_Clear();
    Py_XDECREF(value);
    return text;
}
}  // namespace

PyObject* vesk_error_type() {
    if (!g_vesk_error) {
        g_vesk_error = PyErr_NewExceptionWithDoc("vesk_voice.PyVeskError", "", PyExc_Exception, nullptr);
        // Without this type no library error could be raised, so a failed creation goes to fatal
        // with the Python error text attached.
        if (!g_vesk_error)
            zarn::core::fatal("Failed to initialize new exception type.: " + current_python_error_text());
    }
    return g_vesk_error;
}

PyObject* raise(const BindingError& e) { return raise_text(e.display()); }

PyObject* raise_text(std::string_view display_text) {
    py::set_vesk_error(display_text);
    return nullptr;
}

PyObject* raise_access_key(std::string_view token_error_text) {
    return raise_text(zarn::core::fill("invalid access key: {}", token_error_text));
}

}  // namespace vesk

namespace vesk::py {

PyObject* panic_exception_type() {
    if (!g_panic) {
        // Deriving from BaseException keeps ordinary except Exception handlers from catching a
        // panic; if creation fails this returns nullptr, which every caller below checks.
        g_panic = PyErr_NewExceptionWithDoc("vesk_voice.PanicException", "A fatal error inside the library.",
                                            PyExc_BaseException, nullptr);
    }
    return g_panic;
}

void set_vesk_error(std::string_view text) {
    PyObject* type = vesk_error_type();
    // Texts of the lower layers may carry bytes from the network or the system; a byte
    // that is not UTF-8 becomes U+FFFD so that the error itself always reaches Python.
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) return;  // out of memory: the MemoryError stands in for the VeskError
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

void translate_current_exception() noexcept {
    // The bare throw rethrows the exception being handled, so this must be called only inside a
    // catch handler; bad_alloc is caught before std::exception so it becomes MemoryError, not a
    // panic.
    try {
        throw;
    } catch (const zarn::core::Fatal& f) {
        if (PyObject* t = panic_exception_type()) PyErr_SetString(t, f.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (PyObject* t = panic_exception_type()) PyErr_SetString(t, e.what());
    } catch (...) {
        if (PyObject* t = panic_exception_type()) PyErr_SetString(t, "unknown C++ exception");
    }
}

}  // namespace vesk::py
