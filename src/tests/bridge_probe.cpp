// _vesk_bridge_probe: a test-only extension module (not part of the vesk_voice package) whose
// functions return awaitables made by the bridge from small bodies, and counters that show
// what the bodies saw.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/bridge.hpp"
#include "src/error.hpp"
#include "src/py/boundary.hpp"
#include "src/py/ref.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

namespace {

using vesk::BindingError;
using vesk::bridge::BodyResult;
using vesk::bridge::make_awaitable;
using zarn::core::err;
using zarn::core::Unit;
namespace py = vesk::py;

std::atomic<long> g_started{0};
std::atomic<long> g_cancelled{0};
std::atomic<long> g_discarded{0};

// Gives back the object captured at call time (as the pool's __aenter__ does).
struct ReturnCaptured {
    py::Ref object;
    PyObject* operator()(Unit) { return py::Ref(object).release(); }
};

// echo(n, hops=0): resolves to n after the body has passed `hops` times through the runtime.
PyObject* echo(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        long long n = 0;
        int hops = 0;
        if (!PyArg_ParseTuple(args, "L|i", &n, &hops)) return nullptr;
        return make_awaitable(
            [n, hops]() -> asio::awaitable<BodyResult<long long>> {
                ++g_started;
                for (int i = 0; i < hops; ++i) co_await asio::post(asio::use_awaitable);
                co_return n;
            },
            [](long long v) { return PyLong_FromLongLong(v); });
    });
}

// enter(obj): resolves to obj itself.
PyObject* enter(PyObject*, PyObject* obj) {
    return py::guarded([&]() -> PyObject* {
        return make_awaitable([]() -> BodyResult<Unit> { return Unit{}; }, ReturnCaptured{py::Ref::borrow(obj)});
    });
}

// leave(): resolves to False.
PyObject* leave(PyObject*, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        return make_awaitable([]() -> BodyResult<bool> { return false; }, [](bool v) { return PyBool_FromLong(v); });
    });
}

// fail(message): the body ends with an error value (a failed join carrying `message`).
PyObject* fail(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        const char* text = nullptr;
        if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
        return make_awaitable(
            [m = std::string(text)]() -> BodyResult<Unit> { return err(BindingError::join_failed(m)); },
            [](Unit) { return Py_NewRef(Py_None); });
    });
}

// fatal(message): the body ends by a fatal error.
PyObject* fatal(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        const char* text = nullptr;
        if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
        return make_awaitable(
            [m = std::string(text)]() -> asio::awaitable<BodyResult<Unit>> {
                co_await asio::post(asio::use_awaitable);
                zarn::core::fatal(m);
            },
            [](Unit) { return Py_NewRef(Py_None); });
    });
}

// bad_convert(): the value cannot be converted; the conversion's TypeError reaches the future.
PyObject* bad_convert(PyObject*, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        return make_awaitable([]() -> BodyResult<Unit> { return Unit{}; },
                              [](Unit) -> PyObject* {
                                  PyErr_SetString(PyExc_TypeError, "value cannot be converted");
                                  return nullptr;
                              });
    });
}

// sleep(seconds): waits on a timer of the runtime; a cancelled wait is counted.
PyObject* sleep(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        double seconds = 0;
        if (!PyArg_ParseTuple(args, "d", &seconds)) return nullptr;
        return make_awaitable(
            [seconds]() -> asio::awaitable<BodyResult<Unit>> {
                ++g_started;
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds)));
                try {
                    co_await timer.async_wait(asio::use_awaitable);
                } catch (const std::system_error&) {
                    ++g_cancelled;
                    throw;
                }
                co_return Unit{};
            },
            [](Unit) { return Py_NewRef(Py_None); });
    });
}

// hold(obj, seconds): a body that does not wait (so cancellation cannot stop it) and ends after
// `seconds`; its value converts to obj, and a value whose future was cancelled is counted.
PyObject* hold(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        PyObject* obj = nullptr;
        double seconds = 0;
        if (!PyArg_ParseTuple(args, "Od", &obj, &seconds)) return nullptr;
        return make_awaitable(
            [seconds]() -> BodyResult<Unit> {
                ++g_started;
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                return Unit{};
            },
            ReturnCaptured{py::Ref::borrow(obj)}, [](Unit) { ++g_discarded; });
    });
}

PyObject* counters(PyObject*, PyObject*) {
    return Py_BuildValue("{s:l,s:l,s:l}", "started", g_started.load(), "cancelled", g_cancelled.load(), "discarded",
                         g_discarded.load());
}

PyMethodDef g_methods[] = {
    {"echo", echo, METH_VARARGS, nullptr},
    {"enter", enter, METH_O, nullptr},
    {"leave", leave, METH_NOARGS, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"fatal", fatal, METH_VARARGS, nullptr},
    {"bad_convert", bad_convert, METH_NOARGS, nullptr},
    {"sleep", sleep, METH_VARARGS, nullptr},
    {"hold", hold, METH_VARARGS, nullptr},
    {"counters", counters, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_vesk_bridge_probe", nullptr, -1, g_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_bridge_probe() {
    return py::guarded([]() -> PyObject* {
        py::Ref m = py::Ref::steal(PyModule_Create(&g_module));
        if (!m) return nullptr;
        if (PyModule_AddObjectRef(m.get(), "VeskError", vesk::vesk_error_type()) < 0) return nullptr;
        if (PyModule_AddObjectRef(m.get(), "PanicException", py::panic_exception_type()) < 0) return nullptr;
        return m.release();
    });
}
