// HTTP/3 frames as this system uses them: DATA, HEADERS, SETTINGS, reserved (grease)
// frames, and the WebTransport stream header (type 0x41 and a session id, no length).
//
// `decode_frame` reads from a BufferChain cursor and reports short input as
// FrameError::Incomplete with the byte count it needs, so a reader can wait for more
// bytes and try again from the frame's first byte.
#pragma once

#include "zarn/common/buffer_chain.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/h3/qpack.hpp"
#include "zarn/common/h3/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zarn::h3 {

namespace frame_code {
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kWebTransport = 0x41;
}  // namespace frame_code

// True for the reserved frame types 0x21 + 0x1f * N.
constexpr bool is_reserved_frame_type(std::uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

// A frame type as a stream reader judges it from the frame's head alone: one that opens a
// request or its answer (HEADERS, or the WebTransport stream header), another type that
// `decode_frame` knows (DATA, SETTINGS, a reserved type), or an unknown one.
enum class FrameKind { Opening, Other, Unknown };
constexpr FrameKind frame_kind(std::uint64_t type) {
    if (type == frame_code::kHeaders || type == frame_code::kWebTransport) return FrameKind::Opening;
    if (type == frame_code::kData || type == frame_code::kSettings || is_reserved_frame_type(type)) {
        return FrameKind::Other;
    }
    return FrameKind::Unknown;
}

// The pseudo-headers and fields of one HEADERS frame.
struct HeaderBlock {
    PseudoHeaders pseudo;
    HeaderMap fields;
    friend bool operator==(const HeaderBlock&, const HeaderBlock&) = default;
};

namespace frame {
struct Data {
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Data&, const Data&) = default;
};
struct Headers {
    HeaderBlock block;
    friend bool operator==(const Headers&, const Headers&) = default;
};
struct Reserved {
    std::uint64_t type = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Reserved&, const Reserved&) = default;
};
struct WebTransport {
    std::uint64_t session_id = 0;
    friend bool operator==(const WebTransport&, const WebTransport&) = default;
};
}  // namespace frame

using Frame = std::variant<frame::Data, Settings, frame::Headers, frame::Reserved, frame::WebTransport>;

class FrameError {
public:
    enum class Kind {
        Settings,      // "failed parsing settings({})"
        Headers,       // "failed parsing headers({})"
        Incomplete,    // "not enough data in buffer"; needed() bytes from the frame's start
        UnknownFrame,  // "unknown frame of type {}" (0x02 style); the frame was consumed
    };
    FrameError(SettingsError e) : kind_(Kind::Settings), settings_(e) {}
    FrameError(HeaderError e) : kind_(Kind::Headers), headers_(std::move(e)) {}
    static FrameError incomplete(std::size_t needed) { return FrameError(Kind::Incomplete, needed); }
    static FrameError unknown_frame(std::uint64_t type) { return FrameError(Kind::UnknownFrame, type); }

    Kind kind() const noexcept { return kind_; }
    // Incomplete: bytes that must be available, counted from the frame's first byte.
    std::size_t needed() const noexcept { return static_cast<std::size_t>(number_); }
    // UnknownFrame: the frame type.
    std::uint64_t frame_type() const noexcept { return number_; }
    const SettingsError& settings_error() const noexcept { return settings_; }
    const HeaderError& header_error() const noexcept { return headers_; }

    std::string display() const;
    std::string debug() const;

private:
    FrameError(Kind kind, std::uint64_t number) : kind_(kind), number_(number) {}
    Kind kind_;
    std::uint64_t number_ = 0;
    SettingsError settings_ = SettingsError::invalid();
    HeaderError headers_{HeaderError::Kind::Malformed};
};

// The type of a frame and its second integer: the declared payload length, or for the
// WebTransport stream header (which has no payload) the session id.
struct FrameHead {
    std::uint64_t type = 0;
    std::uint64_t length = 0;
    std::size_t size = 0;  // bytes of the head itself
    friend bool operator==(const FrameHead&, const FrameHead&) = default;
};

// Decodes a frame's head, so that a reader can judge the frame before its payload is there;
// the cursor stands after the head. Incomplete while the head is cut short.
core::Result<FrameHead, FrameError> decode_frame_head(BufferChainCursor& cursor);

// Decodes one frame. On success and after UnknownFrame the cursor stands just past the
// frame (drop `cursor.position()` bytes from the chain); after Incomplete the cursor is to
// be discarded and the chain left as it is. A HEADERS frame declaring more than
// kFieldSectionLimit is a Headers error (TooLarge) as soon as its head is there.
core::Result<Frame, FrameError> decode_frame(BufferChainCursor& cursor);

// Appends a frame's wire form.
void encode_frame(Frame frame, std::vector<std::uint8_t>& out);

// Structural debug text, e.g. "WebTransport(0)" or "Settings(Settings { ... })".
std::string debug(const Frame& frame);

}  // namespace zarn::h3
