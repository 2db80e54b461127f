#include "src/bridge.hpp"

#include "src/error.hpp"
#include "src/py/boundary.hpp"

#include <condition_variable>
#include <mutex>

namespace vesk::bridge::detail {

namespace {

// Completion threads hold the GIL only inside the gate. At exit, before the interpreter starts
// finalizing, the gate closes and waits until every thread inside has let go of the GIL for
// good (a thread inside may give the GIL up for a moment, in a socket write, and must get it
// back before finalization would end that thread). From then on no completion touches Python,
// and what they hold is left behind.
struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    int inside = 0;
};

Gate& gate() {
    static Gate* g = new Gate();  // never destroyed: completion threads outlive static destructors
    return *g;
}

// The GIL for a completion thread, when the interpreter still takes it.
class PythonSection {
public:
    PythonSection() {
        Gate& g = gate();
        {
            std::lock_guard lock(g.mutex);
            if (g.closed || _Py_IsFinalizing()) return;
            ++g.inside;
        }
        state_ = PyGILState_Ensure();
        entered_ = true;
        std::lock_guard lock(g.mutex);
        ok_ = !g.closed;
    }
    ~PythonSection() {
        if (!entered_) return;
        PyGILState_Release(state_);
        Gate& g = gate();
        {
            std::lock_guard lock(g.mutex);
            --g.inside;
        }
        g.left.notify_all();
    }
    PythonSection(const PythonSection&) = delete;
    PythonSection& operator=(const PythonSection&) = delete;
    bool ok() const { return ok_; }

private:
    PyGILState_STATE state_{};
    bool entered_ = false;
    bool ok_ = false;
};

// The atexit hook (GIL held): closes the gate and lets the GIL go until the threads inside
// have left.
PyObject* close_gate(PyObject*, PyObject*) {
    Gate& g = gate();
    bool wait;
    {
        std::lock_guard lock(g.mutex);
        g.closed = true;
        wait = g.inside > 0;
    }
    if (wait) {
        Py_BEGIN_ALLOW_THREADS;
        {
            std::unique_lock lock(g.mutex);
            g.left.wait(lock, [&] { return g.inside == 0; });
        }
        Py_END_ALLOW_THREADS;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_close_gate_def = {"_vesk_bridge_exit", close_gate, METH_NOARGS, nullptr};
bool g_exit_hook = false;  // guarded by the GIL

bool ensure_exit_hook() {
    if (g_exit_hook) return true;
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    py::Ref hook = py::Ref::steal(PyCFunction_New(&g_close_gate_def, nullptr));
    if (!hook) return false;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!r) return false;
    g_exit_hook = true;
    return true;
}

constexpr const char* kCallCapsule = "vesk_voice.bridge.call";
constexpr const char* kWeakCallCapsule = "vesk_voice.bridge.weak_call";

// A built-in function whose self is a capsule owning `value`; null with the error set.
template <class T>
py::Ref function_owning(PyMethodDef& def, T value, const char* capsule_name) {
    auto* holder = new T(std::move(value));
    py::Ref capsule = py::Ref::steal(PyCapsule_New(holder, capsule_name, [](PyObject* c) {
        delete static_cast<T*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
    }));
    if (!capsule) {
        delete holder;
        return {};
    }
    return py::Ref::steal(PyCFunction_New(&def, capsule.get()));
}

// A method of the future's state ("cancelled", "done"); -1 with an error set on failure.
int future_flag(PyObject* future, const char* name) {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(future, name, nullptr));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The done-callback of the future: cancellation of the future cancels the body.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    return py::guarded([&]() -> PyObject* {
        int cancelled = future_flag(future, "cancelled");
        if (cancelled < 0) return nullptr;
        if (cancelled) {
            auto* weak = static_cast<std::weak_ptr<Call>*>(PyCapsule_GetPointer(capsule, kWeakCallCapsule));
            if (!weak) return nullptr;
            if (auto call = weak->lock()) call->task.cancel();
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef g_on_done_def = {"_vesk_bridge_done", on_future_done, METH_O, nullptr};

// The call scheduled on the loop: sets the future unless it is already done.
PyObject* settle_on_loop(PyObject* capsule, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        auto* holder = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
        if (!holder) return nullptr;
        Call& call = **holder;
        if (!call.py) Py_RETURN_NONE;
        std::unique_ptr<PyParts> parts = std::move(call.py);
        int done = future_flag(parts->future.get(), "done");
        if (done != 0) {
            call.drop();
        } else {
            call.settle(parts->future.get());
        }
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    });
}
PyMethodDef g_settle_def = {"_vesk_bridge_settle", settle_on_loop, METH_NOARGS, nullptr};

// With the GIL: schedules the settling call in the caller's context; false when the loop
// refused it (closed).
bool schedule(const std::shared_ptr<Call>& call) {
    py::Ref settle = function_owning(g_settle_def, call, kCallCapsule);
    if (!settle) return false;
    py::Ref method = py::Ref::steal(PyObject_GetAttrString(call->py->loop.get(), "call_soon_threadsafe"));
    if (!method) return false;
    py::Ref args = py::Ref::steal(PyTuple_Pack(1, settle.get()));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", call->py->context.get()) < 0) return false;
    py::Ref handle = py::Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    return static_cast<bool>(handle);
}

}  // namespace

PyObject* panic_type() { return py::panic_exception_type(); }
PyObject* vesk_error() { return vesk_error_type(); }

PyObject* begin(const std::shared_ptr<Call>& call) {
    if (!ensure_exit_hook()) return nullptr;
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    py::Ref context = py::Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    py::Ref future = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;

    py::Ref on_done = function_owning(g_on_done_def, std::weak_ptr<Call>(call), kWeakCallCapsule);
    if (!on_done) return nullptr;
    py::Ref added = py::Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
    if (!added) return nullptr;

    call->py = std::make_unique<PyParts>(PyParts{std::move(loop), future, std::move(context)});
    return future.release();
}

void finish(std::shared_ptr<Call> call) {
    PythonSection python;
    if (!python.ok()) {
        // The interpreter is gone or going: nothing of this call may be touched any more.
        new std::shared_ptr<Call>(std::move(call));
        return;
    }
    // References that other threads handed back go while this thread holds the GIL anyway.
    py::release_pending();
    bool scheduled = false;
    try {
        scheduled = future_flag(call->py->future.get(), "cancelled") == 0 && schedule(call);
        // Cancelled, or the loop is closed: nobody waits for the ending any more.
        if (!scheduled) call->drop();
    } catch (const std::exception&) {
        // Nothing is left to report to (no memory): the ending is dropped below.
    }
    PyErr_Clear();
    if (!scheduled) call->py.reset();
    // From here the loop's scheduled call keeps the call; this thread lets go with the GIL held.
    call.reset();
}

void set_value(PyObject* future, PyObject* value_or_null) {
    if (!value_or_null) {
        // The conversion failed: its exception becomes the future's.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb) PyException_SetTraceback(value, tb);
        py::Ref exc = py::Ref::steal(value);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        if (!exc) return;
        py::Ref r = py::Ref::steal(PyObject_CallMethod(future, "set_exception", "O", exc.get()));
        return;
    }
    py::Ref value = py::Ref::steal(value_or_null);
    py::Ref r = py::Ref::steal(PyObject_CallMethod(future, "set_result", "O", value.get()));
}

void set_error_text(PyObject* future, PyObject* exception_type, std::string_view text) {
    if (!exception_type) return;
    py::Ref msg = py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!msg) return;
    py::Ref exc = py::Ref::steal(PyObject_CallOneArg(exception_type, msg.get()));
    if (!exc) return;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(future, "set_exception", "O", exc.get()));
}

void set_cancelled(PyObject* future) { py::Ref r = py::Ref::steal(PyObject_CallMethod(future, "cancel", nullptr)); }

}  // namespace vesk::bridge::detail
