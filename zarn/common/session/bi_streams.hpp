// Bidirectional streams opened by the server: session streams are handed over positioned
// right after their WebTransport header; everything else is refused here.
#pragma once

#include "zarn/common/quic/connection.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace zarn::h3 {

// The next session stream of `session_id` that the server opens, or nullopt once the
// connection accepts no more streams.
asio::awaitable<std::optional<quic::BiStream>> handle_bi_stream(std::shared_ptr<quic::Connection> conn,
                                                                std::uint64_t session_id);

// Task: resets every session stream the server opens with 0x10b.
asio::awaitable<void> accept_bi_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id);

}  // namespace zarn::h3
