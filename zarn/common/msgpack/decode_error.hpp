// The error of every MessagePack decode in the RPC layer and the room protocol.
#pragma once

#include "zarn/common/core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The name of a MessagePack marker byte as the "wrong msgpack marker {}" text shows it:
// Null, True, False, FixPos(n), FixNeg(n), FixMap(n), FixArray(n), FixStr(n), U8 to U64,
// I8 to I64, F32, F64, Str8 to Str32, Bin8 to Bin32, Array16, Array32, Map16, Map32,
// FixExt1 to FixExt16, Ext8 to Ext32, Reserved.
inline std::string marker_name(std::uint8_t m) {
    if (m <= 0x7f) return "FixPos(" + std::to_string(m) + ")";
    if (m <= 0x8f) return "FixMap(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0x9f) return "FixArray(" + std::to_string(m & 0x0f) + ")";
    if (m <= 0xbf) return "FixStr(" + std::to_string(m & 0x1f) + ")";
    if (m >= 0xe0) return "FixNeg(" + std::to_string(static_cast<int>(static_cast<std::int8_t>(m))) + ")";
    static constexpr const char* kNames[] = {
        "Null",    "Reserved", "False",   "True",     "Bin8",    "Bin16",   "Bin32",   "Ext8",
        "Ext16",   "Ext32",    "F32",     "F64",      "U8",      "U16",     "U32",     "U64",
        "I8",      "I16",      "I32",     "I64",      "FixExt1", "FixExt2", "FixExt4", "FixExt8",
        "FixExt16", "Str8",    "Str16",   "Str32",    "Array16", "Array32", "Map16",   "Map32",
    };
    return kNames[m - 0xc0];
}

using core::find_utf8_fault;
using core::Utf8Fault;

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
inline std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*fault.error_len) + " bytes from index " +
               std::to_string(fault.valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

// Checks that `bytes` are valid UTF-8. Gives nothing when they are, otherwise the detail of
// the "string found to be invalid utf8: {}" text.
inline std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
    const auto fault = find_utf8_fault(bytes);
    if (!fault) return std::nullopt;
    return utf8_fault_text(*fault);
}

using core::is_utf8;

}  // namespace zarn::msgpack
