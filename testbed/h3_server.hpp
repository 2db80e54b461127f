// The test media server's HTTP/3 and WebTransport side, on top of the QUIC testbed.
//
// Everything the client sends is checked against literal bytes written out here by hand
// (never decoded with the client's own HTTP/3 or QPACK code), and everything the server
// sends is literal too, so that a fault in shared code cannot hide itself. Tests compose
// the steps below to script a server, faults included; serve_webtransport() runs the
// well-behaved server.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

using zarn::quic::Bytes;
template <class T>
using Checked = zarn::core::Result<T, std::string>;

// What the client's control stream must begin with.
const Bytes& expected_client_control();
// The HEADERS frame of the client's CONNECT request for `path` (shorter than 127 bytes).
Bytes expected_connect_request(const std::string& path);

// Server control streams: the stream type and the SETTINGS frame.
namespace control {
// SETTINGS with extended CONNECT and h3_datagram 1.
const Bytes& settings();
// SETTINGS with extended CONNECT only.
const Bytes& settings_without_datagrams();
// SETTINGS with h3_datagram_draft4 1 only.
const Bytes& settings_draft_datagrams_only();
// SETTINGS with h3_datagram 2.
const Bytes& settings_datagram_value_two();
}  // namespace control

// Answers on the CONNECT stream: HEADERS with ":status" 200 or 404, and a DATA frame.
const Bytes& headers_status_200();
const Bytes& headers_status_404();
const Bytes& data_frame();
// A HEADERS request frame (":method" GET) for the client to refuse.
const Bytes& headers_request();
// The WebTransport stream header of session 0.
const Bytes& session_header();
// Expected refusal of a server request: HEADERS with ":status" 421.
const Bytes& headers_status_421();

// The "Hello" answers: [1, 109467334, nil, nil], with an error text, with a result 1.
Bytes hello_ok();
Bytes hello_error(const std::string& text);
Bytes hello_not_nil();

// Opens a unidirectional stream and writes `bytes`; finishes it when asked.
asio::awaitable<Checked<zarn::quic::SendStream>> open_uni_with(std::shared_ptr<zarn::quic::Connection> conn,
                                                               Bytes bytes, bool finish = false);
// Opens a bidirectional stream and writes `bytes`.
asio::awaitable<Checked<zarn::quic::BiStream>> open_bi_with(std::shared_ptr<zarn::quic::Connection> conn,
                                                            Bytes bytes);

// Accepts the client's control stream and checks its first bytes.
asio::awaitable<Checked<zarn::quic::RecvStream>> expect_client_control(std::shared_ptr<zarn::quic::Connection> conn);
// Accepts the CONNECT stream and checks the request.
asio::awaitable<Checked<zarn::quic::BiStream>> expect_connect(std::shared_ptr<zarn::quic::Connection> conn,
                                                              const std::string& path);

// Reads RPC messages from a stream (framed with the MessagePack value scan). A message
// longer than `max_message` bytes fails the reader ("message too large").
class MessageReader {
public:
    static constexpr size_t kDefaultMaxMessage = 16u << 20;
    explicit MessageReader(zarn::quic::RecvStream stream, size_t max_message = kDefaultMaxMessage)
        : stream_(std::move(stream)), max_message_(max_message) {}
    // The next message, nullopt at the end of the stream, an error text on a failure.
    asio::awaitable<Checked<std::optional<Bytes>>> next();
    zarn::quic::RecvStream& stream() { return stream_; }
    // Hostile: from now on reads at most `piece` bytes at a time and pauses `pause` after each.
    void read_in_bursts(size_t piece, std::chrono::milliseconds pause) {
        piece_ = piece;
        pause_ = pause;
    }

private:
    zarn::quic::RecvStream stream_;
    size_t max_message_;
    Bytes buffer_;
    size_t piece_ = 1 << 16;
    std::chrono::milliseconds pause_{0};
};

// A client-opened session stream after its header, with its "Hello" request read.
struct SessionStream {
    zarn::quic::SendStream send;
    MessageReader reader;
    Bytes hello;
};
// Accepts the next client bidirectional stream, checks the session header and reads "Hello".
asio::awaitable<Checked<SessionStream>> accept_session_stream(std::shared_ptr<zarn::quic::Connection> conn);

// The server half of a session up to its first stream: control streams both ways and the
// CONNECT answered 200. Keep the result alive for the session's lifetime.
struct Session {
    zarn::quic::SendStream control;
    zarn::quic::RecvStream client_control;
    zarn::quic::BiStream connect;
};
asio::awaitable<Checked<Session>> establish_session(std::shared_ptr<zarn::quic::Connection> conn,
                                                    const std::string& path);

// Answers requests [0, id, method, params] on a stream with [1, id, nil, params] until the
// stream ends; notifications are ignored.
asio::awaitable<void> serve_echo_rpc(SessionStream stream);

// Switches for what serve_webtransport does wrong; the defaults make it well-behaved.
struct WebTransportFaults {
    Bytes control = control::settings();  // the server's control stream
    bool finish_control = false;          // finish it after those bytes
    bool second_control_stream = false;
    std::optional<Bytes> extra_uni_stream;  // another unidirectional stream, e.g. a push stream {0x01}
    // NoAnswer finishes the CONNECT stream without an answer; Silent keeps it open unanswered.
    enum class Connect { Ok, NotFound, Data, NoAnswer, OkThenFinish, Silent } connect = Connect::Ok;
    // Silent leaves every "Hello" unanswered, its stream open.
    enum class Hello { Nil, Error, NotNil, Silent } hello = Hello::Nil;
    std::string hello_error_text = "refused";
    std::optional<Bytes> server_stream;  // a bidirectional stream the server opens once the session is up
    bool unknown_request = false;         // [0, 9, "Ping", [1]] after each Hello answer
    bool unknown_response = false;        // [1, 77, nil, nil] after each Hello answer
};

// The server: establishes the session at `path`, then answers "Hello" on every session
// stream and echoes its requests, until the connection ends; `faults` selects misdeeds.
asio::awaitable<void> serve_webtransport(std::shared_ptr<zarn::quic::Connection> conn, std::string path,
                                         WebTransportFaults faults = {});

}  // namespace testbed
