#include "testbed/datagram_flood.hpp"

#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace testbed {

namespace {

// What an unpaced flood keeps in the connection's send queue at most: enough that the connection
// always has one to send, few enough that the queue never drops the connection's other datagrams.
constexpr std::size_t kKept = 64;
// How often a paced flood tops the queue up.
constexpr std::chrono::milliseconds kPaceStep{1};

}  // namespace

asio::awaitable<void> flood_datagrams(std::shared_ptr<zarn::quic::Connection> conn, std::vector<uint8_t> datagram,
                                      std::chrono::milliseconds length, uint64_t rate) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + length;
    if (!rate) {
        while (std::chrono::steady_clock::now() < end) {
            for (std::size_t queued = conn->stats().datagrams_queued; queued < kKept; ++queued) {
                if (!conn->send_datagram(datagram)) co_return;
            }
            co_await asio::post(ex, asio::use_awaitable);
        }
        co_return;
    }
    uint64_t sent = 0;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        for (const uint64_t due = rate * static_cast<uint64_t>(us) / 1000000; sent < due; ++sent) {
            if (!conn->send_datagram(datagram)) co_return;
        }
        timer.expires_after(kPaceStep);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace testbed
