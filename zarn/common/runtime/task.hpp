// Spawning coroutines with a handle to join or abort them.
//
// spawn() starts the coroutine on the executor (it runs detached when the handle is
// dropped). abort() asks it to stop through its cancellation slot: the operation it waits
// on ends with operation_aborted. join() gives the result, or nullopt when the task was
// aborted; any other exception the task threw is rethrown by join(). ScopedTask aborts
// its task when it is destroyed, which ties a child's life to its owner's scope.
//
// On an executor that several threads run, the task runs on a strand of it: an abort from
// any thread then reaches the task's cancellation slot between two of its steps, never
// while one of them runs.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/runtime/liveness.hpp"
#include "zarn/common/runtime/notifier.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

namespace zarn::runtime {

namespace detail {
inline bool is_abort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

template <class T>
struct TaskState {
    using Stored = std::conditional_t<std::is_void_v<T>, core::Unit, T>;
    std::mutex mutex;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    asio::cancellation_signal signal;
    Notifier notifier;

    void finish(std::exception_ptr e) {
        {
            std::lock_guard lock(mutex);
            done = true;
            if (e && !is_abort(e)) error = e;
            if (e) value.reset();
        }
        notifier.notify();
    }
};
}  // namespace detail

template <class T>
class JoinHandle {
public:
    using Stored = typename detail::TaskState<T>::Stored;
    JoinHandle() = default;
    JoinHandle(std::shared_ptr<detail::TaskState<T>> s, asio::any_io_executor ex)
        : s_(std::move(s)), ex_(std::move(ex)), live_(liveness_of(asio::query(ex_, asio::execution::context))) {}

    // The task's result; nullopt when it was aborted.
    asio::awaitable<std::optional<Stored>> join() {
        for (;;) {
            uint64_t seen = s_->notifier.version();
            {
                std::lock_guard lock(s_->mutex);
                if (s_->done) {
                    if (s_->error) std::rethrow_exception(s_->error);
                    co_return std::move(s_->value);
                }
            }
            co_await s_->notifier.wait(seen);
        }
    }
    // Asks the task to stop (any thread; nothing happens once its context is going away).
    void abort() const {
        if (!s_) return;
        std::lock_guard lock(live_->mutex);
        if (live_->alive) asio::post(ex_, [s = s_] { s->signal.emit(asio::cancellation_type::all); });
    }
    bool is_finished() const {
        std::lock_guard lock(s_->mutex);
        return s_->done;
    }
    bool ready() const { return is_finished(); }
    Notifier& notifier() { return s_->notifier; }
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    std::shared_ptr<detail::TaskState<T>> s_;
    asio::any_io_executor ex_;
    std::shared_ptr<Liveness> live_;
};

namespace detail {
// Runs the task and keeps its value in the state (asio's own completion would need T to
// be default-constructible).
template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> s, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        std::lock_guard lock(s->mutex);
        s->value = core::Unit{};
    } else {
        T v = co_await std::move(task);
        std::lock_guard lock(s->mutex);
        s->value = std::move(v);
    }
}
}  // namespace detail

namespace detail {
// The executor a spawned task runs on: `ex` itself when one thread at a time runs it (an
// io_context made for one thread, or a strand), otherwise a new strand of `ex`.
asio::any_io_executor task_executor(const asio::any_io_executor& ex);
}  // namespace detail

template <class T>
JoinHandle<T> spawn(asio::any_io_executor any_ex, asio::awaitable<T> task) {
    asio::any_io_executor ex = detail::task_executor(any_ex);
    auto s = std::make_shared<detail::TaskState<T>>();
    auto slot = s->signal.slot();
    asio::co_spawn(ex, detail::run_task<T>(s, std::move(task)),
                   asio::bind_cancellation_slot(slot, [s](std::exception_ptr e) { s->finish(e); }));
    return JoinHandle<T>(std::move(s), std::move(ex));
}

// A JoinHandle that aborts its task when destroyed.
template <class T>
class ScopedTask {
public:
    ScopedTask() = default;
    explicit ScopedTask(JoinHandle<T> h) : h_(std::move(h)) {}
    ScopedTask(ScopedTask&&) noexcept = default;
    ScopedTask& operator=(ScopedTask&& o) noexcept {
        if (this != &o) {
            h_.abort();
            h_ = std::move(o.h_);
            o.h_ = JoinHandle<T>();
        }
        return *this;
    }
    ~ScopedTask() { h_.abort(); }
    JoinHandle<T>& handle() { return h_; }
    JoinHandle<T>* operator->() { return &h_; }

private:
    JoinHandle<T> h_;
};

// Runs `task` with a time limit: its result, or nullopt when the time ran out first (the
// task is then aborted) or the task was aborted.
template <class T>
asio::awaitable<std::optional<typename JoinHandle<T>::Stored>> timeout(std::chrono::steady_clock::duration limit,
                                                                      asio::awaitable<T> task) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto ex = co_await asio::this_coro::executor;
    ScopedTask<T> child(spawn(ex, std::move(task)));
    for (;;) {
        uint64_t seen = child->notifier().version();
        if (child->is_finished()) co_return co_await child->join();
        if (!co_await child->notifier().wait_until(seen, deadline) && !child->is_finished())
            co_return std::nullopt;
    }
}

}  // namespace zarn::runtime
