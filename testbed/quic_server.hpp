// The test media server's QUIC side: a listener on 127.0.0.1 that accepts QUIC connections
// (ALPN "h3") built on the same QUIC layer as the client, and helpers that echo what a
// client sends. The server can be told to misbehave so that clients' failure paths can be
// exercised.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

enum class Misbehaviour {
    None,
    Silent,               // never answers a packet
    NoAlpn,               // completes the handshake without choosing an application protocol
    WrongAlpn,            // accepts only "h2", so its TLS layer refuses an "h3" client
    CloseInHandshake,     // closes every new connection before its handshake completes
    CloseAfterHandshake,  // closes every connection right after its handshake
};

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed ECDSA P-256 certificate for the given DNS names and IP addresses, valid from
// an hour ago for 30 days.
zarn::core::Result<Certificate, std::string> generate_self_signed(const std::vector<std::string>& dns_names,
                                                                  const std::vector<std::string>& ip_addresses);

struct QuicServerOptions {
    uint16_t port = 0;        // 0: any free port
    Certificate certificate;  // empty: a self-signed one for localhost and 127.0.0.1
    Misbehaviour misbehaviour = Misbehaviour::None;
    uint64_t close_code = 0;
    std::string close_reason;
    std::vector<std::string> alpn{"h3"};
    zarn::quic::TransportConfig transport;
    // With a secret, packets of connections the server does not know are answered with a
    // stateless reset whose token the secret gives (so a server started again with the
    // same secret resets the connections of the one before); without, they are dropped.
    std::vector<uint8_t> reset_secret;
    // The listening socket's receive buffer: room for what a thousand connections send while
    // the server is busy or stopped for a moment (their voice, their last messages and the
    // retransmissions of both), which a socket of the system's default size drops. Set past the
    // system's cap where the process may (root), to the cap otherwise; 0 keeps the default.
    size_t receive_buffer = 32 << 20;
};

// A reset secret that is the same for the same seed.
std::vector<uint8_t> reset_secret_from(std::string_view seed);

class QuicServer : public std::enable_shared_from_this<QuicServer> {
public:
    ~QuicServer();
    static zarn::core::Result<std::shared_ptr<QuicServer>, std::string> start(zarn::quic::Executor ex,
                                                                              QuicServerOptions options);
    asio::ip::udp::endpoint endpoint() const { return local_; }
    uint16_t port() const { return local_.port(); }

    // The next connection whose handshake completed; nullptr once the server stopped.
    asio::awaitable<std::shared_ptr<zarn::quic::Connection>> accept();
    // Completes once no connection is left (every one has ended and released itself).
    asio::awaitable<void> idle();
    // Closes every connection (code 0, "server stopping") and the listening socket.
    void stop();
    // The max_datagram_frame_size transport parameter of the connections started from now on
    // (0: they take no datagrams).
    void max_datagram_frame_size(uint64_t bytes) { options_.transport.max_datagram_frame_size = bytes; }
    // The receive window of each stream of the connections started from now on (it does not
    // grow past that); nullopt: the default again.
    void stream_window(std::optional<uint64_t> bytes) {
        const zarn::quic::TransportConfig defaults;
        options_.transport.stream_window = bytes.value_or(defaults.stream_window);
        options_.transport.max_stream_window = bytes.value_or(defaults.max_stream_window);
    }
    // The frame filter slot of a connection of this server (quic::ServerSetup::frame_filter),
    // for hostile modes that rewrite what it sends; null once the connection has ended.
    std::shared_ptr<zarn::quic::FrameFilter> frame_filter(const zarn::quic::Connection& conn) const;

private:
    QuicServer(zarn::quic::Executor ex, QuicServerOptions options);
    static asio::awaitable<void> listen(std::shared_ptr<QuicServer> self);
    // Hands one received packet to its connection, or starts a connection with it.
    void dispatch(std::span<const uint8_t> packet, const asio::ip::udp::endpoint& from);
    static asio::awaitable<void> await_handshake(std::shared_ptr<QuicServer> self,
                                                 std::shared_ptr<zarn::quic::Connection> conn);

    zarn::quic::Executor ex_;
    QuicServerOptions options_;
    std::shared_ptr<asio::ip::udp::socket> socket_;
    asio::ip::udp::endpoint local_;
    void* credentials_ = nullptr;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<zarn::quic::Connection>> connections_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<zarn::quic::FrameFilter>> frame_filters_;
    zarn::runtime::Sender<std::shared_ptr<zarn::quic::Connection>> accepted_tx_;
    zarn::runtime::Receiver<std::shared_ptr<zarn::quic::Connection>> accepted_rx_;
    zarn::runtime::Notifier changed_;
    bool stopped_ = false;
};

// Echoes everything a client sends on `conn` until the connection ends: each datagram
// back as a datagram, each bidirectional stream back on itself (then finished), and each
// unidirectional stream on a new unidirectional stream.
asio::awaitable<void> serve_echo(std::shared_ptr<zarn::quic::Connection> conn);

// Accepts connections and serves each with serve_echo until the server stops.
asio::awaitable<void> run_echo(std::shared_ptr<QuicServer> server);

}  // namespace testbed
