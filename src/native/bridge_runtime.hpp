// The bridge runtime: one process-wide set of threads that runs the bodies of the module's
// awaitables, and the Python-free half of starting, cancelling and ending one body.
//
// `start(body, complete)` runs `body` as a task on the body threads and, once it has ended,
// `complete(ending)` exactly once on a completion thread, where blocking (on the interpreter
// lock) holds up no body; `start_inline` runs it on the body thread instead. A `Task` cancels the body at its current wait from any thread.
//
// The runtime is created on first use and never destroyed: its threads are detached and end
// with the process, and nothing joins them at exit. A handler that throws ends only itself
// (reported as an ERROR event); nothing leaves a thread's top. A child made by fork, which has
// none of the parent's threads, makes a runtime of its own on first use.
#pragma once

#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk::bridge {

class Runtime {
public:
    static constexpr const char* kThreadName = "vesk bridge";

    // The runtime, created with its threads on the first call (thread-safe).
    static Runtime& get();

    asio::io_context& bodies() { return bodies_; }
    asio::io_context& completions() { return completions_; }
    static int body_threads();
    static int completion_threads();

private:
    Runtime();
    asio::io_context bodies_;
    asio::io_context completions_;
    // Both contexts keep work forever, so their threads never run out of it.
    asio::executor_work_guard<asio::io_context::executor_type> bodies_work_;
    asio::executor_work_guard<asio::io_context::executor_type> completions_work_;
};

// How a body ended: with its value, cancelled at a wait, or by a fatal error (or any other
// exception), with its text.
struct Cancelled {};
struct Failed {
    std::string message;
};
template <class T>
using Ending = std::variant<T, Cancelled, Failed>;

namespace detail {
struct TaskControl {
    explicit TaskControl(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    // Used on the strand only; a signal is never emitted once the body has ended.
    asio::cancellation_signal signal;
    bool finished = false;
    std::atomic<bool> cancel_requested{false};
};

Failed failure_of(std::exception_ptr e);
using zarn::runtime::detail::is_abort;

template <class T, class Body>
asio::awaitable<void> run_body(Body body, std::shared_ptr<std::optional<T>> out) {
    using R = std::invoke_result_t<Body&>;
    if constexpr (std::is_same_v<R, asio::awaitable<T>>) {
        *out = co_await body();
    } else {
        *out = body();
    }
}

template <class R>
struct BodyValue {
    using type = R;
};
template <class T>
struct BodyValue<asio::awaitable<T>> {
    using type = T;
};
}  // namespace detail

// The value type of a body: T for a callable giving T or asio::awaitable<T>.
template <class Body>
using body_value_t = typename detail::BodyValue<std::invoke_result_t<Body&>>::type;

// One started body. Copies share it; any thread may cancel it.
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskControl> c) : c_(std::move(c)) {}
    // Cancels the body at its current wait (or at its first one); later calls do nothing.
    void cancel() const;
    bool cancel_requested() const { return c_ && c_->cancel_requested.load(std::memory_order_acquire); }

private:
    std::shared_ptr<detail::TaskControl> c_;
};

namespace detail {
// Starts `body` and runs `ended(Ending<T>)` on the body thread where the body has ended.
template <class Body, class Ended>
Task start_body(Body body, Ended ended) {
    using T = body_value_t<Body>;
    Runtime& rt = Runtime::get();
    auto control = std::make_shared<TaskControl>(asio::make_strand(rt.bodies()));
    auto out = std::make_shared<std::optional<T>>();
    auto slot = control->signal.slot();
    asio::co_spawn(control->strand, run_body<T>(std::move(body), out),
                   asio::bind_cancellation_slot(
                       slot, [control, out, ended = std::move(ended)](std::exception_ptr e) mutable {
                           control->finished = true;
                           Ending<T> ending = !e              ? Ending<T>(std::in_place_index<0>, std::move(**out))
                                              : is_abort(e) ? Ending<T>(Cancelled{})
                                                            : Ending<T>(failure_of(e));
                           out.reset();
                           ended(std::move(ending));
                       }));
    return Task(std::move(control));
}
}  // namespace detail

// Starts `body` (a callable returning T or asio::awaitable<T>, run on a body thread) and
// runs `complete(Ending<T>)` on a completion thread once it has ended. `body` is destroyed
// on a body thread and `complete` on a completion thread.
template <class Body, class Complete>
Task start(Body body, Complete complete) {
    using T = body_value_t<Body>;
    return detail::start_body(std::move(body), [complete = std::move(complete)](Ending<T> ending) mutable {
        asio::post(Runtime::get().completions(), [complete = std::move(complete), ending = std::move(ending)]() mutable {
            complete(std::move(ending));
        });
    });
}

// Like start, but runs `ended(Ending<T>)` at once on the body thread where the body has ended,
// and destroys it there: for an `ended` that is short, or that itself makes sure that no more
// than one body thread at a time ever waits in it (a waiting body thread runs no other body).
template <class Body, class Ended>
Task start_inline(Body body, Ended ended) {
    return detail::start_body(std::move(body), std::move(ended));
}

}  // namespace vesk::bridge
