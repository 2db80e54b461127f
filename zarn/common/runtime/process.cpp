#include "zarn/common/runtime/process.hpp"

#include "zarn/common/core/fork_held_mutex.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define ZARN_HAS_FORK 1
#endif

#if defined(__GLIBCXX__) && __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZARN_FORCED_UNWIND 1
#endif

namespace zarn::runtime {

namespace {

using Hook = void (*)();

// Hooks are only ever added, each slot once; readers take what the count shows. No lock, so
// that the child of a fork and the exit read them whatever another thread held.
struct Hooks {
    std::array<std::atomic<Hook>, kMaxProcessHooks> slots{};
    std::atomic<int> count{0};

    bool add(Hook hook) noexcept {
        const int at = count.fetch_add(1, std::memory_order_acq_rel);
        if (at >= kMaxProcessHooks) {
            count.fetch_sub(1, std::memory_order_acq_rel);
            return false;
        }
        slots[static_cast<std::size_t>(at)].store(hook, std::memory_order_release);
        return true;
    }

    void run_all() noexcept {
        const int n = std::min(count.load(std::memory_order_acquire), kMaxProcessHooks);
        for (int i = 0; i < n; ++i) {
            if (Hook hook = slots[static_cast<std::size_t>(i)].load(std::memory_order_acquire)) hook();
        }
    }
};

// Constant-initialized and trivially destructible: usable before static constructors and
// after static destructors alike.
constinit Hooks g_child_hooks;
constinit Hooks g_exit_hooks;
constinit std::atomic<std::uint64_t> g_generation{0};
constinit std::atomic<bool> g_exiting{false};
thread_local bool t_exiting = false;

// The exit gate of LibraryUse. Constant-initialized, so that it works before static
// constructors and after static destructors.
struct Gate {
    std::atomic<int> inside{0};
    std::atomic<bool> closed{false};
};
constinit Gate g_gate;

void close_gate() {
    g_gate.closed.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + kExitWaitBound;
    while (g_gate.inside.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void run_exit_hooks() {
    t_exiting = true;
    g_exiting.store(true, std::memory_order_seq_cst);
    g_exit_hooks.run_all();
    close_gate();
}

// The fork fence: the threads inside a fence, and the forks waiting for them or under way. A
// thread's fences nest (a fence inside a fence neither counts again nor waits).
struct Fence {
    std::atomic<int> inside{0};
    std::atomic<int> forking{0};
};
constinit Fence g_fence;
thread_local int t_fences = 0;

#if defined(ZARN_HAS_FORK)
// The process's fork handlers, in the one order that holds (core::set_fork_handlers makes them
// the only ones of this library):
//   before: 1. new fences wait and those under way end (a fork from inside a fence waits for
//              the others); 2. then the fork-held mutexes are taken. A thread inside a fence may
//              take a fork-held mutex (an event emitted while a sink is installed): taken first,
//              the mutexes would keep it from ending its fence, and the fork would wait for it
//              for ever.
//   after, in the parent: the mutexes are let go, then fences may start again.
//   after, in the child: the mutexes are let go, the fences and the gate are those of its only
//              thread, the generation counts on, then the child functions run (they may take
//              fork-held mutexes).
void before_fork() {
    g_fence.forking.fetch_add(1, std::memory_order_seq_cst);
    const int own = t_fences > 0 ? 1 : 0;
    while (g_fence.inside.load(std::memory_order_seq_cst) > own) std::this_thread::yield();
    core::lock_fork_held_mutexes();
}

void in_parent() {
    core::unlock_fork_held_mutexes();
    g_fence.forking.fetch_sub(1, std::memory_order_seq_cst);
}

void in_child() {
    core::unlock_fork_held_mutexes();
    // The forking thread is the child's only one.
    g_fence.inside.store(t_fences > 0 ? 1 : 0, std::memory_order_relaxed);
    g_fence.forking.store(0, std::memory_order_relaxed);
    g_generation.fetch_add(1, std::memory_order_relaxed);
    // The threads inside the gate at the fork are not in the child.
    g_gate.inside.store(0, std::memory_order_relaxed);
    g_child_hooks.run_all();
}

// In place when the library is loaded (for the Python module: at import), so that a child
// forked at any moment after has its own number, even before anything of the library ran.
const bool g_fork_handler = core::set_fork_handlers({before_fork, in_parent, in_child});
#endif

}  // namespace

bool on_fork_child(void (*child)()) noexcept {
#if defined(ZARN_HAS_FORK)
    if (!g_fork_handler) return false;
    return g_child_hooks.add(child);
#else
    (void)child;
    return true;
#endif
}

std::uint64_t process_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

namespace {

// GnuTLS, libcurl's TLS and this module clean up in library destructors, which run after every
// exit-time function.
bool exit_registered() noexcept {
    static const bool registered = std::atexit(run_exit_hooks) == 0;
    return registered;
}

}  // namespace

bool on_exit(void (*hook)()) noexcept {
    if (!exit_registered()) return false;
    return g_exit_hooks.add(hook);
}

LibraryUse::LibraryUse() noexcept {
    (void)exit_registered();
    g_gate.inside.fetch_add(1, std::memory_order_seq_cst);
    if (g_gate.closed.load(std::memory_order_seq_cst) && !exiting_on_this_thread()) {
        g_gate.inside.fetch_sub(1, std::memory_order_seq_cst);
        park_for_good();
    }
}

LibraryUse::~LibraryUse() { g_gate.inside.fetch_sub(1, std::memory_order_seq_cst); }

ForkFence::ForkFence() noexcept {
    if (t_fences++ > 0) return;
    for (;;) {
        g_fence.inside.fetch_add(1, std::memory_order_seq_cst);
        if (g_fence.forking.load(std::memory_order_seq_cst) == 0) return;
        g_fence.inside.fetch_sub(1, std::memory_order_seq_cst);
        while (g_fence.forking.load(std::memory_order_seq_cst) > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

ForkFence::~ForkFence() {
    if (--t_fences == 0) g_fence.inside.fetch_sub(1, std::memory_order_seq_cst);
}

bool exiting() noexcept { return g_exiting.load(std::memory_order_seq_cst); }

bool exiting_on_this_thread() noexcept { return t_exiting; }

void park_for_good() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

#if defined(ZARN_FORCED_UNWIND)
// That unwinding carries no exception object: the handler that recognizes it binds a reference
// to null, which the undefined-behaviour sanitizer's null check would report.
__attribute__((no_sanitize("null"))) void rethrow_thread_exit() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}
#else
void rethrow_thread_exit() {}
#endif

}  // namespace zarn::runtime
