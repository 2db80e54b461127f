#include "src/bridge_inbox.hpp"

#include "src/bridge.hpp"
#include "src/py/boundary.hpp"
#include "src/py/compat.hpp"
#include "src/py/ref.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::bridge {

namespace {

// How often a loop looks again at a waiter of another loop that holds an item ahead of its own
// and could still take it (its loop is stopped, not closed): nothing tells when that changes.
constexpr double kRecheckSeconds = 0.1;

// A method name interned once (GIL held) and kept for the life of the process.
#define VESK_NAME(text)                                                    \
    ([]() -> PyObject* {                                                   \
        static PyObject* interned = PyUnicode_InternFromString(text);      \
        return interned;                                                   \
    }())

// object.name(args...): a new reference, or null with the error set.
template <class... Args>
PyObject* call(PyObject* object, PyObject* name, Args... args) {
    if (!name) return nullptr;
    PyObject* argv[] = {object, args...};
    return PyObject_VectorcallMethod(name, argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The truth of object.name(); -1 with the error set.
int flag(PyObject* object, PyObject* name) {
    py::Ref r = py::Ref::steal(call(object, name));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Reports the pending error, if any, as unraisable: a callback of the loop has nobody to raise it to.
void report_error(PyObject* where) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(where);
}

// What a weak reference points to (a new reference), or null once it has gone.
py::Ref referent(PyObject* weak) { return py::Ref::steal(py::weak_referent(weak)); }

void set_os_error(int code) {
#ifdef _WIN32
    PyErr_SetExcFromWindowsErr(PyExc_OSError, code);
#else
    errno = code;
    PyErr_SetFromErrno(PyExc_OSError);
#endif
}

// The stream a waiter waits on, and how its items become Python objects.
template <class T>
struct StreamOf {
    std::shared_ptr<net::Stream<T>> stream;
    ItemToPython<T> to_python;
};
using AnyStream = std::variant<StreamOf<net::DatagramQueueItem>, StreamOf<net::RpcQueueItem>>;

// A waiting __anext__: its future, the context copied at its call and its stream. The id under
// which its stream's line and the inbox know it is the future's address: the waiter holds the
// future, and is only forgotten once neither the line nor the inbox knows the id any more.
struct Waiter {
    py::Ref future;
    py::Ref context;
    AnyStream stream;
};

// The task that awaits a future, with the wake-up callback it has added to the future and the
// context that callback runs in.
struct Awaiting {
    py::Ref task;
    py::Ref wakeup;
    py::Ref context;
};

// A delivery whose item has been set on a future that a task awaits, with the task's wake-up
// taken off the future: the item stays its stream's until the check numbered `check`, which
// then wakes the task.
struct Unconfirmed {
    net::Delivery delivery;
    py::Ref future;
    Awaiting awaiting;
    std::uint64_t check = 0;
};

std::uint64_t id_of(PyObject* future) { return reinterpret_cast<std::uintptr_t>(future); }

struct InboxState {
    std::shared_ptr<net::Inbox> inbox;
    PyObject* loop_key = nullptr;  // the loop's address, for the table below only
    py::Ref loop;                  // a weak reference to the loop
    py::Ref on_done;               // the waiting futures' done-callback; holds the inbox weakly
    // For a loop without add_reader: the Python socket over the reading end, the sock_recv
    // coroutine under way and the future it waits for. The collector is not shown the socket, so
    // that it never finalizes it (unclosed) with the rest of a cycle: the inbox closes it.
    py::Ref socket;
    py::Ref read;
    py::Ref read_future;
    std::unordered_map<std::uint64_t, Waiter> waiters;
    // In the order of their checks: at most one per stream, as a stream hands one item at a time.
    std::vector<Unconfirmed> unconfirmed;
    py::Ref check;                  // the check's callback; holds the inbox weakly
    std::uint64_t checks = 0;       // the checks scheduled so far, in the order they run
    std::uint64_t checks_run = 0;
    // Streams in which a waiter of another loop holds an item ahead of this loop's own and can
    // still take it; looked at again every kRecheckSeconds while there are any.
    std::vector<net::AnyStreamRef> watched;
    bool recheck_pending = false;
    bool closed = false;
};

struct InboxObject {
    PyObject_HEAD
    PyObject* weakrefs;
    InboxState* state;
};

extern PyTypeObject g_inbox_type;

InboxObject* as_inbox(PyObject* o) { return reinterpret_cast<InboxObject*>(o); }
PyObject* as_object(InboxObject* o) { return reinterpret_cast<PyObject*>(o); }

// The open inbox of each loop, by the loop's address (GIL held). An entry goes when its inbox
// closes; its weak reference tells a loop that has gone from a new one at the same address.
std::unordered_map<PyObject*, InboxObject*>& inboxes() {
    static auto* table = new std::unordered_map<PyObject*, InboxObject*>();  // kept until the process ends
    return *table;
}

InboxObject* find_inbox(PyObject* loop) {
    auto it = inboxes().find(loop);
    if (it == inboxes().end()) return nullptr;
    InboxState& st = *it->second->state;
    if (st.closed || referent(st.loop.get()).get() != loop) return nullptr;
    return it->second;
}

template <class T>
PyObject* item_to_python(const StreamOf<T>& s, const std::optional<T>& item) {
    if (!item) Py_RETURN_NONE;
    return s.to_python(*item);
}

// Whether the loop behind a weak reference has closed or gone; an error counts as closed.
bool loop_ended(PyObject* weak_loop) {
    py::Ref loop = referent(weak_loop);
    if (!loop) return true;
    const int closed = flag(loop.get(), VESK_NAME("is_closed"));
    if (closed < 0) PyErr_Clear();
    return closed != 0;
}

// Ends the read of a loop without add_reader. On a loop that runs on, the pending read is
// cancelled, which takes the reading end off the loop, and the socket is closed after that.
void stop_reading(InboxState& st, bool loop_open) {
    py::Ref future = std::exchange(st.read_future, {});
    py::Ref read = std::exchange(st.read, {});
    py::Ref socket = std::exchange(st.socket, {});
    if (read) {
        py::Ref closed = py::Ref::steal(call(read.get(), VESK_NAME("close")));
        if (!closed) PyErr_Clear();
    }
    if (!socket) return;
    if (loop_open && future) {
        py::Ref loop = referent(st.loop.get());
        py::Ref cancelled = py::Ref::steal(call(future.get(), VESK_NAME("cancel")));
        if (cancelled && loop) {
            py::Ref close = py::Ref::steal(PyObject_GetAttr(socket.get(), VESK_NAME("close")));
            if (close && py::Ref::steal(call(loop.get(), VESK_NAME("call_soon"), close.get()))) return;
        }
        PyErr_Clear();
    }
    py::Ref closed = py::Ref::steal(call(socket.get(), VESK_NAME("close")));
    if (!closed) PyErr_Clear();
}

// future.add_done_callback(callback, context=context): a new reference, or null with the error set.
PyObject* add_done_callback(PyObject* future, PyObject* callback, PyObject* context) {
    static PyObject* context_kw = Py_BuildValue("(s)", "context");
    if (!context_kw) return nullptr;
    PyObject* argv[] = {future, callback, context};
    return PyObject_VectorcallMethod(VESK_NAME("add_done_callback"), argv, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     context_kw);
}

// Gives a task's wake-up back to its future, which, being done, schedules it at once.
void wake_later(const Unconfirmed& u) {
    py::Ref added = py::Ref::steal(add_done_callback(u.future.get(), u.awaiting.wakeup.get(), u.awaiting.context.get()));
    if (!added) report_error(u.future.get());
}

// Closes the inbox: no more deliveries; what it holds goes back to the streams and its waiters
// leave their lines. With `failure`, the futures still waiting get it as their exception;
// otherwise they are left as they are: their loop is closing, has gone, or has dropped the
// inbox. Runs Python code (asking the loop whether it has ended, releasing references) only once
// the streams have what the inbox itself held.
void close_inbox(InboxObject* o, PyObject* failure = nullptr) {
    InboxState& st = *o->state;
    if (st.closed) return;
    st.closed = true;
    auto it = inboxes().find(st.loop_key);
    if (it != inboxes().end() && it->second == o) inboxes().erase(it);
    auto waiters = std::exchange(st.waiters, {});
    auto unconfirmed = std::exchange(st.unconfirmed, {});
    auto watched = std::exchange(st.watched, {});
    if (st.inbox) {
        st.inbox->owner = nullptr;
        for (net::Delivery& d : st.inbox->close()) d.give_back();
        for (auto& [id, w] : waiters) {
            std::visit([&, id = id](auto& s) { s.stream->leave(st.inbox.get(), id); }, w.stream);
        }
    }
    const bool loop_open = st.loop && !loop_ended(st.loop.get());
    // A task resumes with its item when its loop runs on: its wake-up goes back on its future,
    // which schedules it. On a loop that has ended it never resumes.
    for (Unconfirmed& u : unconfirmed) loop_open ? u.delivery.settled() : u.delivery.give_back();
    if (loop_open) {
        for (Unconfirmed& u : unconfirmed) wake_later(u);
    }
    st.inbox.reset();
    stop_reading(st, loop_open);
    if (failure) {
        for (auto& [id, w] : waiters) {
            if (flag(w.future.get(), VESK_NAME("done")) != 0) {
                PyErr_Clear();
                continue;
            }
            py::Ref r = py::Ref::steal(call(w.future.get(), VESK_NAME("set_exception"), failure));
            if (!r) PyErr_Clear();
        }
    }
    st.on_done = {};
    st.check = {};
    st.loop = {};
    waiters.clear();
    unconfirmed.clear();
}

// The task that awaits `future` when nothing else waits on it: the only done-callback the future
// has is that task's wake-up (asyncio's Task in C, or in Python). None otherwise.
std::optional<Awaiting> sole_awaiting_task(PyObject* future) {
    static PyObject* task_type = asyncio_attribute("Task");
    py::Ref callbacks = py::Ref::steal(PyObject_GetAttr(future, VESK_NAME("_callbacks")));
    if (!callbacks || !task_type || !PyList_Check(callbacks.get()) || PyList_GET_SIZE(callbacks.get()) != 1) {
        PyErr_Clear();
        return {};
    }
    PyObject* entry = PyList_GET_ITEM(callbacks.get(), 0);
    if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return std::nullopt;
    PyObject* callback = PyTuple_GET_ITEM(entry, 0);
    PyObject* context = PyTuple_GET_ITEM(entry, 1);
    PyObject* task = nullptr;
    if (PyCFunction_Check(callback)) {
        const char* name = py::builtin_function_name(callback);
        PyObject* self = PyCFunction_GET_SELF(callback);
        if (name && std::strcmp(name, "task_wakeup") == 0 && self &&
            PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(task_type))) {
            task = self;
        }
    } else if (PyMethod_Check(callback)) {
        py::Ref name = py::Ref::steal(PyObject_GetAttr(PyMethod_GET_FUNCTION(callback), VESK_NAME("__name__")));
        if (name && PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "__wakeup") == 0) {
            task = PyMethod_GET_SELF(callback);
        }
        PyErr_Clear();
    }
    if (!task) return std::nullopt;
    return Awaiting{py::Ref::borrow(task), py::Ref::borrow(callback), py::Ref::borrow(context)};
}

// Schedules the check of this drain, unless it has been (`check` is its number then): with
// call_soon, before the drain sets any future that a task awaits, so that it runs after whatever
// else this loop iteration runs and before those tasks resume. False when it cannot be.
bool schedule_check(InboxObject* o, std::uint64_t& check) {
    if (check != 0) return true;
    InboxState& st = *o->state;
    py::Ref loop = referent(st.loop.get());
    py::Ref handle = loop ? py::Ref::steal(call(loop.get(), VESK_NAME("call_soon"), st.check.get())) : py::Ref();
    if (!handle) {
        PyErr_Clear();
        return false;
    }
    check = ++st.checks;
    return true;
}

// What becomes of a delivery: handed on (its stream then serves the next waiter), held until its
// check, or given back to its stream, decided by the time this leaves its scope, by an error too.
struct Outcome {
    enum class Way { Back, On, Held };
    net::Delivery& d;
    Way way = Way::Back;
    ~Outcome() {
        if (way == Way::On) {
            d.settled();
        } else if (way == Way::Back) {
            d.give_back();
        }
    }
};

// Hands one delivery on: sets its waiter's future in the waiter's context, or gives the item back
// when the future is done by now (cancelled) or its waiter is unknown. `check` is the number of
// the check this drain has scheduled, 0 before it has. A task that awaits the future alone is
// woken by that check rather than by the future.
void settle(InboxObject* o, net::Delivery& d, std::uint64_t& check) {
    InboxState& st = *o->state;
    Outcome outcome{d};
    auto it = st.waiters.find(d.waiter);
    if (st.closed || it == st.waiters.end()) return;
    Waiter w = std::move(it->second);
    st.waiters.erase(it);
    // Settled here, the future needs its cancellation callback no more. A future that is done by now
    // (cancelled) has no callbacks left to remove.
    py::Ref removed = py::Ref::steal(call(w.future.get(), VESK_NAME("remove_done_callback"), st.on_done.get()));
    const long pending = removed ? PyLong_AsLong(removed.get()) : -1;
    if (pending <= 0) {
        if (pending < 0) report_error(w.future.get());
        return;
    }
    std::optional<Awaiting> awaiting = sole_awaiting_task(w.future.get());
    if (awaiting) {
        py::Ref taken;
        if (schedule_check(o, check)) {
            taken = py::Ref::steal(call(w.future.get(), VESK_NAME("remove_done_callback"), awaiting->wakeup.get()));
        }
        if (!taken || PyLong_AsLong(taken.get()) != 1) {
            PyErr_Clear();
            awaiting.reset();
        }
    }
    // The future is set in the context copied at its call, left again whatever happens (unless
    // Python may no longer be touched: see python_usable).
    struct Entered {
        PyObject* context;
        ~Entered() {
            if (py::python_usable() && PyContext_Exit(context) < 0) report_error(context);
        }
    };
    if (PyContext_Enter(w.context.get()) < 0) {
        report_error(w.future.get());
        return;
    }
    Entered entered{w.context.get()};
    PyObject* value = std::visit(
        [&](const auto& s) -> PyObject* {
            using T = typename std::remove_reference_t<decltype(*s.stream)>::Item;
            auto* handed = std::get_if<net::Handed<T>>(&d.handed);
            if (!handed) Py_RETURN_NONE;
            return item_to_python(s, handed->item);
        },
        w.stream);
    outcome.way = Outcome::Way::On;
    detail::set_value(w.future.get(), value);
    report_error(w.future.get());
    if (awaiting) {
        st.unconfirmed.push_back(Unconfirmed{std::move(d), std::move(w.future), std::move(*awaiting), check});
        outcome.way = Outcome::Way::Held;
    }
}

// The check of the next drain that scheduled one (checks run in the order they were scheduled),
// in the loop iteration after the drain, before anything else that iteration added: a task that
// is to resume by raising CancelledError (asyncio's Task marks this with _must_cancel when it is
// cancelled while the future it awaits is already done) never receives its item, which goes back
// to its stream, first in line; every other item has been handed on. Then it wakes each task, in
// its wake-up's context, as its future would have.
PyObject* on_check(PyObject* weak_inbox, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        py::Ref self = referent(weak_inbox);
        if (!self) Py_RETURN_NONE;
        InboxState& st = *as_inbox(self.get())->state;
        const std::uint64_t n = ++st.checks_run;
        auto end = std::find_if(st.unconfirmed.begin(), st.unconfirmed.end(),
                                [&](const Unconfirmed& u) { return u.check > n; });
        std::vector<Unconfirmed> due(std::make_move_iterator(st.unconfirmed.begin()), std::make_move_iterator(end));
        st.unconfirmed.erase(st.unconfirmed.begin(), end);
        std::size_t i = 0;
        try {
            for (; i < due.size(); ++i) {
                Unconfirmed& u = due[i];
                const Awaiting& a = u.awaiting;
                py::Ref must_cancel = py::Ref::steal(PyObject_GetAttr(a.task.get(), VESK_NAME("_must_cancel")));
                const int lost = must_cancel ? PyObject_IsTrue(must_cancel.get()) : -1;
                if (lost < 0) PyErr_Clear();
                if (lost > 0) {
                    u.delivery.give_back();
                } else {
                    u.delivery.settled();
                }
                if (PyContext_Enter(a.context.get()) < 0) {
                    PyErr_Clear();
                    wake_later(u);
                    continue;
                }
                py::Ref woken = py::Ref::steal(PyObject_CallOneArg(a.wakeup.get(), u.future.get()));
                if (!woken) report_error(a.wakeup.get());
                if (PyContext_Exit(a.context.get()) < 0) report_error(a.context.get());
            }
        } catch (...) {
            // Those not yet looked at are handed on, as they were set.
            for (std::size_t j = i + 1; j < due.size(); ++j) due[j].delivery.settled();
            throw;
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef g_on_check_def = {"_vesk_inbox_check", on_check, METH_NOARGS, nullptr};

// Whether the waiter `id` of inbox `o` can no longer take an item: its future is done, or its
// loop has closed or gone.
bool waiter_is_stale(InboxObject* o, std::uint64_t id) {
    InboxState& st = *o->state;
    auto it = st.waiters.find(id);
    if (st.closed || it == st.waiters.end()) return false;
    py::Ref future = it->second.future;
    if (loop_ended(st.loop.get())) return true;
    const int done = flag(future.get(), VESK_NAME("done"));
    if (done < 0) PyErr_Clear();
    return done > 0;
}

// What became of a waiter ahead of a reader.
enum class Passing {
    Passed,      // it has left the line
    PassedItem,  // the item on its way to it went back to the stream, which went on serving
    Stays,       // it can still take an item, or is being handed one right now
};

// Passes the waiter `w` of another loop if it can no longer take an item. One that holds an item
// gives it back: from its inbox, or, when its loop has closed or gone, from those its loop has
// set on a task's future (the task never resumes).
template <class T>
Passing pass_one(net::Stream<T>& stream, const net::Ahead& ahead) {
    const net::WaiterRef& w = ahead.waiter;
    auto inbox = w.inbox.lock();
    auto* other = inbox ? static_cast<InboxObject*>(inbox->owner) : nullptr;
    if (!other) {
        // Its inbox has closed or gone: the stream skips it when serving; it may as well leave now.
        return !ahead.holds_item && stream.leave(w.key, w.id) ? Passing::Passed : Passing::Stays;
    }
    // Kept while Python code runs, during which another thread may close it.
    py::Ref keep = py::Ref::borrow(as_object(other));
    InboxState& st = *other->state;
    if (!ahead.holds_item) {
        if (!waiter_is_stale(other, w.id) || st.closed) return Passing::Stays;
        // Not in line any more: it has been served meanwhile, so look afresh.
        if (!stream.leave(w.key, w.id)) return Passing::PassedItem;
        auto gone = st.waiters.extract(w.id);
        return Passing::Passed;
    }
    auto held = std::find_if(st.unconfirmed.begin(), st.unconfirmed.end(),
                             [&](const Unconfirmed& u) { return u.delivery.waiter == w.id; });
    if (held != st.unconfirmed.end()) {
        if (st.closed || !loop_ended(st.loop.get())) return Passing::Stays;
        // Looked up again: while its loop was asked (Python code), its own thread may have changed the list.
        held = std::find_if(st.unconfirmed.begin(), st.unconfirmed.end(),
                            [&](const Unconfirmed& u) { return u.delivery.waiter == w.id; });
        if (held == st.unconfirmed.end()) return Passing::PassedItem;
        Unconfirmed u = std::move(*held);
        st.unconfirmed.erase(held);
        u.delivery.give_back();
        return Passing::PassedItem;
    }
    if (!waiter_is_stale(other, w.id) || st.closed) return Passing::Stays;
    net::Delivery d;
    if (!inbox->reclaim(w.id, d)) return Passing::Stays;
    auto gone = st.waiters.extract(w.id);
    d.give_back();
    return Passing::PassedItem;
}

// Passes, whatever their number, the waiters of other loops that come before the first waiter of
// `mine` in `stream` (before a new reader of `mine`'s loop; `mine` is null when that loop has no
// inbox yet) and can no longer take an item, and stops at the first that can: first come, first
// served. True when that one holds an item: nothing tells this loop when it can no longer take it.
template <class T>
bool pass_stale_waiters(net::Stream<T>& stream, InboxObject* mine) {
    const net::Inbox* own = mine && !mine->state->closed ? mine->state->inbox.get() : nullptr;
    std::array<net::Ahead, net::Stream<T>::kMaxAhead> ahead;
    for (;;) {
        const std::size_t n = stream.ahead(ahead, own);
        bool passed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const Passing p = pass_one(stream, ahead[i]);
            if (p == Passing::Stays) return ahead[i].holds_item;
            passed = true;
            if (p == Passing::PassedItem) break;
        }
        if (!passed) return false;
    }
}

PyObject* on_recheck(PyObject* self, PyObject*);
PyMethodDef g_on_recheck_def = {"_vesk_inbox_recheck", on_recheck, METH_NOARGS, nullptr};

// Looks at `stream` again in kRecheckSeconds, and every kRecheckSeconds after that while a
// waiter of another loop holds an item ahead of this loop's own there.
void watch_stream(InboxObject* o, net::AnyStreamRef stream) {
    InboxState& st = *o->state;
    if (st.closed) return;
    const void* address = net::stream_address(stream);
    if (std::none_of(st.watched.begin(), st.watched.end(),
                     [&](const net::AnyStreamRef& s) { return net::stream_address(s) == address; })) {
        st.watched.push_back(std::move(stream));
    }
    if (st.recheck_pending) return;
    py::Ref loop = referent(st.loop.get());
    py::Ref delay = py::Ref::steal(PyFloat_FromDouble(kRecheckSeconds));
    py::Ref fn = py::Ref::steal(PyCFunction_New(&g_on_recheck_def, as_object(o)));
    py::Ref handle;
    if (loop && delay && fn) handle = py::Ref::steal(call(loop.get(), VESK_NAME("call_later"), delay.get(), fn.get()));
    if (!handle) {
        report_error(as_object(o));
        return;
    }
    st.recheck_pending = true;
}

// Passes the stale waiters ahead of this loop's own in `stream`, and watches the stream while a
// live one holds an item there.
void look_at(InboxObject* o, const net::AnyStreamRef& ref) {
    std::visit(
        [&](const auto& stream) {
            if (pass_stale_waiters(*stream, o) && !o->state->closed && stream->waits(o->state->inbox.get())) {
                watch_stream(o, stream);
            }
        },
        ref);
}

PyObject* on_recheck(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        InboxObject* o = as_inbox(self);
        o->state->recheck_pending = false;
        if (o->state->closed) Py_RETURN_NONE;
        for (const net::AnyStreamRef& s : std::exchange(o->state->watched, {})) look_at(o, s);
        Py_RETURN_NONE;
    });
}

// Hands on everything the inbox holds, including what comes while it does so, and looks at the
// streams it has been nudged about.
void drain(InboxObject* o) {
    py::Ref keep = py::Ref::borrow(as_object(o));
    InboxState& st = *o->state;
    std::uint64_t check = 0;
    while (!st.closed) {
        std::vector<net::AnyStreamRef> nudged;
        std::vector<net::Delivery> batch = st.inbox->take(nudged);
        if (batch.empty() && nudged.empty()) break;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                settle(o, batch[i], check);
            } catch (...) {
                // What is left goes back before the error is reported (or the thread ends).
                for (std::size_t j = i + 1; j < batch.size(); ++j) batch[j].give_back();
                throw;
            }
        }
        for (const net::AnyStreamRef& s : nudged) {
            if (!st.closed) look_at(o, s);
        }
    }
}

// add_reader's callback: the loop's socket pair is readable.
PyObject* on_readable(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        InboxObject* o = as_inbox(self);
        if (o->state->closed) Py_RETURN_NONE;
        o->state->inbox->wake_pair().drain();
        drain(o);
        Py_RETURN_NONE;
    });
}
PyMethodDef g_on_readable_def = {"_vesk_inbox_readable", on_readable, METH_NOARGS, nullptr};

// ---- reading without add_reader -------------------------------------------------------------
//
// The inbox drives the coroutine of loop.sock_recv itself, as a task would: it sends into it,
// and when the coroutine waits for a future, resumes it from that future's done-callback.

bool start_read(InboxObject* o);

PyObject* on_read_done(PyObject* self, PyObject* future);
PyMethodDef g_on_read_done_def = {"_vesk_inbox_read", on_read_done, METH_O, nullptr};
PyObject* on_read_again(PyObject* self, PyObject*);
PyMethodDef g_on_read_again_def = {"_vesk_inbox_read_again", on_read_again, METH_NOARGS, nullptr};

// Goes on with the read under way until it waits for a future (true), or has read: then hands
// on what the inbox holds and reads again, right away or, when this read had only just started,
// from a callback of its own (the loop runs its other callbacks in between). False with the
// error set when the read failed.
bool advance_read(InboxObject* o, bool just_started) {
    InboxState& st = *o->state;
    PyObject* result = nullptr;
    const PySendResult r = PyIter_Send(st.read.get(), Py_None, &result);
    py::Ref got = py::Ref::steal(result);
    if (r == PYGEN_NEXT) {
        // The future waited for, told as a task would that nobody blocks on it any more.
        if (PyObject_SetAttr(got.get(), VESK_NAME("_asyncio_future_blocking"), Py_False) < 0) PyErr_Clear();
        py::Ref callback = py::Ref::steal(PyCFunction_New(&g_on_read_done_def, as_object(o)));
        py::Ref added = callback ? py::Ref::steal(call(got.get(), VESK_NAME("add_done_callback"), callback.get()))
                                 : py::Ref();
        if (!added) return false;
        st.read_future = std::move(got);
        return true;
    }
    st.read = {};
    if (r == PYGEN_ERROR) return false;
    if (!PyBytes_Check(got.get()) || PyBytes_GET_SIZE(got.get()) == 0) {
        PyErr_SetString(PyExc_ConnectionError, "the inbox's socket pair was closed");
        return false;
    }
    drain(o);
    if (st.closed) return true;
    if (!just_started) return start_read(o);
    py::Ref loop = referent(st.loop.get());
    py::Ref fn = py::Ref::steal(PyCFunction_New(&g_on_read_again_def, as_object(o)));
    return loop && fn && py::Ref::steal(call(loop.get(), VESK_NAME("call_soon"), fn.get()));
}

// Starts a read of the socket pair's reading end with the loop's sock_recv.
bool start_read(InboxObject* o) {
    InboxState& st = *o->state;
    py::Ref loop = referent(st.loop.get());
    if (!loop) {
        PyErr_SetString(PyExc_RuntimeError, "the inbox's event loop has gone");
        return false;
    }
    py::Ref size = py::Ref::steal(PyLong_FromLong(64));
    if (!size) return false;
    st.read = py::Ref::steal(call(loop.get(), VESK_NAME("sock_recv"), st.socket.get(), size.get()));
    if (!st.read) return false;
    if (!PyCoro_CheckExact(st.read.get())) {
        // An awaitable of another kind: its iterator.
        st.read = py::Ref::steal(call(st.read.get(), VESK_NAME("__await__")));
        if (!st.read) return false;
    }
    return advance_read(o, true);
}

// The read has failed: with its loop's reads cancelled (the loop is closing) the inbox closes;
// on any other error every waiting future of the loop gets it rather than waiting for good.
void read_failed(InboxObject* o) {
    py::Ref error = detail::fetch_error();
    static PyObject* cancelled_error = asyncio_attribute("CancelledError");
    if (error && cancelled_error && PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject*>(cancelled_error))) {
        close_inbox(o);
        return;
    }
    PyErr_Clear();
    if (error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        PyErr_WriteUnraisable(as_object(o));
    }
    close_inbox(o, error.get());
}

// The read future's done-callback: the read goes on.
PyObject* on_read_done(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        InboxObject* o = as_inbox(self);
        InboxState& st = *o->state;
        st.read_future = {};
        if (st.closed || !st.read) Py_RETURN_NONE;
        if (!advance_read(o, false)) st.closed ? PyErr_Clear() : read_failed(o);
        Py_RETURN_NONE;
    });
}

PyObject* on_read_again(PyObject* self, PyObject*) {
    return py::guarded([&]() -> PyObject* {
        InboxObject* o = as_inbox(self);
        if (o->state->closed || o->state->read) Py_RETURN_NONE;
        if (!start_read(o)) o->state->closed ? PyErr_Clear() : read_failed(o);
        Py_RETURN_NONE;
    });
}

// The waiting futures' done-callback, with a weak reference to the inbox as its self: a future
// done (cancelled) while still in line leaves it. One whose item is on its way gets it given
// back when the inbox hands it on.
PyObject* on_future_done(PyObject* weak_inbox, PyObject* future) {
    return py::guarded([&]() -> PyObject* {
        py::Ref self = referent(weak_inbox);
        if (!self) Py_RETURN_NONE;
        InboxState& st = *as_inbox(self.get())->state;
        if (st.closed) Py_RETURN_NONE;
        auto it = st.waiters.find(id_of(future));
        if (it == st.waiters.end()) Py_RETURN_NONE;
        const bool left = std::visit(
            [&](const auto& s) { return s.stream->leave(st.inbox.get(), id_of(future)); }, it->second.stream);
        // Released after it has left the table.
        if (left) auto gone = st.waiters.extract(it);
        Py_RETURN_NONE;
    });
}
PyMethodDef g_on_future_done_def = {"_vesk_inbox_future_done", on_future_done, METH_O, nullptr};

// Watches the reading end with the loop's add_reader, or, when the loop has none, reads it with
// sock_recv. Either keeps the inbox alive as long as the loop keeps the registration or the read.
bool watch_wake_ups(InboxObject* o, PyObject* loop) {
    InboxState& st = *o->state;
    net::WakePair& pair = st.inbox->wake_pair();
    py::Ref fd = py::Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(pair.reader())));
    if (!fd) return false;
    py::Ref callback = py::Ref::steal(PyCFunction_New(&g_on_readable_def, as_object(o)));
    if (!callback) return false;
    py::Ref added = py::Ref::steal(call(loop, VESK_NAME("add_reader"), fd.get(), callback.get()));
    if (added) return true;
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return false;
    PyErr_Clear();
    static PyObject* socket_type = [] {
        py::Ref module = py::Ref::steal(PyImport_ImportModule("socket"));
        return module ? PyObject_GetAttrString(module.get(), "socket") : nullptr;
    }();
    if (!socket_type) return false;
    // The Python socket owns the reading end from here on.
    py::Ref kwnames = py::Ref::steal(Py_BuildValue("(s)", "fileno"));
    if (!kwnames) return false;
    PyObject* argv[] = {fd.get()};
    st.socket = py::Ref::steal(PyObject_Vectorcall(socket_type, argv, 0, kwnames.get()));
    if (!st.socket) return false;
    (void)pair.release_reader();
    py::Ref nonblocking = py::Ref::steal(call(st.socket.get(), VESK_NAME("setblocking"), Py_False));
    return nonblocking && start_read(o);
}

// A new open inbox for `loop`, or null with the error set.
py::Ref open_inbox(PyObject* loop) {
    auto pair = net::WakePair::make();
    if (!pair) {
        set_os_error(pair.error());
        return {};
    }
    InboxObject* o = PyObject_GC_New(InboxObject, &g_inbox_type);
    if (!o) return {};
    o->weakrefs = nullptr;
    o->state = nullptr;
    py::Ref self = py::Ref::steal(as_object(o));
    o->state = new InboxState();
    InboxState& st = *o->state;
    st.inbox = std::make_shared<net::Inbox>(std::move(pair).value());
    st.inbox->owner = o;
    st.loop_key = loop;
    st.loop = py::Ref::steal(PyWeakref_NewRef(loop, nullptr));
    if (!st.loop) return {};
    py::Ref weak_self = py::Ref::steal(PyWeakref_NewRef(self.get(), nullptr));
    if (!weak_self) return {};
    st.on_done = py::Ref::steal(PyCFunction_New(&g_on_future_done_def, weak_self.get()));
    st.check = py::Ref::steal(PyCFunction_New(&g_on_check_def, weak_self.get()));
    if (!st.on_done || !st.check || !watch_wake_ups(o, loop)) return {};
    inboxes()[loop] = o;
    PyObject_GC_Track(self.get());
    return self;
}

int inbox_traverse(PyObject* self, visitproc visit, void* arg) {
    InboxState* st = as_inbox(self)->state;
    if (!st) return 0;
    Py_VISIT(st->loop.get());
    Py_VISIT(st->on_done.get());
    Py_VISIT(st->check.get());
    // Not the socket: see InboxState.
    Py_VISIT(st->read.get());
    Py_VISIT(st->read_future.get());
    for (auto& [id, w] : st->waiters) {
        Py_VISIT(w.future.get());
        Py_VISIT(w.context.get());
    }
    for (auto& u : st->unconfirmed) {
        Py_VISIT(u.future.get());
        Py_VISIT(u.awaiting.task.get());
        Py_VISIT(u.awaiting.wakeup.get());
        Py_VISIT(u.awaiting.context.get());
    }
    return 0;
}

int inbox_clear(PyObject* self) {
    if (as_inbox(self)->state) close_inbox(as_inbox(self));
    return 0;
}

void inbox_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    InboxObject* o = as_inbox(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    if (o->state) {
        close_inbox(o);
        delete o->state;
        o->state = nullptr;
    }
    PyObject_GC_Del(self);
}

PyTypeObject g_inbox_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "_VeskLoopInbox";
    t.tp_basicsize = static_cast<Py_ssize_t>(sizeof(InboxObject));
    t.tp_dealloc = inbox_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = inbox_traverse;
    t.tp_clear = inbox_clear;
    t.tp_weaklistoffset = offsetof(InboxObject, weakrefs);
    return t;
}();

bool inbox_type_ready() {
    static bool ready = PyType_Ready(&g_inbox_type) == 0;
    return ready;
}

template <class T>
PyObject* next_item(const std::shared_ptr<net::Stream<T>>& stream, ItemToPython<T> to_python) {
    return py::guarded([&]() -> PyObject* {
        if (!inbox_type_ready()) return nullptr;
        py::Ref loop = py::Ref::steal(running_loop());
        if (!loop) return nullptr;
        const StreamOf<T> of{stream, to_python};
        InboxObject* found = find_inbox(loop.get());
        py::Ref keep = py::Ref::borrow(as_object(found));
        const bool holder_ahead = pass_stale_waiters(*stream, found);
        bool turn_due = false;
        if (auto ready = stream->try_take_in_run(turn_due)) {
            return resolved_future(loop.get(), item_to_python(of, ready->item));
        }

        py::Ref inbox = found && !found->state->closed ? std::move(keep) : open_inbox(loop.get());
        if (!inbox) return nullptr;
        InboxState& st = *as_inbox(inbox.get())->state;
        py::Ref context = py::Ref::steal(PyContext_CopyCurrent());
        if (!context) return nullptr;
        py::Ref future = py::Ref::steal(call(loop.get(), VESK_NAME("create_future")));
        if (!future) return nullptr;
        // The callback runs in the copied context rather than in yet another copy.
        py::Ref added = py::Ref::steal(add_done_callback(future.get(), st.on_done.get(), context.get()));
        if (!added) return nullptr;
        const std::uint64_t id = id_of(future.get());
        st.waiters.emplace(id, Waiter{future, context, of});
        const net::WaiterRef waiter{st.inbox, st.inbox.get(), id};
        if (turn_due) {
            // The item that is ready comes through the inbox, on a later turn of the loop.
            stream->join_line(waiter);
        } else if (auto ready = stream->take_or_wait(waiter)) {
            // An item came (or the stream ended) meanwhile: the future gets it at once.
            st.waiters.erase(id);
            py::Ref removed = py::Ref::steal(call(future.get(), VESK_NAME("remove_done_callback"), st.on_done.get()));
            if (!removed) PyErr_Clear();
            detail::set_value(future.get(), item_to_python(of, ready->item));
            if (PyErr_Occurred()) return nullptr;
        } else if (holder_ahead) {
            watch_stream(as_inbox(inbox.get()), stream);
        }
        return future.release();
    });
}

}  // namespace

PyObject* next_stream_item(const std::shared_ptr<net::DatagramStream>& stream,
                           ItemToPython<net::DatagramQueueItem> to_python) {
    return next_item(stream, to_python);
}

PyObject* next_stream_item(const std::shared_ptr<net::RpcStream>& stream, ItemToPython<net::RpcQueueItem> to_python) {
    return next_item(stream, to_python);
}

}  // namespace vesk::bridge
