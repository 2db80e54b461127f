// A value with a version: writers replace it, readers wait for a version newer than the
// one they saw. Thread-safe.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <mutex>
#include <utility>

namespace zarn::runtime {

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(value);
            ++version_;
        }
        notifier_.notify();
    }
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // The value and its version (0 for the initial value).
    std::pair<T, uint64_t> get_versioned() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }
    // Waits for a version newer than `seen` and returns the value with its version.
    asio::awaitable<std::pair<T, uint64_t>> changed(uint64_t seen) {
        for (;;) {
            uint64_t n = notifier_.version();
            {
                std::lock_guard lock(mutex_);
                if (version_ != seen) co_return std::pair<T, uint64_t>{value_, version_};
            }
            co_await notifier_.wait(n);
        }
    }
    Notifier& notifier() { return notifier_; }

private:
    mutable std::mutex mutex_;
    T value_;
    uint64_t version_ = 0;
    Notifier notifier_;
};

}  // namespace zarn::runtime
