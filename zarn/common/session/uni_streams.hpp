// The HTTP/3 control streams of a connection: ours with the client SETTINGS, and the
// server's unidirectional streams (its control stream, QPACK streams kept open, and
// every other type refused).
#pragma once

#include "zarn/common/session/request.hpp"
#include "zarn/common/h3/settings.hpp"
#include "zarn/common/quic/connection.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::h3 {

namespace uni_stream_type {
inline constexpr std::uint64_t kControl = 0x00;
inline constexpr std::uint64_t kQpackEncoder = 0x02;
inline constexpr std::uint64_t kQpackDecoder = 0x03;
}  // namespace uni_stream_type

// The SETTINGS this client sends.
Settings client_settings();
// The first bytes of our control stream: its type and the SETTINGS frame.
std::vector<std::uint8_t> client_control_stream_bytes();

// Task: opens our control stream, sends SETTINGS, then accepts the server's unidirectional
// streams until the connection ends. Protocol failures close the connection. A stream
// whose type is not complete within `header_limit` is stopped.
asio::awaitable<void> drive_h3_connection(std::shared_ptr<quic::Connection> conn,
                                          std::chrono::steady_clock::duration header_limit = kStreamHeaderLimit);

// The rules of the server's control stream, one read result at a time: SETTINGS first with
// datagrams enabled, then only reserved frames. Logs as it judges. Datagrams are enabled when
// the SETTINGS say so and the server's QUIC transport parameters take them
// (`peer_takes_datagrams`: a nonzero max_datagram_frame_size); either half missing is refused
// the same way.
class ControlStreamRules {
public:
    explicit ControlStreamRules(bool peer_takes_datagrams = true) : peer_takes_datagrams_(peer_takes_datagrams) {}
    struct Close {
        std::uint64_t code;
        const char* reason;
        friend bool operator==(const Close&, const Close&) = default;
    };
    // nullopt: read on; otherwise the connection is to be closed and reading ends.
    std::optional<Close> on_read(const FrameRead& read);
    // A frame after SETTINGS, neither reserved nor unknown, too long to be read whole
    // (kMaxControlFrameSize): forbidden, judged from its head.
    Close on_oversized(const FrameHead& head);
    bool settings_seen() const noexcept { return settings_seen_; }

private:
    bool peer_takes_datagrams_;
    bool settings_seen_ = false;
};

// The server's QUIC transport parameters, judged once the handshake has completed (they are
// known then, long before its SETTINGS may come): a server that takes no datagrams (a
// max_datagram_frame_size of 0) is refused as SETTINGS without datagrams are, with the same
// ERROR event; the close to make, or nullopt.
std::optional<ControlStreamRules::Close> judge_transport_parameters(const quic::Connection& conn);

// Why this layer closed a connection, from that close's code and reason: for a refused
// server "rejected connection because of invalid settings: datagrams must be enabled", for
// another failure of the server's "connection closed: " and the reason; nullopt for a close
// that is not one of this layer's.
std::optional<std::string> close_text(std::uint64_t code, std::string_view reason);

// Task: the server's control stream (SETTINGS first, datagrams required in them and in the
// connection's transport parameters, then only
// reserved frames). Frames after SETTINGS are judged from their heads: reserved frames are
// skipped without their payload being kept, an unknown type closes the connection at once,
// and any other frame is read whole when it fits in kMaxControlFrameSize (0x105 when it
// decodes, 0x106 when it does not) and closes with 0x105 from its head when it does not
// fit. No frame is read beyond kMaxControlFrameSize.
asio::awaitable<void> read_control_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream);

// Task: a QPACK stream that must stay silent.
asio::awaitable<void> watch_kept_open_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream);

}  // namespace zarn::h3
