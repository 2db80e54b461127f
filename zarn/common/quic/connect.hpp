// Establishing the QUIC connection to a media server: the WebTransport session path, name
// resolution, the staggered race over the server's addresses under a deadline, the
// process-wide client configuration, and the errors of the whole session set-up.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/quic/errors.hpp"
#include "zarn/common/quic/tls.hpp"
#include "zarn/common/token/uri.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::quic {

// Why the WebTransport CONNECT exchange failed.
struct WebTransportError {
    enum class Kind { Rejected, Connection, Write, Frame };
    Kind kind = Kind::Rejected;
    std::optional<std::string> status;  // Rejected: the answer's :status, absent when it had none
    ConnectionError connection;         // Connection
    StreamError write{StreamError::Kind::ClosedStream};  // Write
    std::string frame;                  // Frame: the frame error's display text

    static WebTransportError rejected(std::optional<std::string> status);
    static WebTransportError connection_error(ConnectionError e);
    static WebTransportError write_error(StreamError e);
    static WebTransportError frame_error(std::string text);

    // Rejected: the status in double quotes, or "no status"; the others: the inner text.
    std::string display() const;
    // The variant name with its payload, e.g. Rejected(Some("444")).
    std::string debug() const;
    friend bool operator==(const WebTransportError&, const WebTransportError&) = default;
};

// Why setting up a media-server session failed.
struct ConnectError {
    enum class Kind {
        Unreachable,        // "network unreachable"
        QuicConnect,        // the refusal's text
        QuicConnection,     // the connection error's text
        QuicConfiguration,  // "value exceeds supported bounds"
        WebTransport,       // the WebTransport error's text
        TlsHandshake,       // "failed to secure connection because {}"
        MainStream,         // "failed to acquire main stream"
        InvalidServerName,  // the resolver's error text
        IO,                 // the I/O error's text
        WrongSessionId,     // "webtransport session id was not 0 but {}"
        InvalidPath,        // "'{}' can not be encoded as path"
    };
    Kind kind = Kind::Unreachable;
    ConnectRefusal refusal{ConnectRefusal::Kind::EndpointStopping, {}};
    ConnectionError connection;
    WebTransportError web_transport;
    std::string text;        // TlsHandshake reason, IO / InvalidServerName error text, InvalidPath path
    uint64_t stream_id = 0;  // WrongSessionId

    static ConnectError of(Kind kind);
    static ConnectError quic_connect(ConnectRefusal r);
    static ConnectError quic_connection(ConnectionError e);
    static ConnectError web_transport_error(WebTransportError e);
    static ConnectError tls_handshake(std::string reason);
    static ConnectError invalid_server_name(std::string resolver_error);
    static ConnectError io(std::string io_error);
    static ConnectError wrong_session_id(uint64_t stream_id);
    static ConnectError invalid_path(std::string path);  // the path without its query

    std::string display() const;
    friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

std::string connect_error_display(const ConnectError& e);

// "<arch>-<os>" of this build, e.g. "x86_64-linux".
std::string_view platform_name();

// The CONNECT request's :path: the URI's path (cut before "?"), "?version=", version,
// "&platform=", the platform, "&uid=", uid. InvalidPath, naming that path, when it holds a
// control character.
core::Result<std::string, ConnectError> session_request_path(const token::HttpUri& uri, std::string_view version,
                                                             std::string_view uid);

// Unidirectional streams the server may open at once. HTTP/3 needs three from each side (the
// control stream and the two QPACK streams), and a server that follows the standard refuses a
// client that allows fewer; allowing more costs nothing when a server opens fewer.
inline constexpr std::uint64_t kServerUniStreams = 3;

// The process-wide client configuration: TLS from build_tls_config(["h3"], true, false) and
// at most kServerUniStreams unidirectional streams opened by the server.
struct QuicClientConfig {
    TlsConfig tls;
    TransportConfig transport;
};
std::shared_ptr<const QuicClientConfig> shared_quic_client_config();

// Reorders addresses so that IPv4 and IPv6 alternate, IPv4 first, by swapping; once the
// wanted family runs out the rest keeps its order.
void order_addresses(std::vector<asio::ip::udp::endpoint>& addresses);

// Resolves (host, port): the addresses or the resolver's error text.
using Resolver = std::function<asio::awaitable<core::Result<std::vector<asio::ip::udp::endpoint>, std::string>>(
    std::string host, uint16_t port)>;

// The operating system's resolver, run off the calling thread so that the executor keeps
// running (and the deadline keeps counting) while it works. Literal addresses are taken
// as they are.
asio::awaitable<core::Result<std::vector<asio::ip::udp::endpoint>, std::string>> resolve_system(std::string host,
                                                                                               uint16_t port);

struct ConnectOptions {
    std::chrono::milliseconds deadline{10000};  // resolution and attempts together
    std::chrono::milliseconds stagger{50};      // between the starts of two attempts
    Resolver resolver;                          // empty: resolve_system
    // Replaces the process-wide client configuration (tests).
    std::shared_ptr<const QuicClientConfig> config;
};

// Resolves and races one attempt per address within the deadline; the first to succeed
// wins and the others are dropped at once. When all fail, the error of the attempt that
// failed last; when the deadline passes, QuicConnection with "timed out".
asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> connect(std::string host, uint16_t port,
                                                                                 ConnectOptions options = {});

// The race alone over already ordered addresses (no deadline).
asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> race(
    std::vector<asio::ip::udp::endpoint> addresses, std::string server_name, ConnectOptions options);

// One attempt: waits index × stagger, then connects to `address` with `server_name` as
// the TLS server name and awaits the handshake. A remote host that reports the port
// unreachable during the handshake fails it at once with IO.
asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> try_connect(
    asio::ip::udp::endpoint address, std::string server_name, uint32_t index, ConnectOptions options = {});

// "127.0.0.1:4433" or "[::1]:4433".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

}  // namespace zarn::quic
