// What a connected UDP socket's errors say about the remote address, the same on every system.
#pragma once

#include <asio/error.hpp>

#include <system_error>

namespace zarn::quic {

// Whether `ec`, from a send or receive on a connected UDP socket, means that the remote host
// answered an earlier packet with "port unreachable": nothing listens on that port. POSIX
// systems report it as ECONNREFUSED on the socket's next send or receive. Windows reports it as
// WSAECONNRESET on the next receive (unless SIO_UDP_CONNRESET turns the report off).
inline bool is_port_unreachable(const std::error_code& ec) {
#if defined(_WIN32)
    if (ec == asio::error::connection_reset) return true;
#endif
    return ec == asio::error::connection_refused;
}

// The error that stands for a port unreachable in texts, whatever the system reported.
inline std::error_code port_unreachable_error() { return std::make_error_code(std::errc::connection_refused); }

}  // namespace zarn::quic
