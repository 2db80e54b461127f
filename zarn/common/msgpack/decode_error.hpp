// The error of every MessagePack decode in the RPC layer and the room protocol.
#pragma once

#include <string>
#include <utility>

namespace zarn::msgpack {

class MsgpackDecodeError {
public:
    enum class Kind {
        MarkerRead,        // "IO error while reading marker: {}"
        DataRead,          // "IO error while reading data: {}"
        WrongMarker,       // "wrong msgpack marker {}"
        NumberOutOfRange,  // "numeric cast found out of range"
        WrongLength,       // "array had incorrect length, expected {}"
        Other,             // "uncategorized error: {}"
        Refused,           // a text of the decoder's own, shown as it is
        InvalidUtf8,       // "string found to be invalid utf8: {}"
        TooDeep,           // "depth limit exceeded"
    };

    // Details of the I/O kinds.
    static constexpr const char* kFillBuffer = "failed to fill whole buffer";
    static constexpr const char* kUnexpectedEof = "unexpected end of file";
    static constexpr const char* kInvalidData = "invalid data";
    static constexpr const char* kInvalidSeek = "invalid seek to a negative or overflowing position";

    MsgpackDecodeError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    static MsgpackDecodeError marker_read(std::string detail = kFillBuffer) { return {Kind::MarkerRead, std::move(detail)}; }
    static MsgpackDecodeError data_read(std::string detail) { return {Kind::DataRead, std::move(detail)}; }
    // `marker_name` is the marker's name, for example "Null" or "FixPos(1)".
    static MsgpackDecodeError wrong_marker(std::string marker_name) { return {Kind::WrongMarker, std::move(marker_name)}; }
    static MsgpackDecodeError out_of_range() { return {Kind::NumberOutOfRange}; }
    static MsgpackDecodeError wrong_length(unsigned long long expected) { return {Kind::WrongLength, std::to_string(expected)}; }
    static MsgpackDecodeError refused(std::string text) { return {Kind::Refused, std::move(text)}; }
    static MsgpackDecodeError invalid_utf8(std::string detail) { return {Kind::InvalidUtf8, std::move(detail)}; }
    static MsgpackDecodeError too_deep() { return {Kind::TooDeep}; }

    Kind kind() const noexcept { return kind_; }
    // The filling of the kind's template (the detail, the marker name, the expected length, the refusal text).
    const std::string& detail() const noexcept { return detail_; }

    std::string display() const {
        switch (kind_) {
            case Kind::MarkerRead: return "IO error while reading marker: " + detail_;
            case Kind::DataRead: return "IO error while reading data: " + detail_;
            case Kind::WrongMarker: return "wrong msgpack marker " + detail_;
            case Kind::NumberOutOfRange: return "numeric cast found out of range";
            case Kind::WrongLength: return "array had incorrect length, expected " + detail_;
            case Kind::Other: return "uncategorized error: " + detail_;
            case Kind::Refused: return detail_;
            case Kind::InvalidUtf8: return "string found to be invalid utf8: " + detail_;
            case Kind::TooDeep: return "depth limit exceeded";
        }
        return detail_;
    }

    friend bool operator==(const MsgpackDecodeError&, const MsgpackDecodeError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace zarn::msgpack
