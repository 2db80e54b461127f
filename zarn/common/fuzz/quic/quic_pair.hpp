// A client and a server QUIC connection of our own layer, joined on loopback through a
// relay that the fuzz targets steer: packets go only when the harness moves them, so an
// input decides what each side sees, and may drop, duplicate, hold back or damage the
// server's packets on their way.
//
// One QuicPair lives per process (its io_context, sockets and certificate); each input
// calls connect(), which completes a real handshake between fresh connections, and
// finish(), which closes both and runs the io_context until nothing of the input is left.
//
//   server socket  <── client packets ──  client socket (the client Connection's own)
//        │                                       ▲
//        └─ server packets ─> relay socket ─> (wire steps) ─> sent from the server socket
#pragma once

#include "zarn/common/quic/connect.hpp"
#include "zarn/common/quic/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarn::fuzz {

// Stops the run when a property that must hold for every input does not.
inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Codes on the wire are variable-length integers below 2^62.
inline constexpr std::uint64_t kCodeMask = (std::uint64_t{1} << 62) - 1;

// Starts a coroutine of the input on `io`. `world->running` counts those that have not
// ended yet; an exception out of one stops the run.
template <class World, class Body>
void spawn(asio::io_context& io, const std::shared_ptr<World>& world, Body body) {
    ++world->running;
    asio::co_spawn(io, std::move(body), [world](std::exception_ptr e) {
        if (e) std::abort();
        --world->running;
    });
}

// Reads a fuzz input front to back; past its end every read gives zeros and empty bytes.
class InputReader {
public:
    explicit InputReader(std::span<const std::uint8_t> in) : in_(in) {}
    bool empty() const { return in_.empty(); }
    std::uint8_t u8() {
        if (in_.empty()) return 0;
        std::uint8_t v = in_[0];
        in_ = in_.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    // A code that is often small and sometimes large: one byte, or eight after a 0xff.
    std::uint64_t code() {
        std::uint8_t b = u8();
        if (b != 0xff) return b;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
        return v;
    }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, in_.size());
        std::vector<std::uint8_t> out(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
        in_ = in_.subspan(n);
        return out;
    }

private:
    std::span<const std::uint8_t> in_;
};

// What happens to the server's next packet on its way to the client.
enum class Wire : std::uint8_t {
    Pass,       // delivered
    Drop,       // lost
    Duplicate,  // delivered twice
    Hold,       // kept back, delivered after the next packet that passes (reordering)
    Damage,     // one byte flipped
};

class QuicPair {
public:
    QuicPair();
    ~QuicPair();
    QuicPair(const QuicPair&) = delete;
    QuicPair& operator=(const QuicPair&) = delete;

    asio::io_context& io() { return io_; }

    // A second io_context that pump(), settle() and pass_time() run along with io() (the
    // client side's, when it lives on a context of its own that the input destroys at its
    // end, as a connection pool's thread does); null for none. finish() runs io() only.
    void attach(asio::io_context* other) { other_ = other; }

    // The server's certificate: one for "localhost" and 127.0.0.1 that the trust store holds
    // (every process-wide trust-store check goes to it), or one that nobody trusts.
    enum class Certificate { Trusted, Untrusted };

    // Fresh connections with a completed handshake on both sides; false (and nothing left
    // over) when the handshake did not complete: the client refused the certificate, or
    // (never on an idle machine) it took too long.
    bool connect(const quic::QuicClientConfig& client, const quic::TransportConfig& server,
                 const std::string& server_name = "localhost", Certificate certificate = Certificate::Trusted);
    // Why the client's last connect() failed, if it did.
    std::optional<quic::ConnectionError> refused;

    // For a client that some other code starts: the first Initial packet that reaches
    // endpoint() from anywhere starts the server connection, and that sender is the client.
    void listen(const quic::TransportConfig& server);
    asio::ip::udp::endpoint endpoint() const { return server_socket_->local_endpoint(); }

    // Runs handlers and moves packets until both are quiet (or `max_rounds` have passed).
    void pump(std::size_t max_rounds = 64);
    // After one scripted operation: runs what it started on each side, and moves packets
    // between the sides only when asked (so that several operations can share packets).
    void settle(bool move_packets);

    // Queues a wire step for the next packet of one direction (from the server, or from the
    // client); steps apply in order, and those left at the end of the input are discarded.
    void wire(bool from_server, Wire step, std::uint8_t damage_at = 0);

    // Lets `ms` milliseconds of real time pass while packets move, so that timers
    // (retransmission, acknowledgement delay) fire; an input gets kMaxWaitMs in all.
    void pass_time(unsigned ms);
    static constexpr unsigned kMaxWaitMs = 40;

    // Closes both connections (the client only when connect() made it) and runs the io_context until it has nothing left to do.
    // False when work remained after the bound: a wait that the connections' end did not end.
    bool finish();

    std::shared_ptr<quic::Connection> client;
    std::shared_ptr<quic::Connection> server;

private:
    struct Step {
        Wire kind;
        std::uint8_t at;
    };
    struct Direction {
        std::deque<Step> steps;
        std::deque<std::vector<std::uint8_t>> held;
        // Applies the next step to `packet`; calls `deliver` for each packet that goes on.
        template <class Deliver>
        void route(std::vector<std::uint8_t> packet, Deliver&& deliver);
        void clear() {
            steps.clear();
            held.clear();
        }
    };
    bool relay_client_packets();
    bool relay_server_packets();
    void to_server(std::span<const std::uint8_t> packet);
    void to_client(std::span<const std::uint8_t> packet);
    void drain_sockets();

    // Polls both contexts once; the handlers run.
    std::size_t poll_all();

    asio::io_context io_{1};
    asio::io_context* other_ = nullptr;
    std::shared_ptr<asio::ip::udp::socket> server_socket_;
    asio::ip::udp::socket relay_socket_;
    asio::ip::udp::endpoint client_endpoint_;
    quic::TransportConfig server_transport_;
    unsigned waited_ms_ = 0;
    void* credentials_[2] = {nullptr, nullptr};  // by Certificate
    void* serving_ = nullptr;                      // the credentials of this input's server
    std::string trust_file_;
    std::vector<std::uint8_t> buffer_;
    Direction from_server_, from_client_;
};

}  // namespace zarn::fuzz
