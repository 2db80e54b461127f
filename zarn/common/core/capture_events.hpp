// A sink that records events, for tests.
#pragma once

#include "zarn/common/core/events.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace zarn::core::events {

struct Captured {
    Level level;
    std::string target;
    std::string message;
};

// Installs itself on construction and removes itself on destruction.
class CaptureEvents {
public:
    CaptureEvents() {
        auto state = state_;
        set_sink(std::make_shared<const Sink>([state](const Event& e) {
            std::lock_guard lock(state->mutex);
            state->events.push_back({e.level, std::string(e.target), std::string(e.message)});
        }));
    }
    ~CaptureEvents() { set_sink(nullptr); }
    CaptureEvents(const CaptureEvents&) = delete;
    CaptureEvents& operator=(const CaptureEvents&) = delete;

    std::vector<Captured> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    // Number of recorded events with this level and target whose message contains `part`.
    size_t count(Level level, std::string_view target, std::string_view part = {}) const {
        std::lock_guard lock(state_->mutex);
        size_t n = 0;
        for (const auto& e : state_->events)
            if (e.level == level && e.target == target && e.message.find(part) != std::string::npos) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lock(state_->mutex);
        state_->events.clear();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<Captured> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarn::core::events
