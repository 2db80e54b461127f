// The awaitables of the module: a body runs on the bridge runtime and its result reaches an
// asyncio future on the caller's event loop.
//
// make_awaitable(body, convert[, discard]), called with the GIL held:
//  - finds the running loop of the calling thread (its RuntimeError propagates, and no body
//    starts), copies the caller's context and creates the future with the loop's create_future;
//  - starts the body on the bridge runtime; cancelling the future cancels the body at its
//    current wait;
//  - once the body has ended, the call joins the process-wide list of finished calls. One drain
//    at a time takes the GIL (never while or after the interpreter finalizes), takes the whole
//    list and schedules, with call_soon_threadsafe, one short call per loop; that call converts
//    each value and sets each future's result or exception, each in its own copied context. A
//    drain's first round runs on the thread of the body that started it, the rest on a
//    completion thread. The busier the loops, the longer the drain waits for the GIL and the
//    larger its batches.
//
// The body (a callable giving BodyResult<V> or asio::awaitable<BodyResult<V>>) runs without the
// GIL and must hold no Python reference. `convert(V&&)` returns a new reference, or null with a
// Python error set, which then becomes the future's exception; an error value is raised on the
// future as VeskError with its text; a body ended by a fatal error raises the panic exception.
// `convert` may hold Python references: it is destroyed with the GIL held. When the future was
// cancelled after the body had produced its value, `discard(V&&)` gets the value (GIL held), so
// that an item taken from a queue can be put back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/binding_error.hpp"
#include "src/native/bridge_runtime.hpp"
#include "src/py/ref.hpp"
#include "zarn/common/core/result.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vesk::bridge {

template <class V>
using BodyResult = zarn::core::Result<V, BindingError>;

// The default for values that need nothing when their future was cancelled.
struct DropValue {
    template <class V>
    void operator()(V&&) const noexcept {}
};

namespace detail {

// The Python side of one awaitable: created, used and released with the GIL held only.
struct PyParts {
    py::Ref loop;
    py::Ref future;
    py::Ref context;
    py::Ref on_done;  // the future's done-callback that cancels the body
};

class Call {
public:
    virtual ~Call() = default;
    // With the GIL held, on the loop's thread, the future still pending: sets its result or
    // exception from the body's ending.
    virtual void settle(PyObject* future) = 0;
    // With the GIL held: the future is no longer waiting for the ending.
    virtual void drop() = 0;

    std::unique_ptr<PyParts> py;
    Task task;
};

// At call time, with the GIL: the loop (`running`, or else the running loop looked up), context
// and future of `call`, and the done-callback that cancels `call->task`. Returns the future (new
// reference), or null with the Python error set.
PyObject* begin(const std::shared_ptr<Call>& call, PyObject* running = nullptr);
// On the body's thread, once the ending is stored: queues the call for the drain under way, or
// starts one, which hands it to its loop.
void finish(std::shared_ptr<Call> call);

// With the GIL: the pending exception, normalized and with its traceback, taken off the thread;
// null when there is none.
py::Ref fetch_error();

// The future's outcomes, with the GIL held.
void set_value(PyObject* future, PyObject* value_or_null);
void set_error_text(PyObject* future, PyObject* exception_type, std::string_view text);
void set_cancelled(PyObject* future);
PyObject* panic_type();
PyObject* vesk_error();

template <class V, class Convert, class Discard>
class CallOf final : public Call {
public:
    CallOf(Convert c, Discard d) : convert_(std::move(c)), discard_(std::move(d)) {}

    void settle(PyObject* future) override {
        if (!ending) return;
        Ending<BodyResult<V>> e = std::move(*ending);
        ending.reset();
        if (auto* r = std::get_if<0>(&e)) {
            if (r->ok()) {
                set_value(future, convert_(std::move(*r).value()));
            } else {
                set_error_text(future, vesk_error(), r->error().display());
            }
        } else if (auto* f = std::get_if<Failed>(&e)) {
            set_error_text(future, panic_type(), f->message);
        } else {
            set_cancelled(future);
        }
    }

    void drop() override {
        if (ending) {
            if (auto* r = std::get_if<0>(&*ending); r && r->ok()) discard_(std::move(*r).value());
        }
        ending.reset();
    }

    std::optional<Ending<BodyResult<V>>> ending;

private:
    Convert convert_;
    Discard discard_;
};

}  // namespace detail

// With the GIL, at import: registers the bridge's exit hook with atexit, so that every exit
// function registered later runs before it and can still await the module's calls. Once the
// hook has run, a new awaitable raises VeskError at once. False with the error set on failure.
bool install_exit_hook();

// With the GIL: the running loop of the calling thread (new reference), or null with its
// RuntimeError set.
PyObject* running_loop();

// asyncio.<name>: a new reference, or null with the error set. Callers look it up once and keep it.
PyObject* asyncio_attribute(const char* name);

// With the GIL: a future of `loop` that is already done, with `value_or_null` (stolen) as its
// result, or, when it is null, the Python error set as its exception. Null with an error set
// when no future could be made.
PyObject* resolved_future(PyObject* loop, PyObject* value_or_null);

// As make_awaitable, on `loop`, the running loop of the calling thread that the caller has
// looked up already.
template <class Body, class Convert, class Discard = DropValue>
PyObject* make_awaitable_on(PyObject* loop, Body body, Convert convert, Discard discard = {}) {
    using R = body_value_t<Body>;
    using V = typename R::value_type;
    auto call = std::make_shared<detail::CallOf<V, Convert, Discard>>(std::move(convert), std::move(discard));
    py::Ref future = py::Ref::steal(detail::begin(call, loop));
    if (!future) return nullptr;
    call->task = start_inline(std::move(body), [call](Ending<R> e) mutable {
        call->ending = std::move(e);
        detail::finish(std::move(call));
    });
    return future.release();
}

template <class Body, class Convert, class Discard = DropValue>
PyObject* make_awaitable(Body body, Convert convert, Discard discard = {}) {
    return make_awaitable_on(nullptr, std::move(body), std::move(convert), std::move(discard));
}

}  // namespace vesk::bridge
