/*
 * Runs a QUIC server on one UDP socket bound to 127.0.0.1. start loads or generates a certificate
 * into GnuTLS credentials, opens the socket and spawns listen, which reads packets in batches and
 * hands each one to dispatch. dispatch routes each packet by sender address to a known Connection,
 * answers unknown short-header packets with a stateless reset, and starts a new server Connection
 * for long-header ones. await_handshake queues each connection that completes its handshake for
 * accept. The Misbehaviour option makes the server silent, changes its ALPN, or closes connections
 * during or after the handshake, and run_echo echoes datagrams and streams on every accepted
 * connection.
 */
#include "testbed/quic_server.hpp"

#include "zarn/common/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <ctime>

namespace testbed {

using asio::ip::udp;
using zarn::quic::Connection;

namespace {

// Copies a datum allocated by GnuTLS into a string and frees it, so `d.data` must not be used
// afterwards; generate_self_signed reuses one datum for both exports.
std::string datum_string(gnutls_datum_t& d) {
    std::string s(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return s;
}

// SO_RCVBUFFORCE passes the system's cap (net.core.rmem_max, 208 KiB on many systems) for a
// process allowed to; SO_RCVBUF alone is held to the cap.
void set_receive_buffer(udp::socket& socket, size_t bytes, std::error_code& ec) {
    // The size is held to INT_MAX / 2 so it fits setsockopt's int: a request of 4 GiB becomes
    // 1073741823.
    const int size = static_cast<int>(std::min<size_t>(bytes, INT_MAX / 2));
#ifdef SO_RCVBUFFORCE
    // When the forced option succeeds, the plain one is skipped. When it fails, the code falls
    // back to SO_RCVBUF, and `ec` is set only if that also fails.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return;
#endif
    socket.set_option(asio::socket_base::receive_buffer_size(size), ec);
}

}  // namespace

zarn::core::Result<Certificate, std::string> generate_self_signed(const std::vector<std::string>& dns_names,
                                                                  const std::vector<std::string>& ip_addresses) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Both handles start null, so cleanup frees only what was initialised, on each failure path
    // and at the end.
    auto cleanup = [&] {
        if (crt) gnutls_x509_crt_deinit(crt);
        if (key) gnutls_x509_privkey_deinit(key);
    };
    auto fail = [&](int rv) {
        cleanup();
        return zarn::core::err(std::string(gnutls_strerror(rv)));
    };
    int rv;
    if ((rv = gnutls_x509_privkey_init(&key)) < 0) return fail(rv);
    if ((rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                           0)) < 0)
        return fail(rv);
    if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail(rv);
    gnutls_x509_crt_set_version(crt, 3);
    unsigned char serial[8];
    // The serial is 8 random bytes; clearing the top bit keeps the DER integer positive, as X.509
    // requires.
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    // The certificate is valid from an hour before now until 30 days ahead.
    gnutls_x509_crt_set_activation_time(crt, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt, now + 30 * 86400);
    // The common name is the first DNS name, or "testbed" when none is given.
    std::string cn = dns_names.empty() ? "testbed" : dns_names.front();
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
    for (const auto& n : dns_names)
        gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(), static_cast<unsigned>(n.size()),
                                             GNUTLS_FSAN_APPEND);
    // Each address is tried as IPv4 and then as IPv6; text that parses as neither is skipped
    // without an error.
    for (const auto& ip : ip_addresses) {
        unsigned char raw[16];
        if (inet_pton(AF_INET, ip.c_str(), raw) == 1)
            gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, 4, GNUTLS_FSAN_APPEND);
        else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1)
            gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, 16, GNUTLS_FSAN_APPEND);
    }
    // The certificate is not a CA (0), and its path length is left unset (-1).
    gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if ((rv = gnutls_x509_crt_set_key(crt, key)) < 0) return fail(rv);
    // Passing `crt` as its own issuer, signed with its own key, makes the certificate self-signed.
    if ((rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0) return fail(rv);
    gnutls_datum_t out{};
    Certificate c;
    if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out)) < 0) return fail(rv);
    c.cert_pem = datum_string(out);
    // `out` can be reused here because datum_string has already freed the certificate's buffer.
    if ((rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out)) < 0) return fail(rv);
    c.key_pem = datum_string(out);
    cleanup();
    return c;
}

// Derives a 32-byte stateless-reset secret as SHA-256 of a fixed prefix plus the seed, so the same
// seed gives the same secret on every run; it returns an empty vector if hashing fails.
std::vector<uint8_t> reset_secret_from(std::string_view seed) {
    const std::string text = "testbed stateless reset " + std::string(seed);
    std::vector<uint8_t> secret(32);
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), secret.data()) != 0) return {};
    return secret;
}

QuicServer::QuicServer(zarn::quic::Executor ex, QuicServerOptions options)
    : ex_(ex), options_(std::move(options)), accepted_rx_([this] {
          auto [tx, rx] = zarn::runtime::make_queue<std::shared_ptr<Connection>>();
          accepted_tx_ = std::move(tx);
          return std::move(rx);
      }()) {}

QuicServer::~QuicServer() {
    // credentials_ is stored as an untyped pointer and is cast back to the GnuTLS type here to be
    // freed.
    if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

zarn::core::Result<std::shared_ptr<QuicServer>, std::string> QuicServer::start(zarn::quic::Executor ex,
                                                                               QuicServerOptions options) {
    // With no certificate given, one is generated for localhost and 127.0.0.1.
    if (options.certificate.cert_pem.empty()) {
        auto generated = generate_self_signed({"localhost"}, {"127.0.0.1"});
        if (!generated) return zarn::core::err(generated.error());
        options.certificate = std::move(generated).value();
    }
    // self exists before the credentials are stored, so its destructor frees them on each later
    // error return.
    std::shared_ptr<QuicServer> self(new QuicServer(ex, std::move(options)));
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) < 0) return zarn::core::err(std::string("out of memory"));
    self->credentials_ = cred;
    // These datums point into the PEM strings owned by self->options_, which outlive the load.
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(self->options_.certificate.cert_pem.data()),
                        static_cast<unsigned>(self->options_.certificate.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(self->options_.certificate.key_pem.data()),
                       static_cast<unsigned>(self->options_.certificate.key_pem.size())};
    int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return zarn::core::err(std::string(gnutls_strerror(rv)));

    std::error_code ec;
    auto socket = std::make_shared<udp::socket>(ex);
    socket->open(udp::v4(), ec);
    // Each step runs only if every earlier step succeeded, and the first error is the one
    // returned.
    if (!ec) socket->bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), self->options_.port), ec);
    if (!ec) socket->non_blocking(true, ec);
    // A receive_buffer of 0 leaves the system's default size in place.
    if (!ec && self->options_.receive_buffer > 0) set_receive_buffer(*socket, self->options_.receive_buffer, ec);
    if (ec) return zarn::core::err(ec.message());
    // If the port was 0, the system picks one, and local_ records the actual endpoint.
    self->local_ = socket->local_endpoint();
    self->socket_ = socket;
    // listen holds a shared_ptr to self, which keeps the server alive for as long as its loop
    // runs.
    asio::co_spawn(ex, listen(self), asio::detached);
    return self;
}

asio::awaitable<void> QuicServer::listen(std::shared_ptr<QuicServer> self) {
    // Up to this many packets are taken in one go: what already waits is read without a
    // wait each, and the connections answer once per batch (their flushes are posted).
    constexpr int kBatch = 64;
    // 65536 bytes hold any UDP payload.
    std::vector<uint8_t> buf(65536);
    udp::endpoint from;
    while (!self->stopped_) {
        std::error_code ec;
        // Only the first packet of a batch is awaited; the others are read without waiting.
        size_t n = co_await self->socket_->async_receive_from(asio::buffer(buf), from,
                                                               asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // stop cancels the socket, so the aborted receive ends the loop. Any other receive
            // error is skipped and the wait repeats.
            if (self->stopped_ || ec == asio::error::operation_aborted) break;
            continue;
        }
        self->dispatch({buf.data(), n}, from);
        for (int i = 1; i < kBatch && !self->stopped_; ++i) {
            // The socket is non-blocking, so once no packet is waiting this call returns an error
            // and ends the batch.
            n = self->socket_->receive_from(asio::buffer(buf), from, 0, ec);
            if (ec) break;
            self->dispatch({buf.data(), n}, from);
        }
    }
}

void QuicServer::dispatch(std::span<const uint8_t> packet, const udp::endpoint& from) {
    // In Silent mode every packet is dropped, so clients never get an answer.
    if (options_.misbehaviour == Misbehaviour::Silent || packet.empty()) return;
    // Connections are keyed by the remote endpoint, so a known client that sends a short-header
    // packet from a new address gets a stateless reset.
    if (auto it = connections_.find(from); it != connections_.end()) {
        auto conn = it->second;
        conn->receive_packet(packet);
        return;
    }
    // A first byte of 0x40 has the top bit clear and is handled here; 0xc0 marks a long header and
    // falls through to start a new connection.
    if ((packet[0] & 0x80) == 0) {  // a short header: of a connection this server does not know
        auto reset = zarn::quic::stateless_reset_for(packet, options_.reset_secret);
        // stateless_reset_for may return nothing, in which case nothing is sent.
        if (!reset.empty()) {
            std::error_code ignored;
            socket_->send_to(asio::buffer(reset), from, 0, ignored);
        }
        return;
    }
    zarn::quic::ServerSetup setup;
    setup.socket = socket_;
    setup.reset_secret = options_.reset_secret;
    setup.local = local_;
    setup.credentials = credentials_;
    // WrongAlpn offers "h2", NoAlpn leaves alpn unset, and every other mode offers the configured
    // list.
    if (options_.misbehaviour == Misbehaviour::WrongAlpn)
        setup.alpn = {"h2"};
    else if (options_.misbehaviour != Misbehaviour::NoAlpn)
        setup.alpn = options_.alpn;
    // Each connection gets its own filter, kept under the same address so that frame_filter() can
    // hand it out.
    setup.frame_filter = std::make_shared<zarn::quic::FrameFilter>();
    auto frame_filter = setup.frame_filter;
    std::weak_ptr<QuicServer> weak = shared_from_this();
    // on_terminated holds only a weak pointer, so a connection does not keep the server alive. It
    // removes both map entries for the address and wakes idle().
    setup.on_terminated = [weak, from] {
        if (auto s = weak.lock()) {
            s->connections_.erase(from);
            s->frame_filters_.erase(from);
            s->changed_.notify();
        }
    };
    auto conn = Connection::start_server(ex_, std::move(setup), from, packet, options_.transport);
    // A null result, or a connection already closed during its first packet, is not registered, so
    // the next packet from that address starts over.
    if (!conn) return;
    if (conn->close_reason()) return;  // refused during its first packet
    connections_[from] = conn;
    frame_filters_[from] = std::move(frame_filter);
    // The connection is registered before it is closed, so later packets from its address still
    // reach it.
    if (options_.misbehaviour == Misbehaviour::CloseInHandshake) {
        conn->close(options_.close_code, options_.close_reason);
        return;
    }
    // The handshake is awaited in its own coroutine, so dispatch returns at once.
    asio::co_spawn(ex_, await_handshake(shared_from_this(), conn), asio::detached);
}

asio::awaitable<void> QuicServer::await_handshake(std::shared_ptr<QuicServer> self, std::shared_ptr<Connection> conn) {
    auto r = co_await conn->handshake();
    // A connection whose handshake fails is never queued for accept.
    if (!r) co_return;
    if (self->options_.misbehaviour == Misbehaviour::CloseAfterHandshake) {
        conn->close(self->options_.close_code, self->options_.close_reason);
        co_return;
    }
    self->accepted_tx_.send(conn);
}

asio::awaitable<std::shared_ptr<Connection>> QuicServer::accept() {
    auto c = co_await accepted_rx_.recv();
    // accept returns null once stop has closed the queue.
    co_return c ? *c : nullptr;
}

std::shared_ptr<zarn::quic::FrameFilter> QuicServer::frame_filter(const Connection& conn) const {
    const auto from = conn.remote_address();
    auto it = connections_.find(from);
    // The connection must still be the one registered at its address; for an older connection
    // replaced by a newer one from the same address, this returns nullptr.
    if (it == connections_.end() || it->second.get() != &conn) return nullptr;
    return frame_filters_.at(from);
}

asio::awaitable<void> QuicServer::idle() {
    for (;;) {
        // The version is read before the emptiness check, so a change between the check and the
        // wait is not missed.
        uint64_t seen = changed_.version();
        if (connections_.empty()) co_return;
        co_await changed_.wait(seen);
    }
}

void QuicServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    accepted_rx_.close();
    // The loop iterates a copy of the map, so it stays valid even if closing a connection erases
    // entries from connections_.
    auto conns = connections_;
    for (auto& [ep, c] : conns) c->close(0, "server stopping");
    std::error_code ec;
    // Cancelling ends listen's pending receive with operation_aborted.
    socket_->cancel(ec);
}

namespace {

asio::awaitable<void> echo_datagrams(std::shared_ptr<Connection> conn) {
    for (;;) {
        auto d = co_await conn->read_datagram();
        if (!d) co_return;
        (void)conn->send_datagram(std::move(d).value());
    }
}

asio::awaitable<void> echo_bi(zarn::quic::BiStream s) {
    for (;;) {
        auto r = co_await s.recv.read_some(65536);
        if (!r) {
            // A reset from the peer is mirrored on the sending half with the same code.
            if (r.error().kind == zarn::quic::StreamError::Kind::Reset) (void)s.send.reset(r.error().code);
            co_return;
        }
        // A null value marks the end of the peer's stream; the echo then finishes its own half and
        // waits on stopped() before returning.
        if (!r.value()) break;
        auto w = co_await s.send.write_all(*r.value());
        if (!w) co_return;
    }
    (void)s.send.finish();
    co_await s.send.stopped();
}

asio::awaitable<void> echo_uni(std::shared_ptr<Connection> conn, zarn::quic::RecvStream rs) {
    // A unidirectional stream is collected whole, then sent back on a new stream that the server
    // opens.
    zarn::quic::Bytes all;
    for (;;) {
        auto r = co_await rs.read_some(65536);
        if (!r) co_return;
        if (!r.value()) break;
        all.insert(all.end(), r.value()->begin(), r.value()->end());
    }
    auto out = co_await conn->open_uni();
    if (!out) co_return;
    if (!co_await out.value().write_all(all)) co_return;
    (void)out.value().finish();
    co_await out.value().stopped();
}

asio::awaitable<void> accept_bis(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s) co_return;
        asio::co_spawn(ex, echo_bi(std::move(s).value()), asio::detached);
    }
}

asio::awaitable<void> accept_unis(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto s = co_await conn->accept_uni();
        if (!s) co_return;
        asio::co_spawn(ex, echo_uni(conn, std::move(s).value()), asio::detached);
    }
}

}  // namespace

// Spawns the three echo loops and returns when the connection closes.
asio::awaitable<void> serve_echo(std::shared_ptr<Connection> conn) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_datagrams(conn), asio::detached);
    asio::co_spawn(ex, accept_bis(conn), asio::detached);
    asio::co_spawn(ex, accept_unis(conn), asio::detached);
    co_await conn->closed();
}

// Accepts connections until accept returns null after stop, and serves each one in its own
// coroutine.
asio::awaitable<void> run_echo(std::shared_ptr<QuicServer> server) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await server->accept();
        if (!conn) co_return;
        asio::co_spawn(ex, serve_echo(conn), asio::detached);
    }
}

}  // namespace testbed
