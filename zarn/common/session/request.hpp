// Reading HTTP/3 frames from a QUIC stream, and the WebTransport session's CONNECT exchange.
//
// A FrameReader never asks its stream for more than the current frame still lacks, so
// after each frame the stream stands right after it and can be handed on (a session
// stream behind its header, the CONNECT stream behind its answer).
#pragma once

#include "zarn/common/buffer_chain.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/h3/frame.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/quic/connection.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::h3 {

// HTTP/3 error codes used to close the connection, stop or reset a stream.
namespace h3_error {
inline constexpr std::uint64_t kNoError = 0x100;
inline constexpr std::uint64_t kGeneralProtocolError = 0x101;
inline constexpr std::uint64_t kInternalError = 0x102;
inline constexpr std::uint64_t kStreamCreationError = 0x103;
inline constexpr std::uint64_t kClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kFrameUnexpected = 0x105;
inline constexpr std::uint64_t kFrameError = 0x106;
inline constexpr std::uint64_t kSettingsError = 0x109;
inline constexpr std::uint64_t kMissingSettings = 0x10a;
inline constexpr std::uint64_t kRequestRejected = 0x10b;
inline constexpr std::uint64_t kRequestIncomplete = 0x10d;
}  // namespace h3_error

// The largest frame a reader accepts; a peer announcing more fails the stream.
inline constexpr std::size_t kMaxFrameSize = 16u << 20;
// The largest frame read on the server's control stream, where a SETTINGS frame takes a
// few dozen bytes and every other frame but a reserved one (whose payload is skipped
// unread, whatever its size) ends the connection.
inline constexpr std::size_t kMaxControlFrameSize = 16u << 10;
// How long a stream the server opens may take to complete its header (a unidirectional
// stream's type, a bidirectional stream's first frame); past it the stream is refused as
// if its header had been cut short, so that it holds no stream credit for good.
inline constexpr std::chrono::seconds kStreamHeaderLimit{10};
// The payload bytes one connection holds at once for first frames of server-opened
// streams that are still arriving (only a HEADERS frame within kFieldSectionLimit is read
// at all); a first frame that would take more is refused at once. Reading returns the
// stream's flow-control credit, so the windows do not bound this.
inline constexpr std::size_t kMaxUnfinishedHeaderBytes = 128u << 10;

struct FrameReader {
    explicit FrameReader(quic::RecvStream s) : stream(std::move(s)) {}
    quic::RecvStream stream;
    BufferChain chain;
};

// A frame, a FrameError, or (nullopt) the end of the stream.
using FrameRead = std::optional<core::Result<Frame, FrameError>>;

// Reads one frame. The end of the stream, or a failed read, with no byte of a frame gives
// nullopt; inside a frame it gives Incomplete. A frame longer than `max_frame` gives
// Incomplete with its size after a WARN, and a HEADERS frame over kFieldSectionLimit
// the Headers error, both before its payload is read.
asio::awaitable<FrameRead> read_frame(FrameReader& reader, std::size_t max_frame = kMaxFrameSize);

// A frame's head, a FrameError, or (nullopt) the end of the stream.
using FrameHeadRead = std::optional<core::Result<FrameHead, FrameError>>;
// Reads until the next frame's head is in the chain and gives it; the head stays in the
// chain, so read_frame can go on with the frame. Ends as read_frame does.
asio::awaitable<FrameHeadRead> read_frame_head(FrameReader& reader);
// Drops the frame whose `head` read_frame_head left in the chain, reading its payload in
// pieces as it arrives and keeping none of it. False (after the DEBUG event of a frame cut
// short) when the stream ends first.
asio::awaitable<bool> skip_frame(FrameReader& reader, const FrameHead& head);
// The stream, positioned right after the last frame returned.
quic::RecvStream frame_reader_into_stream(FrameReader&& reader);

// Writes one HEADERS frame with only `status` and the given fields. A status byte other
// than tab or 0x20..0x7e is a programming error (fatal).
asio::awaitable<core::Result<void, quic::StreamError>> build_headers(quic::SendStream& send, std::string_view status,
                                                                     const HeaderMap& fields);

// Task: watches the CONNECT stream for the session's lifetime; its end closes the
// connection with 0x100 "webtransport session was closed".
asio::awaitable<void> watch_session_stream(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                                           quic::RecvStream recv);

// The CONNECT exchange: the session id (the CONNECT stream's id) after a 200 answer.
asio::awaitable<core::Result<std::uint64_t, quic::WebTransportError>> open_webtransport_session(
    std::shared_ptr<quic::Connection> conn, std::string path);

}  // namespace zarn::h3
