// The connection worker: the whole life of one link to one media server. It connects over
// QUIC (10 s deadline), sets up HTTP/3 and the WebTransport session (path version "0.0.1"),
// opens the main stream, starts the tasks that serve incoming streams and datagrams, then
// executes the commands of rooms and renewals until the connection is over. When every room
// has let it go, or the pool closes it, it delivers what the streams hold before it closes
// with "bye" (bounded: kDeliveryBound, kDeliveryStall). It records its progress in
// ConnectionShared and ends exactly once.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace zarn::client {

inline constexpr std::uint16_t kDefaultServerPort = 4433;
inline constexpr const char* kSessionVersion = "0.0.1";
inline constexpr std::uint64_t kByeCode = 0;
inline constexpr const char* kByeReason = "bye";

// Makes what every worker of the process shares (the QUIC client configuration, the instance
// id) and the one-time initialisations of the libraries they use (libcurl, GnuTLS),
// on the calling thread. The module calls it at import, so that no thread of its own makes them
// while the process can fork: a child would find a lock of them held for good.
void prepare_connections();

asio::awaitable<void> run_connection_worker(std::shared_ptr<ConnectionShared> shared,
                                            runtime::Receiver<MainStreamCommand> commands, WorkerOptions options = {});

}  // namespace zarn::client
