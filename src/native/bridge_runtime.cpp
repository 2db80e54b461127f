#include "src/native/bridge_runtime.hpp"

#include "zarn/common/runtime/thread_name.hpp"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace vesk::bridge {

namespace {
void run_detached(asio::io_context& ctx, int threads) {
    for (int i = 0; i < threads; ++i) {
        std::thread t([&ctx] {
            zarn::runtime::name_this_thread(Runtime::kThreadName);
            // The context is never stopped; a handler that throws is a programming error
            // and ends the process like any uncaught exception.
            ctx.run();
        });
        t.detach();
    }
}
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
    run_detached(bodies_, body_threads());
    run_detached(completions_, completion_threads());
}

Runtime& Runtime::get() {
    // Deliberately never destroyed: no exit-time destructor may wait for these threads.
    static Runtime* runtime = new Runtime();
    return *runtime;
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
