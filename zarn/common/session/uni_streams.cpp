/*
 * Runs the client side of an HTTP/3 connection's unidirectional streams. drive_h3_connection opens
 * our control stream with the client SETTINGS, then accepts each server-opened unidirectional
 * stream, reads its type under a time limit and hands control and QPACK streams to their own
 * detached tasks on the connection's executor. read_control_stream pairs read_control_frame, which
 * decides from a frame's head whether to skip, refuse or read it, with ControlStreamRules, which
 * judges each result and returns the close to make. Datagram support is checked in two places with
 * the same refusal: the transport parameters and the SETTINGS frame. close_text maps this layer's
 * close codes back to readable text.
 */
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/h3/frame.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/h3/varint.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace zarn::h3 {

namespace {
constexpr const char* kTarget = "zarn_common::h3::uni_streams";
constexpr const char* kInvalidSettings = "rejected connection because of invalid settings: {}";
constexpr const char* kNoDatagrams = "datagrams must be enabled";

// Shared by the SETTINGS check and the transport-parameter check, so both refusals log the same
// ERROR and close with the same 0x10a code and reason.
ControlStreamRules::Close refuse_without_datagrams() {
    ZARN_ERROR(kTarget, kInvalidSettings, kNoDatagrams);
    return ControlStreamRules::Close{h3_error::kMissingSettings, kNoDatagrams};
}

// Starts the task on the connection's executor without waiting for it; asio::detached discards its
// completion.
void spawn(const std::shared_ptr<quic::Connection>& conn, asio::awaitable<void> task) {
    asio::co_spawn(conn->executor(), std::move(task), asio::detached);
}

// The stream type: one byte, then the rest of a longer variable-length integer.
asio::awaitable<core::Result<std::uint64_t, quic::StreamError>> read_stream_type(quic::RecvStream stream) {
    using Out = core::Result<std::uint64_t, quic::StreamError>;
    auto first = co_await stream.read_exact(1);
    if (!first) co_return Out(core::Err{first.error()});
    const std::uint8_t b0 = first.value()[0];
    // The top two bits of the first byte give the varint's length: 00 is 1 byte, 01 is 2, 10 is 4
    // and 11 is 8. For example, b0 = 0x40 gives len 2, and the value from the first byte is 0.
    const std::size_t len = std::size_t{1} << (b0 >> 6);
    std::uint64_t value = b0 & 0x3f;
    if (len > 1) {
        auto rest = co_await stream.read_exact(len - 1);
        if (!rest) co_return Out(core::Err{rest.error()});
        // The rest is big-endian. For bytes 0x40 0x21, value becomes (0 << 8) | 0x21 = 0x21.
        for (std::uint8_t b : rest.value()) value = (value << 8) | b;
    }
    co_return Out(value);
}
}  // namespace

// Advertises extended CONNECT, both datagram settings (current and draft-04), WebTransport
// draft-04 and at most one WebTransport session.
Settings client_settings() {
    Settings s;
    s.enable_connect_protocol = 1;
    s.h3_datagram = 1;
    s.h3_datagram_draft4 = 1;
    s.enable_webtransport_draft4 = 1;
    s.webtransport_max_sessions = 1;
    return s;
}

std::vector<std::uint8_t> client_control_stream_bytes() {
    // The control stream type 0x00 fits a one-byte varint, so a plain cast encodes it.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(uni_stream_type::kControl)};
    encode_frame(client_settings(), out);
    return out;
}

asio::awaitable<void> drive_h3_connection(std::shared_ptr<quic::Connection> conn,
                                          std::chrono::steady_clock::duration header_limit) {
    // Failing to open the control stream or send SETTINGS closes the connection at once; no server
    // stream is accepted before our SETTINGS are written.
    auto control = co_await conn->open_uni();
    if (!control) {
        conn->close(h3_error::kStreamCreationError, "unable to create control stream");
        co_return;
    }
    auto written = co_await control->write_all(client_control_stream_bytes());
    if (!written) {
        conn->close(h3_error::kGeneralProtocolError, "unable to send settings over control");
        co_return;
    }
    // Only one server control stream is allowed; a second one closes the connection.
    bool control_accepted = false;
    for (;;) {
        auto accepted = co_await conn->accept_uni();
        // accept_uni fails once the connection ends, which ends this loop and the task.
        if (!accepted) break;
        quic::RecvStream stream = std::move(accepted).value();
        // The read shares the stream's receive half; given up at the limit, it is stopped here.
        auto type = co_await runtime::timeout(header_limit, read_stream_type(stream));
        // An empty outer result means the time limit passed; an inner error means the stream
        // failed or ended mid-type. Either way only this stream is stopped, and the connection
        // goes on.
        if (!type || !*type) {
            ZARN_ERROR(kTarget, "failed reading stream type: {}",
                       type ? type->error().display() : "no stream type within the time limit");
            (void)stream.stop(h3_error::kStreamCreationError);
            continue;
        }
        switch (**type) {
            case uni_stream_type::kControl:
                if (control_accepted) {
                    // The break leaves only the switch; the loop goes on until accept_uni fails on
                    // the closed connection.
                    conn->close(h3_error::kStreamCreationError, "multiple control streams per connection");
                    break;
                }
                control_accepted = true;
                spawn(conn, read_control_stream(conn, std::move(stream)));
                break;
            case uni_stream_type::kQpackEncoder:
            case uni_stream_type::kQpackDecoder:
                // The QPACK encoder and decoder streams are kept open and watched for any data.
                spawn(conn, watch_kept_open_stream(conn, std::move(stream)));
                break;
            default:
                // Every other type is stopped with 0x103.
                ZARN_ERROR(kTarget, "client opened unexpected unidirectional stream");
                (void)stream.stop(h3_error::kStreamCreationError);
                break;
        }
    }
    // The control stream stays open (never finished) until here.
}

// A max_datagram_frame_size of 0 means the peer takes no datagram frames.
std::optional<ControlStreamRules::Close> judge_transport_parameters(const quic::Connection& conn) {
    if (conn.peer_max_datagram_frame_size() != 0) return std::nullopt;
    return refuse_without_datagrams();
}

std::optional<std::string> close_text(std::uint64_t code, std::string_view reason) {
    // Only codes 0x100 to 0x10d with a non-empty reason are this layer's. For example, code 0, or
    // 0x10a with an empty reason, gives nullopt.
    if (code < h3_error::kNoError || code > h3_error::kRequestIncomplete || reason.empty()) return std::nullopt;
    // With reason kNoDatagrams this gives "rejected connection because of invalid settings:
    // datagrams must be enabled".
    if (code == h3_error::kMissingSettings) return core::fill(kInvalidSettings, reason);
    return core::fill("connection closed: {}", reason);
}

std::optional<ControlStreamRules::Close> ControlStreamRules::on_read(const FrameRead& read) {
    if (!settings_seen_) {
        // If the first read is anything but a decoded Settings frame (end of stream, an error or
        // another frame), it closes with 0x109.
        const Settings* settings = (read && *read) ? std::get_if<Settings>(&read->value()) : nullptr;
        if (!settings) return Close{h3_error::kSettingsError, "first frame must be a valid settings frame"};
        settings_seen_ = true;
        ZARN_DEBUG(kTarget, "received {}", debug(*settings));
        // Both halves are needed: the transport-parameter flag, and either datagram setting equal
        // to 1. For example, h3_datagram = 0 with h3_datagram_draft4 = 1 passes.
        if (!peer_takes_datagrams_ || (settings->h3_datagram != 1 && settings->h3_datagram_draft4 != 1)) {
            return refuse_without_datagrams();
        }
        return std::nullopt;
    }
    // After SETTINGS, the end of the stream closes with 0x104.
    if (!read) return Close{h3_error::kClosedCriticalStream, "control stream closed"};
    if (!*read) {
        const FrameError& e = read->error();
        // An unknown type gives 0x105; any other decode error gives 0x106.
        if (e.kind() == FrameError::Kind::UnknownFrame) {
            // The type as in the frame error's own text: "0x07".
            ZARN_ERROR(kTarget, "received unknown frame of type {:#04x} in control stream", e.frame_type());
            return Close{h3_error::kFrameUnexpected, "received unknown frame in control stream"};
        }
        ZARN_ERROR(kTarget, "unexpected error in control: {}", e.debug());
        return Close{h3_error::kFrameError, "unexpected error"};
    }
    // Reserved frames are the only frames allowed after SETTINGS.
    if (std::holds_alternative<frame::Reserved>(read->value())) return std::nullopt;
    ZARN_ERROR(kTarget, "received unexpected {} in control stream", debug(read->value()));
    return Close{h3_error::kFrameUnexpected, "received forbidden frame in control stream"};
}

ControlStreamRules::Close ControlStreamRules::on_oversized(const FrameHead& head) {
    // In the style of the frame's debug form: its type, and the payload left unread.
    const char* name = head.type == frame_code::kData      ? "Data"
                       : head.type == frame_code::kHeaders ? "Headers"
                                                           : "Settings";
    ZARN_ERROR(kTarget, "received unexpected {} in control stream",
               core::fill("{}(<{} bytes unread>)", name, head.length));
    return Close{h3_error::kFrameUnexpected, "received forbidden frame in control stream"};
}

namespace {
// The next frame of the server's control stream, judged from its head: after SETTINGS a
// reserved frame has its payload skipped unread and an unknown type is given at once; any
// other frame is read whole when it fits in kMaxControlFrameSize, and when it does not, its
// head alone is given in `oversized` (the rules end the connection on it whatever it holds).
// The first frame is read whole up to kMaxControlFrameSize.
asio::awaitable<FrameRead> read_control_frame(FrameReader& reader, bool settings_seen,
                                              std::optional<FrameHead>& oversized) {
    // Before SETTINGS the head is not inspected: the first frame goes straight to read_frame,
    // bounded by kMaxControlFrameSize.
    if (settings_seen) {
        auto head = co_await read_frame_head(reader);
        // The end of the stream passes on as nullopt, and a head error passes on as that error.
        if (!head || !*head) co_return head ? FrameRead(core::Err{std::move(*head).error()}) : FrameRead();
        const FrameHead h = head->value();
        if (is_reserved_frame_type(h.type)) {
            if (!co_await skip_frame(reader, h)) {
                // The size reported is the whole frame, head plus payload.
                co_return FrameRead(core::Err{FrameError::incomplete(static_cast<std::size_t>(h.size + h.length))});
            }
            co_return FrameRead(Frame{frame::Reserved{h.type, {}}});
        }
        if (frame_kind(h.type) == FrameKind::Unknown) co_return FrameRead(core::Err{FrameError::unknown_frame(h.type)});
        // The WebTransport stream header has no payload: its head is the whole frame.
        if (h.type != frame_code::kWebTransport && h.length > kMaxControlFrameSize - h.size) {
            oversized = h;
            // This returns nullopt with oversized set, so the caller must look at oversized before
            // taking nullopt as the end of the stream.
            co_return FrameRead();
        }
    }
    // This is reached for the first frame and for any frame that fits. Its head is still in the
    // chain, so read_frame parses it again from the start.
    co_return co_await read_frame(reader, kMaxControlFrameSize);
}
}  // namespace

asio::awaitable<void> read_control_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream) {
    FrameReader reader(std::move(stream));
    // The server's control stream comes after the handshake, so its transport parameters are known.
    ControlStreamRules rules(conn->peer_max_datagram_frame_size() != 0);
    for (;;) {
        // The head is reset each round so that an earlier frame's head never carries into the next
        // judgement.
        std::optional<FrameHead> oversized;
        FrameRead read = co_await read_control_frame(reader, rules.settings_seen(), oversized);
        // oversized must be checked first: when it is set, read is nullopt, which on_read would
        // judge as a closed control stream (0x104).
        auto close = oversized ? rules.on_oversized(*oversized) : rules.on_read(read);
        if (close) {
            // This is the loop's only exit: every result either reads on or closes the connection.
            conn->close(close->code, close->reason);
            co_return;
        }
    }
}

asio::awaitable<void> watch_kept_open_stream(std::shared_ptr<quic::Connection>, quic::RecvStream stream) {
    // A single read of up to 4096 bytes. Any bytes stop the stream with 0x102, while the end of
    // the stream or a failed read just ends the task.
    auto first = co_await stream.read_some(4096);
    if (first && first->has_value()) {
        ZARN_ERROR(kTarget, "received data on a stream, that was only kept open");
        (void)stream.stop(h3_error::kInternalError);
    }
}

}  // namespace zarn::h3
