// Diagnostic events: a level, a target naming the module and a message.
// Nothing is installed by default; without a sink, emitting formats nothing.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarn::core::events {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
};

using Sink = std::function<void(const Event&)>;

// Installs (or, with nullptr, removes) the process-wide sink. The sink may be called
// from any thread and must not throw.
void set_sink(std::shared_ptr<const Sink> sink);

namespace detail {
extern std::atomic<bool> g_has_sink;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled() { return detail::g_has_sink.load(std::memory_order_relaxed); }

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled()) return;
    std::string message = fmt::format(f, std::forward<Args>(args)...);
    detail::dispatch(level, target, message);
}

// Emits ERROR "{what} ({text})" for a caught failure `e`: its text when it is a std::exception,
// "unknown C++ exception" otherwise. Never throws (without memory for the event, the failure
// goes unreported).
void report_failure(std::string_view target, std::string_view what, const std::exception_ptr& e) noexcept;

}  // namespace zarn::core::events

// Short forms: ZARN_WARN("zarn_common::h3::frame", "bad frame: {}", why);
#define ZARN_EVENT(level, target, ...) ::zarn::core::events::emit(::zarn::core::events::Level::level, target, __VA_ARGS__)
#define ZARN_ERROR(target, ...) ZARN_EVENT(Error, target, __VA_ARGS__)
#define ZARN_WARN(target, ...) ZARN_EVENT(Warn, target, __VA_ARGS__)
#define ZARN_INFO(target, ...) ZARN_EVENT(Info, target, __VA_ARGS__)
#define ZARN_DEBUG(target, ...) ZARN_EVENT(Debug, target, __VA_ARGS__)
#define ZARN_TRACE(target, ...) ZARN_EVENT(Trace, target, __VA_ARGS__)
