// A periodic tick: the first tick completes at once, later ones one period apart; ticks
// missed while the owner was busy complete back to back.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace zarn::runtime {

class Interval {
public:
    using Clock = std::chrono::steady_clock;
    template <class Executor>
    Interval(const Executor& ex, Clock::duration period) : timer_(ex), period_(period), next_(Clock::now()) {}

    asio::awaitable<void> tick() {
        if (next_ > Clock::now()) {
            timer_.expires_at(next_);
            co_await timer_.async_wait(asio::use_awaitable);
        }
        next_ += period_;
    }
    Clock::duration period() const { return period_; }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace zarn::runtime
