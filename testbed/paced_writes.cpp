/*
 * Writes a buffer on a QUIC send stream in pieces of at most `pace.piece` bytes, pausing
 * `pace.every` between pieces and asking the caller's `give_up` after each pause whether to stop.
 */
#include "testbed/paced_writes.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace testbed {

asio::awaitable<bool> write_paced(zarn::quic::SendStream& send, std::span<const uint8_t> bytes, Pace pace,
                                  std::function<bool()> give_up) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A piece of 0 is raised to 1, so the loop always moves forward.
    const uint64_t piece = std::max<uint64_t>(pace.piece, 1);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, bytes.size() - at));
        if (!co_await send.write_all(bytes.subspan(at, n))) co_return false;
        at += n;
        // There is no pause after the last piece: 10 bytes with a piece of 4 are written as 4, 4
        // and 2, with two pauses.
        if (at == bytes.size()) break;
        timer.expires_after(pace.every);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (give_up()) co_return false;
    }
    co_return true;
}

}  // namespace testbed
