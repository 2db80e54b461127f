// Datagrams toward one client as fast as its connection sends them: the hostile mode of
// `FLOOD_DATAGRAMS` (testbed/README.md).
//
// The flood tops the connection's datagram send queue up with copies of one datagram, lets the
// connection's executor run (its send loop, acknowledgements, other connections), and tops it up
// again, until its time is up or the connection can take no more datagrams. It keeps the queue
// short, so the client gets datagrams at the rate its connection allows, and the connection's
// other datagrams (toward the client's other rooms) still go out. A paced flood instead queues
// what is due at its rate every millisecond.
#pragma once

#include "zarn/common/quic/connection.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace testbed {

// Sends `datagram` on `conn` for `length`, at most `rate` per second (0: as fast as it goes); ends
// early once a send fails (the connection closed).
asio::awaitable<void> flood_datagrams(std::shared_ptr<zarn::quic::Connection> conn, std::vector<uint8_t> datagram,
                                      std::chrono::milliseconds length, uint64_t rate);

}  // namespace testbed
