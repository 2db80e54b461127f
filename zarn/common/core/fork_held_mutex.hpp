// A mutex that a fork waits for: each fork takes every such mutex before it happens and lets
// them go after it, in the parent and in the child, so that a child never finds one held by a
// thread it does not have. For short sections that wait for no other thread (the fork's thread
// waits for them). Made as a global of the process (never destroyed before the process ends);
// at most kMaxForkHeldMutexes of them. Thread-safe; on systems without fork, a plain mutex.
//
// The process has one set of fork handlers (pthread_atfork), registered here, so that their
// order is decided in one place and not by the order in which libraries register theirs. On
// their own they take and let go the fork-held mutexes. runtime/process replaces them once with
// its own (`set_fork_handlers`), which decide where the mutexes come among its fork steps, and
// call `lock_fork_held_mutexes` and `unlock_fork_held_mutexes` there.
#pragma once

#include <mutex>

namespace zarn::core {

inline constexpr int kMaxForkHeldMutexes = 8;

class ForkHeldMutex {
public:
    ForkHeldMutex();
    ForkHeldMutex(const ForkHeldMutex&) = delete;
    ForkHeldMutex& operator=(const ForkHeldMutex&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// What runs before a fork, and after it in the parent and in the child.
struct ForkHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Makes `handlers` the process's fork handlers in place of the mutexes' own. Called once, while
// the library loads (before any thread of it can fork). False when the system refused to
// register the handlers.
bool set_fork_handlers(ForkHandlers handlers) noexcept;

// Takes every fork-held mutex, in the order they were made; lets them go in the reverse order.
void lock_fork_held_mutexes() noexcept;
void unlock_fork_held_mutexes() noexcept;

}  // namespace zarn::core
