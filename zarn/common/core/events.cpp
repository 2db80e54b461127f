#include "zarn/common/core/events.hpp"

#include "zarn/common/core/fork_held_mutex.hpp"

#include <mutex>

namespace zarn::core::events {

namespace detail {
std::atomic<bool> g_has_sink{false};
}

namespace {
// Taken by the thread of any event (a fork waits for it).
ForkHeldMutex g_mutex;
std::shared_ptr<const Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

void set_sink(std::shared_ptr<const Sink> sink) {
    {
        std::lock_guard lock(g_mutex);
        std::swap(g_sink, sink);
        detail::g_has_sink.store(g_sink != nullptr, std::memory_order_relaxed);
    }
    // The sink replaced, if this was its last reference, ends here, outside the lock.
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink && *sink) (*sink)(Event{level, target, message});
}

void report_failure(std::string_view target, std::string_view what, const std::exception_ptr& e) noexcept {
    try {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            emit(Level::Error, target, "{} ({})", what, x.what());
        } catch (...) {
            emit(Level::Error, target, "{} (unknown C++ exception)", what);
        }
    } catch (...) {
        // No memory for the event: the failure goes unreported.
    }
}

}  // namespace zarn::core::events
