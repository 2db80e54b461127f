// Wake-ups for coroutines on asio executors.
//
// A Notifier carries a version number. A waiter reads the version, checks the state it
// waits for, then waits for a version other than the one it read: a notification that
// lands between the check and the wait is never lost. Every notification wakes every
// current waiter. Waits are steady timers owned by the waiter's io_context, so they are
// cancellable through the usual cancellation slots and are destroyed with the context.
//
// Thread safety: notify() and version() may be called from any thread; a wait runs on the
// waiting coroutine's executor.
#pragma once

#include "zarn/common/runtime/liveness.hpp"

#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace zarn::runtime {

class Notifier {
public:
    using Clock = std::chrono::steady_clock;

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    uint64_t version() const { return version_.load(std::memory_order_acquire); }

    // Bumps the version and wakes every waiter.
    void notify();

    // Waits until the version differs from `seen`. Throws asio's operation_aborted when
    // the waiting coroutine is cancelled.
    asio::awaitable<void> wait(uint64_t seen);

    // As wait(), but gives up at `deadline`; returns false when the deadline passed first.
    asio::awaitable<bool> wait_until(uint64_t seen, Clock::time_point deadline);

    struct Seen {
        Notifier* notifier;
        uint64_t version;
    };
    // Waits until any of the notifiers moved past the version read for it, or the deadline
    // passed (returns false then).
    static asio::awaitable<bool> wait_any(std::vector<Seen> seen,
                                          Clock::time_point deadline = Clock::time_point::max());

private:
    // One wait of one coroutine: its timer and whether a notification has come. Every use
    // of the timer happens under `mutex`.
    struct WaitState {
        explicit WaitState(const asio::any_io_executor& ex, Clock::time_point deadline) : timer(ex, deadline) {}
        std::mutex mutex;
        bool woken = false;
        asio::steady_timer timer;
        // Marks the wait as woken and ends its timer's wait, if that has started.
        void wake();
    };
    using StatePtr = std::shared_ptr<WaitState>;
    // A waiting coroutine's state, owned by its frame, and its context's liveness: a
    // notification from another thread never touches a context that is going away.
    struct Waiter {
        std::weak_ptr<WaitState> state;
        std::shared_ptr<Liveness> live;
    };
    using Waiters = std::list<Waiter>;
    // Adds the waiter when the version is still `seen` (its place in the list goes to
    // `entry`); false when it has moved on.
    bool enlist(uint64_t seen, const StatePtr& state, const std::shared_ptr<Liveness>& live, Waiters::iterator& entry);
    // Takes back a waiter enlisted at version `seen`, in constant time: while the version is
    // still `seen` its entry is in the list, and once it has moved on a notification has
    // taken the whole list.
    void unlist(uint64_t seen, Waiters::iterator entry);

    std::atomic<uint64_t> version_{0};
    std::mutex mutex_;
    Waiters waiters_;
};

// Throws operation_aborted when the current coroutine has been asked to stop.
asio::awaitable<void> throw_if_cancelled();

}  // namespace zarn::runtime
