/*
 * Runs one client and one server QUIC connection on loopback, with every packet passing through
 * harness code that decides when and how it arrives. The client sends to the server socket, and
 * relay_client_packets hands those datagrams to the server connection, which it creates from the
 * first one. The server sends to the relay socket, and relay_server_packets pushes those datagrams
 * through the queued wire steps and resends them from the server socket, so the client only ever
 * sees the server's address. pump, settle and pass_time alternate running handlers with moving
 * packets, and finish closes both sides and drains the sockets before the next input.
 */
#include "zarn/common/fuzz/quic/quic_pair.hpp"

#include "testbed/quic_server.hpp"

#include <gnutls/gnutls.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zarn::fuzz {

using asio::ip::udp;

namespace {

// Port 0 lets the system pick a free port on each bind.
udp::endpoint loopback_any() { return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0); }

udp::socket bound_socket(asio::io_context& io) {
    udp::socket s(io);
    s.open(udp::v4());
    s.bind(loopback_any());
    // Non-blocking, so an empty socket makes receive_from fail with an error code; the relay and
    // drain loops stop on that error instead of waiting.
    s.non_blocking(true);
    return s;
}

void* credentials_of(const testbed::Certificate& cert) {
    gnutls_certificate_credentials_t cred = nullptr;
    // Credentials are process-wide, so any failure here aborts the whole run.
    if (gnutls_certificate_allocate_credentials(&cred) < 0) std::abort();
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.cert_pem.data())),
                     static_cast<unsigned>(cert.cert_pem.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.key_pem.data())),
                     static_cast<unsigned>(cert.key_pem.size())};
    if (gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM) < 0) std::abort();
    return cred;
}

}  // namespace

// io_ is declared before relay_socket_, so it exists when the initialiser binds that socket; 65536
// bytes fit any UDP datagram.
QuicPair::QuicPair() : relay_socket_(bound_socket(io_)), buffer_(65536) {
    server_socket_ = std::make_shared<udp::socket>(bound_socket(io_));
    // The certificates are made once: signing and key generation cost more than an input.
    auto trusted = testbed::generate_self_signed({"localhost"}, {"127.0.0.1"});
    auto untrusted = testbed::generate_self_signed({"localhost"}, {"127.0.0.1"});
    if (!trusted || !untrusted) std::abort();
    credentials_[0] = credentials_of(*trusted);
    credentials_[1] = credentials_of(*untrusted);
    // The process id in the name keeps parallel fuzz processes from sharing one trust file.
    trust_file_ = (std::filesystem::temp_directory_path() / ("vesk-fuzz-trust-" + std::to_string(getpid()) + ".pem"))
                      .string();
    std::ofstream(trust_file_) << trusted->cert_pem;
    quic::set_trust_store_override(trust_file_);
}

QuicPair::~QuicPair() {
    // The connections are closed before the credentials they may still use are freed.
    finish();
    for (void* c : credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(c));
    std::error_code ec;
    std::filesystem::remove(trust_file_, ec);
}

bool QuicPair::connect(const quic::QuicClientConfig& config, const quic::TransportConfig& server_transport,
                       const std::string& server_name, Certificate certificate) {
    server_transport_ = server_transport;
    // The credentials are picked now because the server connection only starts later, in
    // to_server, when the client's first packet arrives.
    serving_ = credentials_[certificate == Certificate::Trusted ? 0 : 1];
    waited_ms_ = 0;
    refused.reset();
    udp::socket socket = bound_socket(io_);
    // Packets from any other sender, such as a socket left over from an earlier input, are skipped
    // by the relay.
    client_endpoint_ = socket.local_endpoint();
    auto started = quic::Connection::start_client(std::move(socket), server_socket_->local_endpoint(), server_name,
                                                  config.tls, config.transport);
    if (!started) return false;
    client = std::move(started).value();
    pump(256);
    // Success needs a server that was actually created, the "h3" protocol on both ends, and
    // neither side closed.
    const bool ok = server && client->alpn() == "h3" && server->alpn() == "h3" && !client->close_reason() &&
                    !server->close_reason();
    if (!ok) {
        refused = client->close_reason();
        finish();
    }
    return ok;
}

void QuicPair::listen(const quic::TransportConfig& server_transport) {
    server_transport_ = server_transport;
    serving_ = credentials_[0];
    waited_ms_ = 0;
    // Port 0 tells relay_client_packets to take the next sender as the client.
    client_endpoint_ = udp::endpoint();
}

void QuicPair::wire(bool from_server, Wire step, std::uint8_t damage_at) {
    (from_server ? from_server_ : from_client_).steps.push_back(Step{step, damage_at});
}

std::size_t QuicPair::poll_all() {
    // An io_context that has run out of work stays stopped, so poll would run nothing without
    // restart.
    io_.restart();
    std::size_t ran = io_.poll();
    if (other_) {
        other_->restart();
        ran += other_->poll();
    }
    return ran;
}

void QuicPair::pump(std::size_t max_rounds) {
    for (std::size_t round = 0; round < max_rounds; ++round) {
        std::size_t ran = poll_all();
        bool moved = relay_client_packets();
        moved = relay_server_packets() || moved;
        // The second poll catches handlers queued by the packets just delivered; only when it also
        // runs nothing are both sides quiet.
        if (ran == 0 && !moved && poll_all() == 0) return;
    }
}

void QuicPair::settle(bool move_packets) {
    poll_all();
    if (move_packets) pump();
}

void QuicPair::pass_time(unsigned ms) {
    // The clamp keeps waited_ms_ at or below kMaxWaitMs: with 30 already waited, a request for 25
    // becomes 10, and later calls wait 0 and only pump once.
    ms = std::min(ms, kMaxWaitMs - waited_ms_);
    waited_ms_ += ms;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        pump();
        io_.restart();
        // Each wait lasts at most 2 ms, so packets sent by a timer move on soon. Only io_ waits
        // here; other_ is only polled, inside pump.
        io_.run_one_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(2)));
    }
    pump();
}

template <class Deliver>
void QuicPair::Direction::route(std::vector<std::uint8_t> packet, Deliver&& deliver) {
    // With no step queued the packet just passes.
    Step step{Wire::Pass, 0};
    if (!steps.empty()) {
        step = steps.front();
        steps.pop_front();
    }
    switch (step.kind) {
        case Wire::Pass:
            deliver(packet);
            break;
        case Wire::Drop:
            break;
        case Wire::Duplicate:
            deliver(packet);
            deliver(packet);
            break;
        case Wire::Hold:
            held.push_back(std::move(packet));
            // Returning early keeps the held packet, and any earlier ones, queued until a later
            // packet is not held.
            return;
        case Wire::Damage:
            // For example, at 200 on a 150-byte packet flips byte 50; an empty packet goes on
            // unchanged.
            if (!packet.empty()) packet[step.at % packet.size()] ^= 0x5a;
            deliver(packet);
            break;
    }
    // Held packets go after this one, in their original order, even when this one was dropped.
    while (!held.empty()) {
        auto h = std::move(held.front());
        held.pop_front();
        deliver(h);
    }
}

bool QuicPair::relay_client_packets() {
    bool moved = false;
    udp::endpoint from;
    for (;;) {
        std::error_code ec;
        std::size_t n = server_socket_->receive_from(asio::buffer(buffer_), from, 0, ec);
        if (ec) break;
        // When listening, the first sender becomes the client.
        if (!server && client_endpoint_.port() == 0) client_endpoint_ = from;  // listening
        if (from != client_endpoint_) continue;  // a connection of an earlier input
        moved = true;
        std::vector<std::uint8_t> packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        if (!server) {
            // Sending the first packet straight through leaves every queued client step for the
            // packets after it.
            to_server(packet);  // the handshake's first packet is never steered
        } else {
            from_client_.route(std::move(packet), [&](std::span<const std::uint8_t> p) { to_server(p); });
        }
    }
    return moved;
}

bool QuicPair::relay_server_packets() {
    bool moved = false;
    udp::endpoint from;
    for (;;) {
        std::error_code ec;
        std::size_t n = relay_socket_.receive_from(asio::buffer(buffer_), from, 0, ec);
        if (ec) break;
        moved = true;
        std::vector<std::uint8_t> packet(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        // Forwarding ends in to_client, which sends from the server socket, so replies appear to
        // come from the server's address.
        from_server_.route(std::move(packet), [&](std::span<const std::uint8_t> p) { to_client(p); });
    }
    return moved;
}

void QuicPair::to_server(std::span<const std::uint8_t> packet) {
    if (server) {
        server->receive_packet(packet);
        return;
    }
    quic::ServerSetup setup;
    setup.socket = server_socket_;
    setup.local = server_socket_->local_endpoint();
    setup.credentials = serving_;
    setup.alpn = {"h3"};
    server = quic::Connection::start_server(io_.get_executor(), std::move(setup), relay_socket_.local_endpoint(), packet,
                                            server_transport_);
    // When listening, a packet that did not start a server clears the client endpoint, so the next
    // sender gets its chance.
    if (!server && !client) client_endpoint_ = udp::endpoint();  // not an Initial: listen on
}

void QuicPair::to_client(std::span<const std::uint8_t> packet) {
    std::error_code ec;
    // Send errors are ignored: the packet is lost as if on the wire.
    server_socket_->send_to(asio::buffer(packet.data(), packet.size()), client_endpoint_, 0, ec);
}

void QuicPair::drain_sockets() {
    udp::endpoint from;
    std::error_code ec;
    while (!ec) server_socket_->receive_from(asio::buffer(buffer_), from, 0, ec);
    ec.clear();
    while (!ec) relay_socket_.receive_from(asio::buffer(buffer_), from, 0, ec);
}

bool QuicPair::finish() {
    // Steps left from this input are dropped here, before it ends.
    from_server_.clear();
    from_client_.clear();
    if (client) client->close(0, "");
    if (server) server->close(0, "");
    client.reset();
    server.reset();
    // Whatever still runs must end now that both connections have: a bounded wait for
    // timers that are about to fire, then it counts as a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool idle = false;
    while (std::chrono::steady_clock::now() < give_up) {
        io_.restart();
        io_.poll();
        // A stopped context after poll means no work remains.
        if (io_.stopped()) {
            idle = true;
            break;
        }
        io_.restart();
        io_.run_one_for(std::chrono::milliseconds(10));
    }
    drain_sockets();
    return idle;
}

}  // namespace zarn::fuzz
