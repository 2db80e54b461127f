/*
 * Reads HTTP/3 frames through a FrameReader, whose chain holds bytes read ahead of decoding, and
 * opens WebTransport sessions. fill grows the chain to a requested size; read_frame and
 * read_frame_head decode from the chain's start and, on an Incomplete result, raise that size and
 * read again until something decodes or the stream ends. open_webtransport_session sends a CONNECT
 * request on a new stream, judges the reply from its frame head, and leaves a task watching that
 * stream.
 */
#include "zarn/common/session/request.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/utf8.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

namespace zarn::h3 {

namespace {
constexpr const char* kFrameTarget = "zarn_common::h3::frame";
constexpr const char* kRequestTarget = "zarn_common::h3::request";
constexpr std::size_t kSessionReadChunk = 16 << 10;
constexpr std::uint64_t kSkipPiece = 16 << 10;  // what skip_frame reads at a time

// Reads until the chain holds `needed` bytes; false when the stream ends or a read fails
// first. Once the chain holds the start of a frame, the rest is read into one buffer, so a
// frame that arrives in many small pieces is held in one allocation, not in one per piece.
asio::awaitable<bool> fill(FrameReader& reader, std::size_t needed) {
    while (reader.chain.len() < needed) {
        const std::size_t missing = needed - reader.chain.len();
        // An empty chain takes whatever the stream gives, up to the missing bytes; an error or the
        // end of the stream (an empty read) stops the fill.
        if (reader.chain.len() == 0) {
            auto chunk = co_await reader.stream.read_some(missing);
            if (!chunk || !chunk->has_value()) co_return false;
            reader.chain.push_chunk(SharedBytes::from_vector(std::move(**chunk)));
        } else {
            auto rest = co_await reader.stream.read_exact(missing);
            if (!rest) co_return false;
            reader.chain.push_chunk(SharedBytes::from_vector(std::move(rest).value()));
        }
    }
    co_return true;
}

// The end of the stream (or a failed read) before `needed` bytes were there.
template <class Read>
Read cut_short(const FrameReader& reader, std::size_t needed) {
    // Nothing read at all means the stream ended between frames, which gives an empty Read with
    // neither frame nor error; a partial frame is an Incomplete error naming the bytes it needed.
    if (reader.chain.len() == 0) return Read();
    ZARN_DEBUG(kFrameTarget, "unexpected end of stream, while reading h3 frame");
    return Read(core::Err{FrameError::incomplete(needed)});
}
}  // namespace

asio::awaitable<FrameRead> read_frame(FrameReader& reader, std::size_t max_frame) {
    std::size_t needed = 2;
    for (;;) {
        if (!co_await fill(reader, needed)) co_return cut_short<FrameRead>(reader, needed);
        auto cursor = reader.chain.cursor();
        auto result = decode_frame(cursor);
        // A decoded frame, or any error other than Incomplete, ends the read, and the chain moves
        // past the bytes the cursor consumed.
        if (result || result.error().kind() != FrameError::Kind::Incomplete) {
            reader.chain.advance(cursor.position());
            co_return FrameRead(std::move(result));
        }
        // Each round waits for at least one more byte than is held: with 7 bytes held and a
        // decoder asking for 5, the next fill waits for 8.
        needed = std::max(result.error().needed(), reader.chain.len() + 1);
        // The limit is checked before the bytes are read, so a frame declaring more than max_frame
        // is refused from its head without its payload being buffered.
        if (needed > max_frame) {
            ZARN_WARN(kFrameTarget, "h3 frame of {} bytes exceeds the limit of {} bytes", needed, max_frame);
            co_return FrameRead(core::Err{FrameError::incomplete(needed)});
        }
    }
}

asio::awaitable<FrameHeadRead> read_frame_head(FrameReader& reader) {
    std::size_t needed = 2;
    for (;;) {
        if (!co_await fill(reader, needed)) co_return cut_short<FrameHeadRead>(reader, needed);
        auto cursor = reader.chain.cursor();
        auto head = decode_frame_head(cursor);
        // The head is not consumed: the chain still starts at it, so read_frame decodes the whole
        // frame afterwards and skip_frame advances past it.
        if (head) co_return FrameHeadRead(std::move(head));
        needed = std::max(head.error().needed(), reader.chain.len() + 1);
    }
}

asio::awaitable<bool> skip_frame(FrameReader& reader, const FrameHead& head) {
    reader.chain.advance(head.size);
    for (std::uint64_t left = head.length; left > 0;) {
        // The payload is read straight from the stream in pieces of at most 16384 bytes and
        // discarded, so a 40000-byte payload takes at least three reads.
        auto chunk = co_await reader.stream.read_some(static_cast<std::size_t>(std::min<std::uint64_t>(left, kSkipPiece)));
        if (!chunk || !chunk->has_value()) {
            ZARN_DEBUG(kFrameTarget, "unexpected end of stream, while reading h3 frame");
            co_return false;
        }
        left -= (*chunk)->size();
    }
    co_return true;
}

quic::RecvStream frame_reader_into_stream(FrameReader&& reader) { return std::move(reader.stream); }

asio::awaitable<core::Result<void, quic::StreamError>> build_headers(quic::SendStream& send, std::string_view status,
                                                                     const HeaderMap& fields) {
    // Every status byte must be a tab or visible ASCII from 0x20 to 0x7e; any other byte goes to
    // core::fatal instead of onto the wire.
    for (unsigned char c : status) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) core::fatal("HeaderValue::from_static with invalid bytes");
    }
    HeaderBlock block;
    block.pseudo.status = std::string(status);
    block.fields = fields;
    std::vector<std::uint8_t> out;
    encode_frame(frame::Headers{std::move(block)}, out);
    co_return co_await send.write_all(out);
}

asio::awaitable<void> watch_session_stream(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                                           quic::RecvStream recv) {
    for (;;) {
        auto chunk = co_await recv.read_some(kSessionReadChunk);
        // Any data on the session stream is logged and discarded; only the end of the receive half
        // or a failed read stops the watch.
        if (!chunk || !chunk->has_value()) break;
        ZARN_ERROR(kRequestTarget, "received additional data on web transport session stream");
    }
    // The session lives as long as its stream: once the peer's half ends, the whole connection is
    // closed with no error.
    conn->close(h3_error::kNoError, "webtransport session was closed");
    (void)send.finish();
}

asio::awaitable<core::Result<std::uint64_t, quic::WebTransportError>> open_webtransport_session(
    std::shared_ptr<quic::Connection> conn, std::string path) {
    using quic::WebTransportError;
    using Out = core::Result<std::uint64_t, WebTransportError>;
    auto opened = co_await conn->open_bi();
    if (!opened) co_return Out(core::Err{WebTransportError::connection_error(opened.error())});
    quic::BiStream stream = std::move(opened).value();
    const std::uint64_t session_id = stream.send.id();

    HeaderBlock block;
    block.pseudo.method = "CONNECT";
    block.pseudo.scheme = "https";
    block.pseudo.authority = ".";
    block.pseudo.path = std::move(path);
    block.pseudo.protocol = "webtransport";
    block.fields.append("origin", "null");
    std::vector<std::uint8_t> request;
    encode_frame(frame::Headers{std::move(block)}, request);
    auto written = co_await stream.send.write_all(request);
    if (!written) co_return Out(core::Err{WebTransportError::write_error(written.error())});

    // The answer is judged from its head: only a HEADERS frame (within the field-section
    // limit) has its payload read; any other frame is no answer, however long it says it is.
    FrameReader reader(std::move(stream.recv));
    FrameRead answer;
    bool no_answer = false;
    auto head = co_await read_frame_head(reader);
    // Only an opening frame, as frame_kind sorts it, is read whole, and any other known frame is
    // no answer; a failed head becomes the answer's error, and an empty head leaves the answer
    // empty.
    if (head && *head) {
        const std::uint64_t type = head->value().type;
        switch (frame_kind(type)) {
            case FrameKind::Opening: answer = co_await read_frame(reader); break;
            case FrameKind::Other: no_answer = true; break;
            case FrameKind::Unknown: answer = FrameRead(core::Err{FrameError::unknown_frame(type)}); break;
        }
    } else if (head) {
        answer = FrameRead(core::Err{std::move(*head).error()});
    }
    // The watcher starts before the answer is judged, so the stream is watched whatever the
    // outcome below.
    asio::co_spawn(conn->executor(),
                   watch_session_stream(conn, std::move(stream.send), frame_reader_into_stream(std::move(reader))),
                   asio::detached);

    if (no_answer) co_return Out(core::Err{WebTransportError::rejected(std::string("444"))});
    // An empty answer, where the stream ended before any frame, is reported as an incomplete frame
    // of 0 bytes.
    if (!answer) co_return Out(core::Err{WebTransportError::frame_error(FrameError::incomplete(0).display())});
    if (!*answer) co_return Out(core::Err{WebTransportError::frame_error(answer->error().display())});
    if (const auto* headers = std::get_if<frame::Headers>(&answer->value())) {
        const auto& status = headers->block.pseudo.status;
        // Only a status of exactly "200" gives the session id; any other status, or none, is a
        // rejection.
        if (status && *status == "200") co_return Out(session_id);
        // The status is shown in error texts: made valid UTF-8 here.
        co_return Out(core::Err{WebTransportError::rejected(status ? std::optional(core::utf8_lossy(*status)) : status)});
    }
    co_return Out(core::Err{WebTransportError::rejected(std::string("444"))});
}

}  // namespace zarn::h3
