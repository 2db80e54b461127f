// A flag that is set once and then stays set; waiters wake when it is set.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <atomic>

namespace zarn::runtime {

class Event {
public:
    // Sets the flag and wakes every waiter (any thread).
    void set() {
        if (!set_.exchange(true, std::memory_order_acq_rel)) notifier_.notify();
    }
    bool is_set() const { return set_.load(std::memory_order_acquire); }

    // Completes once the flag is set.
    asio::awaitable<void> wait() {
        for (;;) {
            uint64_t seen = notifier_.version();
            if (is_set()) co_return;
            co_await notifier_.wait(seen);
        }
    }

    // Readiness, for select_random.
    bool ready() const { return is_set(); }
    Notifier& notifier() { return notifier_; }

private:
    std::atomic<bool> set_{false};
    Notifier notifier_;
};

}  // namespace zarn::runtime
