#include "zarn/common/core/events.hpp"

#include <mutex>

namespace zarn::core::events {

namespace detail {
std::atomic<bool> g_has_sink{false};
}

namespace {
std::mutex g_mutex;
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
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    detail::g_has_sink.store(g_sink != nullptr, std::memory_order_relaxed);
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
