// The life of the process as its process-wide threads see it: a child made by fork, and the exit.
//
// A child made by fork runs only the thread that forked; every other thread of the parent is
// gone there, and so is every lock such a thread held at that moment. A function given to
// `on_fork_child` runs in the child at once, on its only thread and before anything else runs
// there: it sets the state of its part back to "not made yet", without locking, so that the
// child makes its threads again on first use and leaves the parent's behind (never destroyed).
// `process_generation()` is another number in each such child, so that an object can tell
// whether this process made it.
//
// At exit, the functions given to `on_exit` run before the clean-up of libcrypto (OpenSSL) and
// before the library destructors of GnuTLS and of this module: they stop the module's threads
// from using those libraries while they are torn down. Each runs once, on the exiting thread,
// and waits at most kExitWaitBound for any one thing. Threads told to stop `park_for_good()`.
//
// Thread-safe. Only the POSIX part (pthread_atfork) depends on the system; where there is no
// fork, the child functions never run.
#pragma once

#include <chrono>
#include <cstdint>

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

// Registers `hook` to run at exit, ahead of libcrypto's clean-up. Returns false (and does
// nothing) when kMaxProcessHooks are registered already.
bool on_exit(void (*hook)()) noexcept;

// True once the exit-time functions have begun.
bool exiting() noexcept;
// True on the thread that runs them (it must never park).
bool exiting_on_this_thread() noexcept;

// Never returns: the calling thread waits until the process ends.
[[noreturn]] void park_for_good() noexcept;

// For a catch-all handler at the top of a thread: rethrows the unwinding with which the C
// library ends a thread (pthread_exit, cancellation), which a handler must not swallow, and
// returns for any other exception.
void rethrow_thread_exit();

}  // namespace zarn::runtime
