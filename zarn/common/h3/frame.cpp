/*
 * Encodes and decodes the HTTP/3 frames declared in the header, and renders frames and their
 * errors as text. decode_frame reads the head through decode_frame_head and returns the
 * WebTransport stream header at once. It refuses an oversized HEADERS frame before its payload
 * arrives, and otherwise waits until the whole payload is in the cursor. It then hands the
 * payload, bounded by a LimitedCursor, to the field-section or settings decoder. encode_frame
 * writes type, length and payload back as varints, taking the HEADERS and SETTINGS lengths from
 * their own encoders; the decoder and encoder share the frame_code numbers and
 * is_reserved_frame_type.
 */
#include "zarn/common/h3/frame.hpp"

#include "zarn/common/core/text.hpp"
#include "zarn/common/h3/varint.hpp"

namespace zarn::h3 {

// Kind selects which member is meaningful: settings_ or headers_ for the parse errors, number_ for
// UnknownFrame's type and Incomplete's needed count; the trailing return only covers a value
// outside the enumerators.
std::string FrameError::display() const {
    switch (kind_) {
        case Kind::Settings: return "failed parsing settings(" + settings_.display() + ")";
        case Kind::Headers: return "failed parsing headers(" + headers_.display() + ")";
        case Kind::Incomplete: return "not enough data in buffer";
        case Kind::UnknownFrame: return core::fill("unknown frame of type {:#04x}", number_);
    }
    return {};
}

std::string FrameError::debug() const {
    switch (kind_) {
        case Kind::Settings: return "Settings(" + settings_.debug() + ")";
        case Kind::Headers: return "Headers(" + headers_.debug() + ")";
        case Kind::Incomplete: return core::fill("Incomplete({})", number_);
        case Kind::UnknownFrame: return core::fill("UnknownFrame({})", number_);
    }
    return {};
}

core::Result<FrameHead, FrameError> decode_frame_head(BufferChainCursor& cursor) {
    // The count is taken before reading, so a short head asks for one byte more than was there:
    // with 1 byte available, Incomplete needs 2, and the reader waits for at least one more byte.
    const std::size_t available = cursor.remaining();
    auto type = read_varint(cursor);
    if (!type) return core::Err{FrameError::incomplete(available + 1)};
    auto second = read_varint(cursor);
    if (!second) return core::Err{FrameError::incomplete(available + 1)};
    // The size is the cursor position after both varints, so it is the head's byte count when the
    // cursor started at the frame's first byte.
    return FrameHead{*type, *second, cursor.position()};
}

core::Result<Frame, FrameError> decode_frame(BufferChainCursor& cursor) {
    auto head = decode_frame_head(cursor);
    if (!head) return core::Err{std::move(head).error()};
    const std::uint64_t type = head->type;
    // This header's second integer is a session id, not a length, so no payload follows to wait
    // for or read.
    if (type == frame_code::kWebTransport) return Frame{frame::WebTransport{head->length}};

    const std::uint64_t length = head->length;
    // Judged before its payload is waited for: a section this large is never read.
    if (type == frame_code::kHeaders && length > kFieldSectionLimit) {
        return core::Err{FrameError(HeaderError(HeaderError::Kind::TooLarge))};
    }
    // The needed count runs from the cursor's start: a 2-byte head declaring 10 bytes, with 4
    // present, gives Incomplete(12).
    if (cursor.remaining() < length) {
        return core::Err{FrameError::incomplete(static_cast<std::size_t>(cursor.position() + length))};
    }
    // The length fits in size_t here because it is no more than cursor.remaining().
    const auto len = static_cast<std::size_t>(length);
    switch (type) {
        case frame_code::kData:
            return Frame{frame::Data{cursor.copy_to_bytes(len)}};
        case frame_code::kHeaders: {
            // The LimitedCursor keeps the section decoder inside this frame's payload, so it
            // cannot read into the next frame.
            LimitedCursor payload(cursor, len);
            auto section = decode_field_section(payload);
            if (!section) return core::Err{FrameError(std::move(section).error())};
            auto [pseudo, fields] = std::move(section).value();
            return Frame{frame::Headers{HeaderBlock{std::move(pseudo), std::move(fields)}}};
        }
        case frame_code::kSettings: {
            LimitedCursor payload(cursor, len);
            auto settings = decode_settings(payload);
            if (!settings) return core::Err{FrameError(settings.error())};
            return Frame{*settings};
        }
        default:
            break;
    }
    // Reserved types keep their payload so that encode_frame can write them back with their own
    // type.
    if (is_reserved_frame_type(type)) return Frame{frame::Reserved{type, cursor.copy_to_bytes(len)}};
    // The payload is skipped before returning, so the caller can drop cursor.position() bytes and
    // go on with the next frame.
    cursor.advance(len);
    return core::Err{FrameError::unknown_frame(type)};
}

void encode_frame(Frame frame, std::vector<std::uint8_t>& out) {
    struct Writer {
        std::vector<std::uint8_t>& out;
        // Writes the type, then the byte count of `bytes` as the length, then the bytes.
        void payload(std::uint64_t type, const std::vector<std::uint8_t>& bytes) {
            write_varint(out, type);
            write_varint(out, bytes.size());
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        void operator()(const frame::Data& f) { payload(frame_code::kData, f.payload); }
        // Settings are written straight into out, so their length comes from
        // h3_settings_encoded_len and must match what encode_settings appends.
        void operator()(const Settings& s) {
            write_varint(out, frame_code::kSettings);
            write_varint(out, h3_settings_encoded_len(s));
            encode_settings(s, out);
        }
        void operator()(const frame::Headers& f) {
            // The section is built in its own buffer because its length has to be written before
            // it.
            std::vector<std::uint8_t> section;
            encode_field_section(f.block.pseudo, f.block.fields, section);
            payload(frame_code::kHeaders, section);
        }
        void operator()(const frame::Reserved& f) { payload(f.type, f.payload); }
        // Mirrors decode_frame: the session id stands where a length would be, and no payload
        // follows.
        void operator()(const frame::WebTransport& f) {
            write_varint(out, frame_code::kWebTransport);
            write_varint(out, f.session_id);
        }
    };
    std::visit(Writer{out}, frame);
}

namespace {
// Renders each byte in decimal, e.g. {1, 255} as "[1, 255]".
std::string bytes_debug(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}
}  // namespace

std::string debug(const Frame& frame) {
    struct Show {
        std::string operator()(const frame::Data& f) { return "Data(" + bytes_debug(f.payload) + ")"; }
        std::string operator()(const Settings& s) { return "Settings(" + h3::debug(s) + ")"; }
        std::string operator()(const frame::Headers& f) {
            return "Headers(HeaderBlock { pseudo: " + h3::debug(f.block.pseudo) +
                   ", fields: " + h3::debug(f.block.fields) + " })";
        }
        std::string operator()(const frame::Reserved& f) {
            return core::fill("Reserved {{ type: {}, payload: {} }}", f.type, bytes_debug(f.payload));
        }
        std::string operator()(const frame::WebTransport& f) { return core::fill("WebTransport({})", f.session_id); }
    };
    return std::visit(Show{}, frame);
}

}  // namespace zarn::h3
