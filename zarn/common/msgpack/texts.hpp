// Every error text of the room protocol readers, built from one set of templates.
//
// A reader describes what it found ("integer `5`", "byte array", ...) and what it expected
// ("u64", "struct Room", ...); the functions below put both into the fixed templates and wrap
// the text as a `Refused` decode error.
#pragma once

#include "zarn/common/msgpack/decode_error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::msgpack {

// Descriptions of a value that was found.
namespace found {
std::string boolean(bool v);
std::string integer(std::uint64_t v);
std::string integer(std::int64_t v);
std::string floating(double v);
std::string string(std::string_view text);  // string "..." with escapes
inline constexpr std::string_view kBytes = "byte array";
inline constexpr std::string_view kUnit = "unit value";
inline constexpr std::string_view kExt = "newtype struct";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
}  // namespace found

// Expecting texts shared by several readers.
namespace expect {
inline constexpr std::string_view kU8 = "u8";
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU64 = "u64";
inline constexpr std::string_view kBool = "a boolean";
inline constexpr std::string_view kString = "a string";
inline constexpr std::string_view kByteArray = "byte array";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kJsonValue = "any valid JSON value";
inline constexpr std::string_view kStringKey = "a string key";

// "struct Room with 4 elements", "struct UpdatePeer with 1 element".
std::string with_elements(std::string_view record, std::size_t fields);
// "3 elements in sequence", "1 element in sequence".
std::string in_sequence(std::size_t fields);
// "variant index 0 <= i < 3".
std::string variant_index(std::size_t variants);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
}  // namespace expect

MsgpackDecodeError invalid_type(std::string_view found, std::string_view expected);
MsgpackDecodeError invalid_value(std::string_view found, std::string_view expected);
MsgpackDecodeError invalid_length(std::size_t found, std::string_view expected);
MsgpackDecodeError missing_field(std::string_view field);
MsgpackDecodeError duplicate_field(std::string_view field);
MsgpackDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "data did not match any variant of untagged enum {}".
MsgpackDecodeError no_untagged_variant(std::string_view enum_name);

// The I/O failures of the reader.
MsgpackDecodeError marker_eof();         // input ended where a marker was due
MsgpackDecodeError data_eof();           // input ended inside a length field or fixed-size payload
MsgpackDecodeError payload_eof();        // a str, bin or ext runs past the end
MsgpackDecodeError reserved_marker();    // 0xc1 where a value is due
MsgpackDecodeError invalid_utf8(std::span<const std::uint8_t> bytes);  // bytes known to be invalid
// "rpc message decodes to more than {} bytes": past kDecodedCostBudget.
MsgpackDecodeError over_budget();

}  // namespace zarn::msgpack
