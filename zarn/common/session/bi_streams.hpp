// Bidirectional streams opened by the server: session streams are handed over positioned
// right after their WebTransport header; everything else is refused here. The first frames
// of the accepted streams are read side by side, so each stream is dealt with as soon as
// its own first frame is complete, whatever the streams before it do; a stream whose first
// frame never completes is refused at a time limit. A first frame is judged from its type
// and declared length before any payload is read: only a HEADERS frame within the
// field-section limit, and within the connection's kMaxUnfinishedHeaderBytes, is read.
#pragma once

#include "zarn/common/quic/connection.hpp"
#include "zarn/common/session/request.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zarn::h3 {

// The next session stream of `session_id` that the server opens, or nullopt once the
// connection accepts no more streams. The first call on a connection starts the task that
// accepts its streams (it runs until the connection ends) with its `header_limit`: a
// stream whose first frame is not complete by then is refused. Any number of callers may
// wait at once, each stream goes to one of them.
asio::awaitable<std::optional<quic::BiStream>> handle_bi_stream(
    std::shared_ptr<quic::Connection> conn, std::uint64_t session_id,
    std::chrono::steady_clock::duration header_limit = kStreamHeaderLimit);

// Task: resets every session stream the server opens with 0x10b.
asio::awaitable<void> accept_bi_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id);

}  // namespace zarn::h3
