#include "zarn/common/runtime/notifier.hpp"

#include <asio/async_result.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace zarn::runtime {

void Notifier::WaitState::wake() {
    std::lock_guard lock(mutex);
    woken = true;
    // Before the waiter's timer wait has started this cancels nothing; the wait then sees
    // the flag when it starts.
    timer.cancel();
}

void Notifier::notify() {
    Waiters woken;
    {
        std::lock_guard lock(mutex_);
        version_.fetch_add(1, std::memory_order_acq_rel);
        woken.splice(woken.end(), waiters_);
    }
    for (auto& w : woken) {
        // Under the liveness lock the context cannot start shutting down, so the timer is
        // cancelled (and, when this was its last holder, destroyed) while the context stands.
        std::lock_guard lock(w.live->mutex);
        if (!w.live->alive) continue;
        if (auto state = w.state.lock()) state->wake();
    }
}

bool Notifier::enlist(uint64_t seen, const StatePtr& state, const std::shared_ptr<Liveness>& live,
                      Waiters::iterator& entry) {
    // Made before the lock is taken, so that the list's lock covers no allocation.
    Waiters node;
    node.push_back(Waiter{state, live});
    std::lock_guard lock(mutex_);
    if (version_.load(std::memory_order_relaxed) != seen) return false;
    entry = node.begin();
    waiters_.splice(waiters_.end(), node);
    return true;
}

void Notifier::unlist(uint64_t seen, Waiters::iterator entry) {
    Waiters node;  // takes the entry, which goes once the lock is let go
    std::lock_guard lock(mutex_);
    if (version_.load(std::memory_order_relaxed) == seen) node.splice(node.end(), waiters_, entry);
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
    auto state = std::make_shared<WaitState>(ex, deadline);
    std::vector<Waiters::iterator> entries(seen.size());
    size_t enlisted = 0;
    bool moved = false;
    for (auto& s : seen) {
        if (!s.notifier->enlist(s.version, state, live, entries[enlisted])) {
            moved = true;
            break;
        }
        ++enlisted;
    }
    if (!moved) {
        // The timer's wait starts under the state's lock, after a look at the flag: a
        // notification that came first makes it complete at once.
        std::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        co_await asio::async_initiate<decltype(token), void(std::error_code)>(
            [](auto handler, WaitState* st) {
                std::lock_guard lock(st->mutex);
                if (st->woken) st->timer.expires_at(Clock::time_point::min());
                st->timer.async_wait(std::move(handler));
            },
            token, state.get());
    }
    for (size_t i = 0; i < enlisted; ++i) seen[i].notifier->unlist(seen[i].version, entries[i]);
    if (moved) co_return true;
    co_await throw_if_cancelled();
    bool woken;
    {
        std::lock_guard lock(state->mutex);
        woken = state->woken;
    }
    co_return woken;
}

}  // namespace zarn::runtime
