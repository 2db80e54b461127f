// A single value handed from one sender to one receiver. The receiver learns when the
// sender was dropped without sending, the sender when the receiver was dropped. Sending is
// thread-safe.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::runtime {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;  // a value was sent or the sender is gone
    bool receiver_gone = false;
    Notifier notifier;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        finish();
        s_ = std::move(o.s_);
        return *this;
    }
    ~OneshotSender() { finish(); }

    // Hands over the value; false when it was already sent.
    bool send(T value) {
        if (!s_) return false;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->done) return false;
            s_->value = std::move(value);
            s_->done = true;
        }
        s_->notifier.notify();
        s_.reset();
        return true;
    }
    // Whether nobody would get a value sent now: the receiver has been dropped.
    bool receiver_gone() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->receiver_gone;
    }

private:
    void finish() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            s_->done = true;
        }
        s_->notifier.notify();
        s_.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }
    // The value, or nullopt when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            uint64_t seen = s_->notifier.version();
            {
                std::lock_guard lock(s_->mutex);
                if (s_->done) co_return std::move(s_->value);
            }
            co_await s_->notifier.wait(seen);
        }
    }
    bool ready() const {
        std::lock_guard lock(s_->mutex);
        return s_->done;
    }
    Notifier& notifier() { return s_->notifier; }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        s_->receiver_gone = true;
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace zarn::runtime
