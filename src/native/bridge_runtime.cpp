#include "src/native/bridge_runtime.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/thread_name.hpp"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace vesk::bridge {

namespace {

constexpr const char* kTarget = "vesk_voice::bridge_runtime";

// Runs `ctx` until the process ends. The context is never stopped; a handler that throws ends
// only itself (reported), and the thread goes on with the next. Nothing leaves the thread's top
// but the unwinding that ends a thread.
void run_for_good(asio::io_context& ctx) {
    zarn::runtime::name_this_thread(Runtime::kThreadName);
    for (;;) {
        try {
            ctx.run();
            return;
        } catch (...) {
            zarn::runtime::rethrow_thread_exit();
            zarn::core::events::report_failure(kTarget, "bridge handler failed", std::current_exception());
        }
    }
}

void run_detached(asio::io_context& ctx, int threads) {
    for (int i = 0; i < threads; ++i) {
        try {
            std::thread([&ctx] { run_for_good(ctx); }).detach();
        } catch (const std::system_error& e) {
            zarn::core::fatal(std::string("failed to spawn a bridge thread: ") + e.what());
        }
    }
}

// One per process (see runtime::ForkLocal): deliberately never destroyed, so that no exit-time
// destructor waits for these threads. A child made by fork, which has none of them, makes its
// own on first use and leaves the parent's (whose locks another thread may have held at the
// fork) untouched.
constinit zarn::runtime::ForkLocal<Runtime> g_runtime;

}  // namespace

int Runtime::body_threads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
}

int Runtime::completion_threads() { return 2; }

Runtime::Runtime()
    : bodies_(body_threads()),
      completions_(completion_threads()),
      bodies_work_(asio::make_work_guard(bodies_)),
      completions_work_(asio::make_work_guard(completions_)) {
    // The bodies' context opens its reactor (wake-up, poller and timer descriptors) with its first
    // timer, and keeps it as long as the process. Made here, with the runtime: otherwise it opens
    // at the first body that waits, which on a busy machine can come long after the first use
    // (a join whose room has joined before its body runs does not wait).
    asio::steady_timer opens_the_reactor(bodies_);
}

Runtime& Runtime::get() {
    // Work posted by others before the threads start waits in the contexts for them. A thread
    // that fails to start is fatal; the runtime is then let go, and the next use makes another.
    return g_runtime.get([](const Runtime*) { return std::unique_ptr<Runtime>(new Runtime()); },
                         [](Runtime& runtime) {
                             run_detached(runtime.bodies_, body_threads());
                             run_detached(runtime.completions_, completion_threads());
                         });
}

void Task::cancel() const {
    if (!c_ || c_->cancel_requested.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(c_->strand, [c = c_] {
        if (!c->finished) c->signal.emit(asio::cancellation_type::all);
    });
}

namespace detail {

Failed failure_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const zarn::core::Fatal& f) {
        return Failed{f.message()};
    } catch (const std::exception& x) {
        return Failed{x.what()};
    } catch (...) {
        return Failed{"unknown C++ exception"};
    }
}

}  // namespace detail
}  // namespace vesk::bridge
