#include "zarn/common/runtime/notifier.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace zarn::runtime {

void Notifier::notify() {
    std::vector<Waiter> woken;
    {
        std::lock_guard lock(mutex_);
        version_.fetch_add(1, std::memory_order_acq_rel);
        woken.swap(waiters_);
    }
    for (auto& w : woken) {
        // Under the liveness lock the context cannot start shutting down, so the timer
        // is handed to it (or cancelled in place) while the context still stands.
        std::lock_guard lock(w.live->mutex);
        if (!w.live->alive) continue;
        if (auto t = w.timer.lock()) {
            auto ex = t->get_executor();
            asio::dispatch(ex, [t = std::move(t)] { t->cancel(); });
        }
    }
}

bool Notifier::enlist(uint64_t seen, const TimerPtr& timer, const std::shared_ptr<Liveness>& live) {
    std::lock_guard lock(mutex_);
    if (version_.load(std::memory_order_acquire) != seen) return false;
    waiters_.push_back(Waiter{timer, timer.get(), live});
    return true;
}

void Notifier::unlist(const TimerPtr& timer) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.id == timer.get(); });
    if (it != waiters_.end()) waiters_.erase(it);
}

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> Notifier::wait(uint64_t seen) {
    std::vector<Seen> one;
    one.push_back(Seen{this, seen});
    co_await wait_any(std::move(one));
}

asio::awaitable<bool> Notifier::wait_until(uint64_t seen, Clock::time_point deadline) {
    std::vector<Seen> one;
    one.push_back(Seen{this, seen});
    co_return co_await wait_any(std::move(one), deadline);
}

asio::awaitable<bool> Notifier::wait_any(std::vector<Seen> seen, Clock::time_point deadline) {
    co_await throw_if_cancelled();
    auto ex = co_await asio::this_coro::executor;
    auto live = liveness_of(asio::query(ex, asio::execution::context));
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    size_t enlisted = 0;
    bool moved = false;
    for (auto& s : seen) {
        if (!s.notifier->enlist(s.version, timer, live)) {
            moved = true;
            break;
        }
        ++enlisted;
    }
    std::error_code ec;
    if (!moved) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    for (size_t i = 0; i < enlisted; ++i) seen[i].notifier->unlist(timer);
    if (moved) co_return true;
    co_await throw_if_cancelled();
    co_return ec == asio::error::operation_aborted;
}

}  // namespace zarn::runtime
