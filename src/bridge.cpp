#include "src/bridge.hpp"

#include "src/error.hpp"
#include "src/py/boundary.hpp"
#include "src/py/compat.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/common/runtime/process.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

namespace vesk::bridge::detail {

namespace {

// The method names the bridge calls, interned once (GIL held) and kept for the life of the
// process: one awaitable calls several of them.
enum class Name { Register, Done, Cancelled, CallSoonThreadsafe, CreateFuture, AddDoneCallback,
                  RemoveDoneCallback, SetResult, SetException, Cancel, Count };

PyObject* name_of(Name n) {
    static constexpr const char* kTexts[] = {"register", "done", "cancelled", "call_soon_threadsafe", "create_future",
                                             "add_done_callback", "remove_done_callback", "set_result",
                                             "set_exception", "cancel"};
    static_assert(std::size(kTexts) == static_cast<std::size_t>(Name::Count));
    static PyObject* names[std::size(kTexts)] = {};
    PyObject*& name = names[static_cast<std::size_t>(n)];
    if (!name) name = PyUnicode_InternFromString(kTexts[static_cast<std::size_t>(n)]);
    return name;
}

// Calls `object.name(arg)`, or `object.name()` without `arg`.
PyObject* call_method(PyObject* object, Name n, PyObject* arg = nullptr) {
    PyObject* name = name_of(n);
    if (!name) return nullptr;
    return arg ? PyObject_CallMethodOneArg(object, name, arg) : PyObject_CallMethodNoArgs(object, name);
}


// Completion threads hold the GIL only inside the gate. At exit, before the interpreter starts
// finalizing, the gate closes and waits until every thread inside has let go of the GIL for
// good (a thread inside may give the GIL up for a moment, in a socket write, and must get it
// back before finalization would end that thread, up to CPython 3.13, or block it for good, from
// 3.14 on). From then on no completion touches Python, and what they hold is left behind. No
// lock of ours is held while a completion thread takes the GIL.
struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    bool closed = false;
    int inside = 0;
};

// The bridge's process-wide state, one of each per process (see runtime::ForkLocal): the
// parent's gate and finished list may be held by threads that are not in a child made by fork,
// and the calls on the list belong to the parent's loops. A child starts with an open gate and
// an empty list; the parent's are left behind untouched. Never destroyed: completion threads
// outlive static destructors.
constinit zarn::runtime::ForkLocal<Gate> g_gate;

Gate& gate() { return g_gate.get(); }

// The GIL for a completion thread, when the interpreter still takes it. The thread keeps its
// Python thread state from its first section on (it holds one level of it for good), so that
// later sections only take and give back the GIL instead of making and freeing a thread state
// each time. The interpreter frees the kept states when it finalizes, after the gate has closed.
class PythonSection {
public:
    PythonSection() {
        Gate& g = gate();
        {
            std::lock_guard lock(g.mutex);
            if (g.closed || py::interpreter_finalizing()) return;
            ++g.inside;
        }
        thread_local bool kept = false;
        if (!kept) {
            (void)PyGILState_Ensure();
            PyEval_SaveThread();
            kept = true;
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
// have left. From here on rooms that close (those the interpreter frees with its modules, and
// those the pools' shutdown at exit closes) are counted for the exit's line on what may not
// have arrived.
PyObject* close_gate(PyObject*, PyObject*) {
    zarn::client::begin_exit_shortfall_count();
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

// The text of an awaitable asked for once the exit hook has run.
constexpr const char* kClosedForExit = "the interpreter is exiting: no new call can be awaited";

bool ensure_exit_hook() {
    if (g_exit_hook) return true;
    py::Ref atexit = py::Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    py::Ref hook = py::Ref::steal(PyCFunction_New(&g_close_gate_def, nullptr));
    if (!hook) return false;
    py::Ref r = py::Ref::steal(call_method(atexit.get(), Name::Register, hook.get()));
    if (!r) return false;
    g_exit_hook = true;
    return true;
}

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

// A method of the future's state (cancelled, done); -1 with an error set on failure.
int future_flag(PyObject* future, Name name) {
    py::Ref r = py::Ref::steal(call_method(future, name));
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The done-callback of the future: cancellation of the future cancels the body.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
    return py::guarded([&]() -> PyObject* {
        int cancelled = future_flag(future, Name::Cancelled);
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

// Settles one call on its loop, in the context copied at its call: sets the future unless it is
// already done (cancelled), in which case the value goes back through the call's discard.
void settle_one(Call& call) {
    if (!call.py) return;
    std::unique_ptr<PyParts> parts = std::move(call.py);
    if (PyContext_Enter(parts->context.get()) < 0) {
        call.drop();
        return;
    }
    int done = future_flag(parts->future.get(), Name::Done);
    if (done != 0) {
        call.drop();
    } else {
        // Settled here, the future needs no cancellation callback any more.
        py::Ref removed = py::Ref::steal(call_method(parts->future.get(), Name::RemoveDoneCallback, parts->on_done.get()));
        if (!removed) PyErr_Clear();
        call.settle(parts->future.get());
    }
    PyObject* pending = py::take_exception();
    if (PyContext_Exit(parts->context.get()) < 0) PyErr_Clear();
    py::restore_exception(pending);
}

// With the GIL: the calls whose futures will never be set give their values back.
void drop_all(std::vector<std::shared_ptr<Call>>& calls) {
    for (auto& call : calls) {
        if (call && call->py) {
            call->drop();
            call->py.reset();
        }
    }
}

// The finished calls of one loop, handed to it in one scheduled call. Calls it has not settled
// when it goes (the loop refused or dropped the scheduled call) are dropped: their values go
// back through discard. Created and destroyed with the GIL held.
struct Batch {
    std::vector<std::shared_ptr<Call>> calls;

    explicit Batch(std::vector<std::shared_ptr<Call>> c) : calls(std::move(c)) {}
    Batch(Batch&&) noexcept = default;
    Batch& operator=(Batch&&) = delete;
    ~Batch() { drop_all(calls); }
};
constexpr const char* kBatchCapsule = "vesk_voice.bridge.batch";

// The call scheduled on a loop: settles each call of its batch. The first error raised on the
// way is the call's own error; later ones are reported as unraisable.
PyObject* settle_batch_on_loop(PyObject* capsule, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
        if (!batch) return nullptr;
        PyObject* first = nullptr;
        // What an exception leaves unsettled is dropped with the batch.
        for (auto& call : batch->calls) {
            settle_one(*call);
            call.reset();
            if (!PyErr_Occurred()) continue;
            if (!first) {
                first = py::take_exception();
            } else {
                PyErr_WriteUnraisable(nullptr);
            }
        }
        if (first) {
            py::restore_exception(first);
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef g_settle_batch_def = {"_vesk_bridge_settle", settle_batch_on_loop, METH_NOARGS, nullptr};

// With the GIL: schedules the settling of `calls` (all of one loop) with the loop's
// call_soon_threadsafe. When the loop refuses it (closed) or anything fails, the calls are
// dropped with the batch.
void schedule_batch(PyObject* loop, std::vector<std::shared_ptr<Call>> calls) {
    py::Ref settle = function_owning(g_settle_batch_def, Batch(std::move(calls)), kBatchCapsule);
    if (!settle) return;
    py::Ref handle = py::Ref::steal(call_method(loop, Name::CallSoonThreadsafe, settle.get()));
}

// The calls that have finished and wait for a drain to hand them to their loops: at most one
// per pending awaitable. `draining` is set while a drain job is posted or running; only the
// drain clears it, under the mutex, once it finds the list empty, so a call appended while a
// drain is finishing is still drained.
struct Finished {
    std::mutex mutex;
    std::vector<std::shared_ptr<Call>> calls;
    bool draining = false;
};

constinit zarn::runtime::ForkLocal<Finished> g_finished;

Finished& finished() { return g_finished.get(); }

// With the GIL: groups `calls` by loop and schedules one settling call per loop. The calls of
// cancelled futures are left in `calls`, for the caller to drop.
void hand_over(std::vector<std::shared_ptr<Call>>& calls) {
    std::vector<std::pair<PyObject*, std::vector<std::shared_ptr<Call>>>> loops;
    for (auto& call : calls) {
        if (!call->py) continue;
        // A cancelled future gives its value back at once, even when its loop is not running.
        if (future_flag(call->py->future.get(), Name::Cancelled) != 0) {
            PyErr_Clear();
            continue;
        }
        PyObject* loop = call->py->loop.get();
        auto it = std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.first == loop; });
        if (it == loops.end()) {
            loops.emplace_back(loop, std::vector<std::shared_ptr<Call>>{});
            it = std::prev(loops.end());
        }
        it->second.push_back(std::move(call));
    }
    for (auto& [loop, group] : loops) {
        // The group's calls keep the loop alive; so does this while they move into the batch.
        py::Ref keep = py::Ref::borrow(loop);
        try {
            schedule_batch(loop, std::move(group));
        } catch (const std::exception&) {
            // No memory: whatever was not scheduled has been dropped with its batch.
        }
        PyErr_Clear();
    }
}

// Ends the drain when nothing is left to hand over; false while calls are waiting.
bool drained() {
    Finished& f = finished();
    std::lock_guard lock(f.mutex);
    if (!f.calls.empty()) return false;
    f.draining = false;
    return true;
}

// One round of the drain: takes the GIL, then everything finished by then, and hands it to the
// loops. Under load the loop threads hold the GIL, so the list grows while the drain waits.
void drain_round() {
    Finished& f = finished();
    PythonSection python;
    std::vector<std::shared_ptr<Call>> calls;
    {
        std::lock_guard lock(f.mutex);
        calls.swap(f.calls);
    }
    if (!python.ok()) {
        // The interpreter is gone or going: nothing of these calls may be touched any more.
        new std::vector<std::shared_ptr<Call>>(std::move(calls));
        return;
    }
    // References that other threads handed back go while this thread holds the GIL anyway.
    py::release_pending();
    try {
        hand_over(calls);
    } catch (const std::exception&) {
        // No memory: what is left is dropped below.
    }
    // Cancelled, or left over: their values go back.
    drop_all(calls);
    PyErr_Clear();
    calls.clear();
}

// The drain job on a completion thread: rounds until the list is empty.
void drain() {
    while (!drained()) drain_round();
}

// A drain that starts on the thread of the body that has just finished: its first round runs
// there (an idle loop leaves the GIL free, and no completion thread has to wake up first), the
// rest goes to a completion thread. As only one drain runs at a time, at most one body thread
// ever waits for the GIL, and only once per drain.
void drain_here() {
    drain_round();
    if (!drained()) asio::post(Runtime::get().completions(), drain);
}

}  // namespace

PyObject* panic_type() { return py::panic_exception_type(); }
PyObject* vesk_error() { return vesk_error_type(); }

PyObject* begin(const std::shared_ptr<Call>& call, PyObject* running) {
    if (!ensure_exit_hook()) return nullptr;
    {
        // No completion would touch Python any more: the call is refused instead of never settling.
        Gate& g = gate();
        std::lock_guard lock(g.mutex);
        if (g.closed) {
            py::set_vesk_error(kClosedForExit);
            return nullptr;
        }
    }
    py::Ref loop = running ? py::Ref::borrow(running) : py::Ref::steal(running_loop());
    if (!loop) return nullptr;
    py::Ref context = py::Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    py::Ref future = py::Ref::steal(call_method(loop.get(), Name::CreateFuture));
    if (!future) return nullptr;

    py::Ref on_done = function_owning(g_on_done_def, std::weak_ptr<Call>(call), kWeakCallCapsule);
    if (!on_done) return nullptr;
    py::Ref added = py::Ref::steal(call_method(future.get(), Name::AddDoneCallback, on_done.get()));
    if (!added) return nullptr;

    call->py = std::make_unique<PyParts>(PyParts{std::move(loop), future, std::move(context), std::move(on_done)});
    return future.release();
}

void finish(std::shared_ptr<Call> call) {
    Finished& f = finished();
    bool start_drain = false;
    {
        std::lock_guard lock(f.mutex);
        f.calls.push_back(std::move(call));
        start_drain = !std::exchange(f.draining, true);
    }
    if (start_drain) drain_here();
}

}  // namespace vesk::bridge::detail

namespace vesk::bridge {

bool install_exit_hook() { return detail::ensure_exit_hook(); }

PyObject* running_loop() {
    // asyncio.get_running_loop, looked up once (GIL held) and kept for the life of the process.
    static PyObject* get_running_loop = nullptr;
    if (!get_running_loop) {
        get_running_loop = asyncio_attribute("get_running_loop");
        if (!get_running_loop) return nullptr;
    }
    return PyObject_CallNoArgs(get_running_loop);
}

PyObject* asyncio_attribute(const char* name) {
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), name) : nullptr;
}

PyObject* resolved_future(PyObject* loop, PyObject* value_or_null) {
    py::Ref value = py::Ref::steal(value_or_null);
    py::Ref error;
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "conversion failed without an error");
        error = py::Ref::steal(py::take_exception());
    }
    py::Ref future = py::Ref::steal(detail::call_method(loop, detail::Name::CreateFuture));
    if (!future) return nullptr;
    if (!value) py::restore_exception(error.release());
    detail::set_value(future.get(), value.release());
    if (PyErr_Occurred()) return nullptr;
    return future.release();
}

}  // namespace vesk::bridge

namespace vesk::bridge::detail {

py::Ref fetch_error() { return py::Ref::steal(py::take_exception()); }

void set_value(PyObject* future, PyObject* value_or_null) {
    if (!value_or_null) {
        // The conversion failed: its exception becomes the future's.
        py::Ref exc = fetch_error();
        if (!exc) return;
        py::Ref r = py::Ref::steal(call_method(future, Name::SetException, exc.get()));
        return;
    }
    py::Ref value = py::Ref::steal(value_or_null);
    py::Ref r = py::Ref::steal(call_method(future, Name::SetResult, value.get()));
}

void set_error_text(PyObject* future, PyObject* exception_type, std::string_view text) {
    if (!exception_type) return;
    py::Ref msg = py::Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!msg) return;
    py::Ref exc = py::Ref::steal(PyObject_CallOneArg(exception_type, msg.get()));
    if (!exc) return;
    py::Ref r = py::Ref::steal(call_method(future, Name::SetException, exc.get()));
}

void set_cancelled(PyObject* future) { py::Ref r = py::Ref::steal(call_method(future, Name::Cancel)); }

}  // namespace vesk::bridge::detail
