// A mutex that a fork waits for: each fork takes every such mutex before it happens and lets
// them go after it, in the parent and in the child, so that a child never finds one held by a
// thread it does not have. For short sections that wait for no other thread (the fork's thread
// waits for them). Made as a global of the process (never destroyed before the process ends);
// at most kMaxForkHeldMutexes of them. Thread-safe; on systems without fork, a plain mutex.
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

}  // namespace zarn::core
