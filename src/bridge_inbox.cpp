#include "src/bridge_inbox.hpp"

#include "src/bridge.hpp"
#include "src/py/boundary.hpp"
#include "src/py/ref.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::bridge {

namespace {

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
py::Ref referent(PyObject* weak) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(weak, &object) < 0) PyErr_Clear();
    return py::Ref::steal(object);
#else
    PyObject* object = PyWeakref_GetObject(weak);
    return object && object != Py_None ? py::Ref::borrow(object) : py::Ref();
#endif
}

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
using AnyStream = std::variant<StreamOf<net::DatagramQueueItem>, StreamOf<zarn::SharedBytes>>;

// A waiting __anext__: its future, the context copied at its call and its stream. The id under
// which its stream's line and the inbox know it is the future's address: the waiter holds the
// future, and is only forgotten once neither the line nor the inbox knows the id any more.
struct Waiter {
    py::Ref future;
    py::Ref context;
    AnyStream stream;
};

std::uint64_t id_of(PyObject* future) { return reinterpret_cast<std::uintptr_t>(future); }

struct InboxState {
    std::shared_ptr<net::Inbox> inbox;
    PyObject* loop_key = nullptr;  // the loop's address, for the table below only
    py::Ref loop;                  // a weak reference to the loop
    py::Ref on_done;               // the waiting futures' done-callback; holds the inbox weakly
    py::Ref socket;                // the Python socket over the reading end, for a loop without add_reader
    std::unordered_map<std::uint64_t, Waiter> waiters;
    bool closed = false;
};

struct InboxObject {
    PyObject_HEAD
    PyObject* weakrefs;
    InboxState* state;
};

extern PyTypeObject g_inbox_type;

InboxObject* as_inbox(PyObject* o) { return reinterpret_cast<InboxObject*>(o); }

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

// Closes the inbox: no more deliveries; what it holds goes back to the streams and its waiters
// leave their lines. Their futures are left as they are: their loop is closing, has gone, or
// has dropped the inbox's reader. Runs Python code (releasing references) only at the end.
void close_inbox(InboxObject* o) {
    InboxState& st = *o->state;
    if (st.closed) return;
    st.closed = true;
    auto it = inboxes().find(st.loop_key);
    if (it != inboxes().end() && it->second == o) inboxes().erase(it);
    auto waiters = std::exchange(st.waiters, {});
    if (st.inbox) {
        st.inbox->owner = nullptr;
        for (net::Delivery& d : st.inbox->close()) d.give_back();
        for (auto& [id, w] : waiters) {
            std::visit([&, id = id](auto& s) { s.stream->leave(st.inbox.get(), id); }, w.stream);
        }
    }
    st.inbox.reset();
    if (py::Ref socket = std::exchange(st.socket, {})) {
        py::Ref closed = py::Ref::steal(call(socket.get(), VESK_NAME("close")));
        if (!closed) PyErr_Clear();
    }
    st.on_done = {};
    st.loop = {};
    waiters.clear();
}

// Whether a delivery was handed on (its stream then serves the next waiter) or goes back to its
// stream, decided by the time this leaves its scope, by an error too.
struct Outcome {
    net::Delivery& d;
    bool handed_on = false;
    ~Outcome() {
        if (handed_on) {
            d.settled();
        } else {
            d.give_back();
        }
    }
};

// Hands one delivery on: sets its waiter's future in the waiter's context, or gives the item back
// when the future is done by now (cancelled) or its waiter is unknown.
void settle(InboxState& st, net::Delivery& d) {
    Outcome outcome{d};
    auto it = st.waiters.find(d.waiter);
    if (st.closed || it == st.waiters.end()) return;
    Waiter w = std::move(it->second);
    st.waiters.erase(it);
    const int done = flag(w.future.get(), VESK_NAME("done"));
    if (done != 0) {
        report_error(w.future.get());
        return;
    }
    // Settled here, the future needs its cancellation callback no more.
    py::Ref removed = py::Ref::steal(call(w.future.get(), VESK_NAME("remove_done_callback"), st.on_done.get()));
    if (!removed) PyErr_Clear();
    // The future is set in the context copied at its call, left again whatever happens.
    struct Entered {
        PyObject* context;
        ~Entered() {
            if (PyContext_Exit(context) < 0) report_error(context);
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
    outcome.handed_on = true;
    detail::set_value(w.future.get(), value);
    report_error(w.future.get());
}

// Hands on everything the inbox holds, including what comes while it does so.
void drain(InboxObject* o) {
    py::Ref keep = py::Ref::borrow(reinterpret_cast<PyObject*>(o));
    InboxState& st = *o->state;
    while (!st.closed) {
        std::vector<net::Delivery> batch = st.inbox->take();
        if (batch.empty()) break;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            try {
                settle(st, batch[i]);
            } catch (...) {
                // What is left goes back before the error is reported.
                for (std::size_t j = i + 1; j < batch.size(); ++j) batch[j].give_back();
                throw;
            }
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

bool start_reading_task(InboxObject* o, PyObject* loop);

// The reading task's done-callback, for a loop without add_reader: hands on what has come and
// reads again, or closes the inbox once the task was cancelled or failed (the loop is ending).
PyObject* on_read(PyObject* self, PyObject* task) {
    return py::guarded([&]() -> PyObject* {
        InboxObject* o = as_inbox(self);
        InboxState& st = *o->state;
        if (st.closed) Py_RETURN_NONE;
        const int cancelled = flag(task, VESK_NAME("cancelled"));
        py::Ref bytes = cancelled == 0 ? py::Ref::steal(call(task, VESK_NAME("result"))) : py::Ref();
        py::Ref loop = referent(st.loop.get());
        if (!bytes || PyBytes_GET_SIZE(bytes.get()) == 0 || !loop) {
            PyErr_Clear();
            close_inbox(o);
            Py_RETURN_NONE;
        }
        drain(o);
        if (!st.closed && !start_reading_task(o, loop.get())) {
            report_error(self);
            close_inbox(o);
        }
        Py_RETURN_NONE;
    });
}
PyMethodDef g_on_read_def = {"_vesk_inbox_read", on_read, METH_O, nullptr};

bool start_reading_task(InboxObject* o, PyObject* loop) {
    InboxState& st = *o->state;
    py::Ref size = py::Ref::steal(PyLong_FromLong(64));
    if (!size) return false;
    py::Ref coro = py::Ref::steal(call(loop, VESK_NAME("sock_recv"), st.socket.get(), size.get()));
    if (!coro) return false;
    py::Ref task = py::Ref::steal(call(loop, VESK_NAME("create_task"), coro.get()));
    if (!task) return false;
    py::Ref callback = py::Ref::steal(PyCFunction_New(&g_on_read_def, reinterpret_cast<PyObject*>(o)));
    if (!callback) return false;
    py::Ref added = py::Ref::steal(call(task.get(), VESK_NAME("add_done_callback"), callback.get()));
    return static_cast<bool>(added);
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
// sock_recv from a task. Either keeps the inbox alive as long as the loop keeps it.
bool watch(InboxObject* o, PyObject* loop) {
    InboxState& st = *o->state;
    net::WakePair& pair = st.inbox->wake_pair();
    py::Ref fd = py::Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(pair.reader())));
    if (!fd) return false;
    py::Ref callback = py::Ref::steal(PyCFunction_New(&g_on_readable_def, reinterpret_cast<PyObject*>(o)));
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
    return nonblocking && start_reading_task(o, loop);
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
    py::Ref self = py::Ref::steal(reinterpret_cast<PyObject*>(o));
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
    if (!st.on_done || !watch(o, loop)) return {};
    inboxes()[loop] = o;
    PyObject_GC_Track(self.get());
    return self;
}

int inbox_traverse(PyObject* self, visitproc visit, void* arg) {
    InboxState* st = as_inbox(self)->state;
    if (!st) return 0;
    Py_VISIT(st->loop.get());
    Py_VISIT(st->on_done.get());
    Py_VISIT(st->socket.get());
    for (auto& [id, w] : st->waiters) {
        Py_VISIT(w.future.get());
        Py_VISIT(w.context.get());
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

// Whether the waiter `id` of inbox `o` can no longer take an item: its future is done, or its
// loop has closed or gone.
bool waiter_is_stale(InboxObject* o, std::uint64_t id) {
    InboxState& st = *o->state;
    auto it = st.waiters.find(id);
    if (st.closed || it == st.waiters.end()) return false;
    py::Ref future = it->second.future;
    py::Ref loop = referent(st.loop.get());
    if (!loop) return true;
    const int closed = flag(loop.get(), VESK_NAME("is_closed"));
    const int done = closed == 0 ? flag(future.get(), VESK_NAME("done")) : closed;
    if (done < 0) PyErr_Clear();
    return done > 0;
}

// A waiter of another loop that is ahead of the caller in `stream`'s line but can no longer take
// an item (its future was cancelled while its loop does not run, or its loop has closed or gone)
// gives up its place, and the item on its way to it, if any, goes back.
template <class T>
void pass_stale_waiters(net::Stream<T>& stream, InboxObject* mine) {
    std::array<net::Ahead, net::Stream<T>::kMaxAhead> ahead;
    const std::size_t n = stream.ahead(ahead);
    const net::Inbox* own = mine ? mine->state->inbox.get() : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        const net::WaiterRef& w = ahead[i].waiter;
        if (w.key == own) continue;
        auto inbox = w.inbox.lock();
        if (!inbox || !inbox->owner) continue;
        auto* other = static_cast<InboxObject*>(inbox->owner);
        // Kept while its loop is asked, which runs Python code: another thread may close it meanwhile.
        py::Ref keep = py::Ref::borrow(reinterpret_cast<PyObject*>(other));
        if (!waiter_is_stale(other, w.id) || other->state->closed) continue;
        if (ahead[i].holds_item) {
            net::Delivery d;
            if (!inbox->reclaim(w.id, d)) continue;
            auto gone = other->state->waiters.extract(w.id);
            d.give_back();
        } else if (stream.leave(w.key, w.id)) {
            auto gone = other->state->waiters.extract(w.id);
        }
    }
}

template <class T>
PyObject* next_item(const std::shared_ptr<net::Stream<T>>& stream, ItemToPython<T> to_python) {
    return py::guarded([&]() -> PyObject* {
        if (!inbox_type_ready()) return nullptr;
        py::Ref loop = py::Ref::steal(running_loop());
        if (!loop) return nullptr;
        const StreamOf<T> of{stream, to_python};
        InboxObject* found = find_inbox(loop.get());
        pass_stale_waiters(*stream, found);
        if (auto ready = stream->try_take()) return resolved_future(loop.get(), item_to_python(of, ready->item));

        py::Ref inbox = found ? py::Ref::borrow(reinterpret_cast<PyObject*>(found)) : open_inbox(loop.get());
        if (!inbox) return nullptr;
        InboxState& st = *as_inbox(inbox.get())->state;
        py::Ref context = py::Ref::steal(PyContext_CopyCurrent());
        if (!context) return nullptr;
        py::Ref future = py::Ref::steal(call(loop.get(), VESK_NAME("create_future")));
        if (!future) return nullptr;
        // The callback runs in the copied context rather than in yet another copy.
        static PyObject* context_kw = Py_BuildValue("(s)", "context");
        if (!context_kw) return nullptr;
        PyObject* argv[] = {future.get(), st.on_done.get(), context.get()};
        py::Ref added = py::Ref::steal(PyObject_VectorcallMethod(VESK_NAME("add_done_callback"), argv,
                                                                 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, context_kw));
        if (!added) return nullptr;
        const std::uint64_t id = id_of(future.get());
        st.waiters.emplace(id, Waiter{future, context, of});
        if (auto ready = stream->take_or_wait(net::WaiterRef{st.inbox, st.inbox.get(), id})) {
            // An item came (or the stream ended) meanwhile: the future gets it at once.
            st.waiters.erase(id);
            py::Ref removed = py::Ref::steal(call(future.get(), VESK_NAME("remove_done_callback"), st.on_done.get()));
            if (!removed) PyErr_Clear();
            detail::set_value(future.get(), item_to_python(of, ready->item));
            if (PyErr_Occurred()) return nullptr;
        }
        return future.release();
    });
}

}  // namespace

PyObject* next_stream_item(const std::shared_ptr<net::DatagramStream>& stream,
                           ItemToPython<net::DatagramQueueItem> to_python) {
    return next_item(stream, to_python);
}

PyObject* next_stream_item(const std::shared_ptr<net::RpcStream>& stream, ItemToPython<zarn::SharedBytes> to_python) {
    return next_item(stream, to_python);
}

}  // namespace vesk::bridge
