// One QUIC connection over its own UDP socket, on a single-threaded io_context.
//
// The packet work is done by ngtcp2; this layer owns the socket, the expiry timer, the
// send and receive buffers of every stream, and offers coroutines to the layers above:
//
//   open_bi / open_uni / accept_bi / accept_uni   streams, with their ids
//   RecvStream::read_some(n) / read_exact(n)      at most n bytes / exactly n bytes
//   SendStream::write_all(bytes)                  whole buffer, waits on flow control
//   SendStream::finish / reset(code)              end the send half
//   RecvStream::stop(code)                        STOP_SENDING
//   send_datagram (any thread) / read_datagram    unreliable datagrams
//   close(code, reason) / closed()                application close / the end
//   streams_delivered() / delivery()              whether the peer has acknowledged what
//                                                 the streams were given, and its progress
//   stats() / remote_address()
//
// Every method except send_datagram() must run on the connection's executor. Every wait
// ends with the connection's error once the connection has ended. Dropping the last
// Connection handle (stream handles hold one) closes the connection with code 0.
//
// A receive half that is stopped, dropped (its last RecvStream copy gone) or reset by the
// peer gives every byte it holds, and every byte that still arrives for it, back to the
// connection's flow-control window, so unread streams never starve the others. A send half
// that the peer has stopped fails the write in progress and every later one with Stopped.
// Outgoing datagrams wait in a queue bounded by count and by age; what overflows or grows
// stale is dropped, oldest first, and counted in the statistics.
//
// A receive half that we stop stays in the QUIC stack, with the out-of-order bytes it holds
// for it, until the peer ends the stream (RESET_STREAM, or its last byte), while the stack
// hands the stream's credit back at once: a peer that never ends such streams could make it
// hold a full stream window for each. The stack's memory for the connection is counted; flow
// control keeps it within the connection window while nothing is stopped, and past that
// window plus kMaxStoppedStreamBytes, with streams stopped but not ended, the connection is
// closed with kExcessiveLoadCode and kStoppedStreamsReason (its error: LocallyClosed with
// that code and reason).
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/errors.hpp"
#include "zarn/common/quic/tls.hpp"
#include "zarn/common/runtime/notifier.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zarn::quic {

using Bytes = std::vector<uint8_t>;
using Executor = asio::io_context::executor_type;
using StreamId = uint64_t;

// What the QUIC stack may hold beyond the connection window while streams that we stopped
// have not been ended by the peer; past it the connection is closed (see above).
inline constexpr uint64_t kMaxStoppedStreamBytes = 8u << 20;
// The application code of that close: HTTP/3's H3_EXCESSIVE_LOAD (every connection of this
// layer carries HTTP/3), and its reason.
inline constexpr uint64_t kExcessiveLoadCode = 0x107;
inline constexpr const char* kStoppedStreamsReason = "stopped streams left open by the peer hold too much data";

// Transport settings of one endpoint.
struct TransportConfig {
    uint64_t max_streams_bidi = 100;   // bidirectional streams the peer may open at once
    uint64_t max_streams_uni = 100;    // unidirectional streams the peer may open at once
    uint64_t stream_window = 1 << 20;  // initial receive window per stream
    uint64_t connection_window = 4 << 20;
    uint64_t max_stream_window = 8 << 20;  // auto-tuned windows grow up to these
    uint64_t max_connection_window = 24 << 20;
    std::chrono::milliseconds idle_timeout{30000};
    std::chrono::milliseconds handshake_timeout{10000};
    // With a positive value, a PING goes out after this long without a packet, which keeps a
    // quiet connection from reaching either side's idle timeout; zero sends none.
    std::chrono::milliseconds keep_alive{0};
    uint64_t max_datagram_frame_size = 65535;  // datagrams we accept (0 disables them)
    size_t datagram_receive_buffer = 1 << 20;  // oldest received datagrams are dropped past this
    // Datagrams waiting to be sent; the oldest go past this. Room enough for one 20 ms tick
    // of voice from hundreds of rooms sharing the connection (staleness is bounded by age).
    size_t datagram_send_queue = 1024;
    std::chrono::milliseconds datagram_max_age{300};  // a datagram still unsent after this is dropped
    size_t stream_send_buffer = 64 << 10;      // write_all returns once at most this much is unsent
};

struct Stats {
    std::chrono::nanoseconds smoothed_rtt{0};
    std::chrono::nanoseconds min_rtt{0};
    std::chrono::nanoseconds latest_rtt{0};
    uint64_t cwnd = 0;
    uint64_t bytes_in_flight = 0;
    uint64_t udp_tx_datagrams = 0, udp_tx_bytes = 0;  // counted at the socket
    uint64_t udp_rx_datagrams = 0, udp_rx_bytes = 0;
    uint64_t datagrams_sent = 0, datagrams_received = 0;
    uint64_t datagrams_acked = 0, datagrams_lost = 0;
    uint64_t datagrams_dropped = 0;     // queued at close
    uint64_t datagrams_refused = 0;     // larger than the peer takes, or the peer takes none
    uint64_t datagrams_expired = 0;     // dropped unsent: too old, or pushed out of a full send queue
    uint64_t datagrams_queued = 0;      // waiting to be sent right now
    uint64_t datagrams_rx_dropped = 0;  // received but dropped from a full receive buffer
    uint64_t stream_bytes_sent = 0, stream_bytes_received = 0;
};

class Connection;
struct ConnectionImpl;
struct StreamState;
struct RecvHalf;

class SendStream {
public:
    SendStream() = default;
    StreamId id() const;
    // Queues every byte; waits while more than the send buffer is still unsent. Fails with
    // Stopped once the peer has stopped the stream.
    asio::awaitable<core::Result<void, StreamError>> write_all(std::span<const uint8_t> data);
    // Ends the send half after the queued bytes.
    core::Result<void, StreamError> finish();
    // Abandons the send half with RESET_STREAM and an application code.
    core::Result<void, StreamError> reset(uint64_t code);
    // Completes when the peer stopped the stream (with its code) or the stream ended
    // otherwise (nullopt). The QUIC stack reports a peer's STOP_SENDING code when the
    // stream closes; a write refused before that fails with Stopped and code 0.
    asio::awaitable<std::optional<uint64_t>> stopped();
    // The bytes queued on the send half so far, how many of them the QUIC stack has sent (the
    // rest waits for the peer's flow-control credit or the congestion window), and how many of
    // them from its start the peer has acknowledged.
    uint64_t written() const;
    uint64_t handed() const;
    uint64_t acked() const;
    // Whether the send half can deliver nothing more: reset, stopped by the peer, or its
    // connection has ended.
    bool gone() const;
    // Whether the peer's end of its own half of this (bidirectional) stream has arrived.
    bool peer_ended() const;
    // The connection's delivery notifier (see Connection::delivery); a reset of this half
    // notifies it too.
    runtime::Notifier& delivery() const;
    // The connection's current probe timeout and packets received (see Connection).
    std::chrono::nanoseconds probe_timeout() const;
    uint64_t packets_received() const;
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    friend class Connection;
    SendStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
    std::shared_ptr<Connection> c_;
    std::shared_ptr<StreamState> s_;
};

// A receive half. Copies share it; when the last copy goes away the half is released as by
// stop(0), unless it was read to its end, stopped or reset before.
class RecvStream {
public:
    RecvStream() = default;
    StreamId id() const;
    // Up to `max` bytes (at least one), or nullopt at the end of the stream.
    asio::awaitable<core::Result<std::optional<Bytes>, StreamError>> read_some(size_t max);
    // Exactly `n` bytes; FinishedEarly when the stream ends before.
    asio::awaitable<core::Result<Bytes, StreamError>> read_exact(size_t n);
    // Stops receiving with STOP_SENDING and an application code; unread bytes are dropped.
    core::Result<void, StreamError> stop(uint64_t code);
    explicit operator bool() const { return static_cast<bool>(h_); }

private:
    friend class Connection;
    RecvStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s);
    std::shared_ptr<RecvHalf> h_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

// Test seam for the testbed's hostile modes: sees the frames of each packet a server
// connection sends, before they are encrypted, and may rewrite them in place (keeping their
// length). The stack's own record of what it sent stays as it was.
using FrameFilter = std::function<void(std::span<uint8_t>)>;

// What a server connection needs from its listener.
struct ServerSetup {
    std::shared_ptr<asio::ip::udp::socket> socket;  // shared listening socket
    asio::ip::udp::endpoint local;                  // its address
    void* credentials = nullptr;                    // gnutls_certificate_credentials_t
    std::vector<std::string> alpn;                  // protocols to accept (empty: no ALPN)
    std::function<void()> on_terminated;            // the connection has released its resources
    // With a secret, the stateless reset tokens of the connection's ids are derived from it
    // (the same secret gives the same tokens); without, they are random.
    std::vector<uint8_t> reset_secret;
    // With a slot, the filter it holds when a packet is written (none: the packet goes out
    // as written) sees that packet's frames; the owner may fill or change the slot at any
    // time on the connection's executor. Without one, the connection encrypts as a client's
    // does, through the crypto library's callback alone.
    std::shared_ptr<FrameFilter> frame_filter;
};

// A stateless reset answering `packet`, a short-header packet for a connection that the
// server does not know (one it had before it was started again, say), with the token that
// `reset_secret` gives the packet's destination id. Smaller than `packet`, so that two
// endpoints cannot keep resetting each other; empty when there is nothing to answer.
Bytes stateless_reset_for(std::span<const uint8_t> packet, std::span<const uint8_t> reset_secret);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts a client connection on `socket` (already bound) toward `remote`; the
    // handshake then runs on the executor. `server_name` is the TLS server name.
    static core::Result<std::shared_ptr<Connection>, ConnectRefusal> start_client(
        asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote, const std::string& server_name,
        const TlsConfig& tls, const TransportConfig& transport);

    // Starts a server connection from a client's first packet (testbed listener). Returns
    // nullptr when the packet does not start a connection.
    static std::shared_ptr<Connection> start_server(Executor ex, ServerSetup setup,
                                                    const asio::ip::udp::endpoint& remote,
                                                    std::span<const uint8_t> first_packet,
                                                    const TransportConfig& transport);
    // Feeds a packet that the listener received for this connection. The answer goes out in
    // a flush posted to the executor: after the waiters that the packet woke (a datagram's
    // reader) have run, and shared by every packet fed before it runs.
    void receive_packet(std::span<const uint8_t> packet);

    // Completes when the handshake has completed, or with the error that ended it.
    asio::awaitable<core::Result<void, ConnectionError>> handshake();

    asio::awaitable<core::Result<BiStream, ConnectionError>> open_bi();
    asio::awaitable<core::Result<SendStream, ConnectionError>> open_uni();
    asio::awaitable<core::Result<BiStream, ConnectionError>> accept_bi();
    asio::awaitable<core::Result<RecvStream, ConnectionError>> accept_uni();

    // Queues a datagram (any thread); never waits. Fails at once when it can never be sent.
    // A full send queue drops its oldest datagram to make room. A datagram larger than the
    // peer takes (or any, when it takes none) is counted in datagrams_refused, whether
    // refused here or when its turn to be sent comes.
    core::Result<void, DatagramError> send_datagram(Bytes data);
    asio::awaitable<core::Result<Bytes, ConnectionError>> read_datagram();
    // The largest datagram the peer accepts right now, nullopt when it accepts none.
    std::optional<size_t> max_datagram_size() const;
    // The peer's max_datagram_frame_size transport parameter: 0 when it takes no datagrams at
    // all, and before the handshake has completed.
    uint64_t peer_max_datagram_frame_size() const;

    // Closes with an application code and reason: sends CONNECTION_CLOSE once and releases
    // the connection's socket and timer at once, without a closing period, so nothing of it
    // keeps the io_context busy afterwards. On a connection that is already closing or
    // draining it ends that period now. Every waiter wakes with the connection's error:
    // LocallyClosed with this code and reason (when it had not ended already).
    void close(uint64_t code, std::string_view reason);
    // Completes once the connection has ended, with why.
    asio::awaitable<ConnectionError> closed();
    // Why the connection ended, nullopt while it is open.
    std::optional<ConnectionError> close_reason() const;
    // Whether the peer has acknowledged every byte written on the streams' send halves, and
    // every finish asked for has gone out. A send half that was reset, stopped by the peer or
    // closed counts as delivered, and so does everything once the connection has ended.
    bool streams_delivered() const;
    // The stream bytes that the peer has acknowledged so far, and those handed to the QUIC
    // stack for sending (each byte once, however often it is sent).
    uint64_t stream_bytes_acked() const;
    uint64_t stream_bytes_handed() const;
    // Notified whenever the peer acknowledges stream data, a stream closes, and at the end.
    runtime::Notifier& delivery();
    // The current probe timeout: about how long a packet may go unacknowledged before the
    // stack sends it again.
    std::chrono::nanoseconds probe_timeout() const;
    // The UDP datagrams received from the peer so far: a sign that it is there.
    uint64_t packets_received() const;
    // A client's handshake that ended because the remote host reported the port unreachable
    // (nothing listens there): the socket's error for it. The connection error is then
    // LocallyClosed, which alone cannot tell this apart.
    std::optional<std::error_code> unreachable() const;

    Stats stats() const;
    asio::ip::udp::endpoint remote_address() const;
    asio::ip::udp::endpoint local_address() const;
    Executor executor() const;
    // The ALPN protocol that the handshake chose.
    std::string alpn() const;

private:
    friend struct ConnectionImpl;
    friend struct RecvHalf;
    friend class SendStream;
    friend class RecvStream;
    explicit Connection(std::shared_ptr<ConnectionImpl> impl);
    std::shared_ptr<ConnectionImpl> impl_;
};

}  // namespace zarn::quic
