// The life of the process as its process-wide threads see it: a child made by fork, and the exit.
//
// A child made by fork runs only the thread that forked; every other thread of the parent is
// gone there, and so is every lock such a thread held at that moment. So in a child nothing
// made by the parent takes a lock: process-wide state is a `ForkLocal`, of which each process
// makes its own on first use (the parent's is left behind, never destroyed), and an object
// records `process_generation()` when it is made, which is another number in each such child,
// so that it can tell whether this process made it (one made elsewhere is leaked, not freed).
// The fork handler that numbers a child is in place once this library is loaded, before any
// object of it can exist. A function given to `on_fork_child` runs in the child at once, on its
// only thread and before anything else runs there, without locking.
//
// At exit, the functions given to `on_exit` run before the library destructors of GnuTLS (with
// it libcurl's TLS) and of this module: they stop the module's threads from using those
// libraries while they are torn down. Each runs once, on the exiting thread,
// and waits at most kExitWaitBound for any one thing. Then the exit gate closes: a use of such a
// library holds a `LibraryUse` for its length, and the gate waits at most kExitWaitBound for
// those under way. Threads told to stop `park_for_good()`.
//
// A child made by fork also finds every lock of a library held that a thread of the parent held
// at the fork, and such libraries take process-wide locks of their own (libcurl's global lock;
// GnuTLS's system-wide priorities, its list of per-thread random generators on a thread's first
// draw, the trust store's readers). A short call into one of them that takes such a lock is
// made inside a `ForkFence`: a fork waits for those under way and holds new ones off until it
// is done, so no such lock is held at the fork. The module's own crypto (nettle) takes none.
//
// The order of the fork's steps is decided here alone: fences first, then the fork-held mutexes
// (core::ForkHeldMutex), whose handlers these replace (core::set_fork_handlers).
//
// Thread-safe. Only the POSIX part (pthread_atfork) depends on the system; where there is no
// fork, the child functions never run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace zarn::runtime {

// What an exit-time function waits at most for a step under way on another thread (a key
// derivation, a pool thread's handler).
inline constexpr std::chrono::milliseconds kExitWaitBound{1000};

// The most functions of each kind (the module registers a handful, once each).
inline constexpr int kMaxProcessHooks = 16;

// Registers `child` to run in each child made by fork from now on. Returns false (and does
// nothing) when kMaxProcessHooks are registered already.
bool on_fork_child(void (*child)()) noexcept;

// 0 in the process that started, a new number in each child made by fork (counted per line of
// descent; a number tells whether an object was made in this process).
std::uint64_t process_generation() noexcept;

// True for an object made in another process (it recorded `process_generation()` then).
inline bool made_elsewhere(std::uint64_t process) noexcept { return process != process_generation(); }

// Registers `hook` to run at exit, ahead of the library destructors. Returns false (and does
// nothing) when kMaxProcessHooks are registered already.
bool on_exit(void (*hook)()) noexcept;

// True once the exit-time functions have begun.
bool exiting() noexcept;
// True on the thread that runs them (it must never park).
bool exiting_on_this_thread() noexcept;

// Never returns: the calling thread waits until the process ends.
[[noreturn]] void park_for_good() noexcept;

// A use of a library that is torn down at exit (libcurl with GnuTLS), or of the module's own
// crypto on keys that the module's state holds, for its length: once the exit gate has closed, a
// thread other than the exiting one that comes to it waits for the process to end instead. Held across a wait only where that wait ends once
// `exiting()` (a transfer checks it as it goes).
class LibraryUse {
public:
    LibraryUse() noexcept;
    ~LibraryUse();
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

// A short call into a library that takes locks of its own for the whole process, for its length
// (see above). What runs inside never waits for another thread (the fork's thread waits for it);
// it may take locks that are taken nowhere else but inside a fence. Nests on one thread.
class ForkFence {
public:
    ForkFence() noexcept;
    ~ForkFence();
    ForkFence(const ForkFence&) = delete;
    ForkFence& operator=(const ForkFence&) = delete;
};

// One value of T for each process: made on first use in a process and never destroyed (threads
// may use it until the process ends). In a child made by fork the parent's value is left behind
// untouched, whatever locks of it threads of the parent held, and the child makes its own on
// first use. Constant-initialized and trivially destructible. Thread-safe.
template <class T>
class ForkLocal {
public:
    constexpr ForkLocal() noexcept = default;

    // This process's value, made with T() on first use.
    T& get() {
        return get([](const T*) { return std::make_unique<T>(); });
    }

    // This process's value. On first use in a process it is made by `make(inherited)` (a
    // std::unique_ptr<T>), where `inherited` is the value of the process that forked this one,
    // or null: it may be read, but none of its locks waited for. Then `made(value)` runs once,
    // on the thread whose value is kept (others may use it already); should it throw, the value
    // is let go (not destroyed) and the next use makes another.
    template <class Make, class Made = void (*)(T&)>
    T& get(Make make, Made made = [](T&) {}) {
        const std::uint64_t here = process_generation();
        Entry* seen = entry_.load(std::memory_order_acquire);
        if (seen && seen->process == here) [[likely]] return *seen->value;
        auto fresh = std::make_unique<Entry>(Entry{here, nullptr});
        std::unique_ptr<T> value = make(seen ? seen->value : nullptr);
        fresh->value = value.get();
        while (!entry_.compare_exchange_weak(seen, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (seen && seen->process == here) return *seen->value;  // another thread made it first
        }
        (void)value.release();
        Entry* kept = fresh.release();
        try {
            made(*kept->value);
        } catch (...) {
            entry_.store(nullptr, std::memory_order_release);
            throw;
        }
        return *kept->value;
    }

private:
    struct Entry {
        std::uint64_t process;
        T* value;
    };
    std::atomic<Entry*> entry_{nullptr};
};

// For a catch-all handler at the top of a thread: rethrows the unwinding with which the C
// library ends a thread (pthread_exit, cancellation), which a handler must not swallow, and
// returns for any other exception.
void rethrow_thread_exit();

}  // namespace zarn::runtime
