#include "zarn/common/core/fork_held_mutex.hpp"

#include "zarn/common/core/fatal.hpp"

#include <array>
#include <atomic>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define ZARN_HAS_FORK 1
#endif

namespace zarn::core {

namespace {

// Only ever added to, each slot once; the fork handlers take what the count shows, in order.
constinit std::array<std::atomic<std::mutex*>, kMaxForkHeldMutexes> g_mutexes{};
constinit std::atomic<int> g_count{0};

#if defined(ZARN_HAS_FORK)
// The handlers in use: the mutexes alone until runtime/process sets its own.
constinit std::atomic<void (*)()> g_prepare{&lock_fork_held_mutexes};
constinit std::atomic<void (*)()> g_parent{&unlock_fork_held_mutexes};
constinit std::atomic<void (*)()> g_child{&unlock_fork_held_mutexes};

void prepare() { g_prepare.load(std::memory_order_acquire)(); }
void parent() { g_parent.load(std::memory_order_acquire)(); }
void child() { g_child.load(std::memory_order_acquire)(); }

// The one registration with the system: its three functions run whichever handlers are set.
bool handlers_installed() noexcept {
    static const bool installed = pthread_atfork(prepare, parent, child) == 0;
    return installed;
}
#endif

}  // namespace

void lock_fork_held_mutexes() noexcept {
    const int n = g_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (std::mutex* m = g_mutexes[static_cast<std::size_t>(i)].load(std::memory_order_acquire)) m->lock();
    }
}

void unlock_fork_held_mutexes() noexcept {
    const int n = g_count.load(std::memory_order_acquire);
    for (int i = n - 1; i >= 0; --i) {
        if (std::mutex* m = g_mutexes[static_cast<std::size_t>(i)].load(std::memory_order_acquire)) m->unlock();
    }
}

bool set_fork_handlers(ForkHandlers handlers) noexcept {
#if defined(ZARN_HAS_FORK)
    if (!handlers_installed()) return false;
    g_prepare.store(handlers.prepare, std::memory_order_release);
    g_parent.store(handlers.parent, std::memory_order_release);
    g_child.store(handlers.child, std::memory_order_release);
    return true;
#else
    (void)handlers;
    return true;
#endif
}

ForkHeldMutex::ForkHeldMutex() {
#if defined(ZARN_HAS_FORK)
    if (!handlers_installed()) fatal("fork handlers could not be installed");
    // Registered while the library loads; a fork cannot run then and see the count ahead of
    // the slot, since the slot is stored before the count is raised.
    const int at = g_count.load(std::memory_order_acquire);
    if (at >= kMaxForkHeldMutexes) fatal("too many fork-held mutexes");
    g_mutexes[static_cast<std::size_t>(at)].store(&mutex_, std::memory_order_release);
    g_count.store(at + 1, std::memory_order_release);
#endif
}

}  // namespace zarn::core
