#include "testbed/datagram_flood.hpp"

#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace testbed {

namespace {

// What the flood keeps in the connection's send queue: enough that the connection always has one
// to send, few enough that the queue never drops the connection's other datagrams for it.
constexpr std::size_t kKept = 64;

}  // namespace

asio::awaitable<void> flood_datagrams(std::shared_ptr<zarn::quic::Connection> conn, std::vector<uint8_t> datagram,
                                      std::chrono::milliseconds length) {
    auto ex = co_await asio::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
        for (std::size_t queued = conn->stats().datagrams_queued; queued < kKept; ++queued) {
            if (!conn->send_datagram(datagram)) co_return;
        }
        co_await asio::post(ex, asio::use_awaitable);
    }
}

}  // namespace testbed
