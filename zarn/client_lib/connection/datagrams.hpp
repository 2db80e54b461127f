// Incoming datagram routing: one task per connection reads every datagram, checks just
// enough of its header to learn its media ids, and hands the whole datagram (never
// copied) to the room that receives each media id, through the pool's Downstream.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zarn::client {

// The media ids of one datagram, at most four, held inline.
struct MediaIds {
    static constexpr std::size_t kMax = 4;
    std::array<std::uint16_t, kMax> ids{};
    std::size_t count = 0;
    std::span<const std::uint16_t> span() const { return {ids.data(), count}; }
};

// The header check: session id 0 (a QUIC variable-length integer), an array of at least two
// elements, a kind that fits 8 bits and an array of at most four 16-bit media ids. Nothing
// after the media ids is read.
core::Result<MediaIds, std::string> parse_media_datagram(std::span<const std::uint8_t> bytes);

// Routes one datagram: one delivery per media id that has a living room, a WARN for each
// that has none, a WARN for a bad header.
void route_datagram(const Downstream& downstream, ConnectionShared& shared, const SharedBytes& datagram);

// Task: routes every incoming datagram until the connection ends.
asio::awaitable<void> receive_datagrams(std::shared_ptr<Downstream> downstream, std::shared_ptr<ConnectionShared> shared,
                                        std::shared_ptr<quic::Connection> conn);

}  // namespace zarn::client
