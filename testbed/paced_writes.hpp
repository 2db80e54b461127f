// A message written in pieces with a pause after each: the slow confirmation of a join that
// `PACE_JOINED` sets up (testbed/README.md), from a big room on a slow link down to a server
// that trickles one byte at a time.
#pragma once

#include "zarn/common/quic/connection.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace testbed {

struct Pace {
    uint64_t piece = 1;                  // bytes per write, at least 1
    std::chrono::milliseconds every{0};  // the pause after each piece but the last
    uint64_t padding = 0;                // bytes of room user data that make the message bigger
};

// Writes `bytes` on `send` piece by piece; false once a write fails or `give_up()` says so
// after a pause.
asio::awaitable<bool> write_paced(zarn::quic::SendStream& send, std::span<const uint8_t> bytes, Pace pace,
                                  std::function<bool()> give_up);

}  // namespace testbed
