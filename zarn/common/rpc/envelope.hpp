// MessagePack-RPC messages: the envelope of every room message on a stream.
//
//   request       [0, msgid, method, params]
//   response      [1, msgid, error, result]   (error nil on success, anything else on failure;
//                                             a string is its own text, another value is
//                                             shown in a JSON-like rendering; either is cut
//                                             to kMaxErrorText bytes)
//   notification  [2, method, params]
//
// Params and results stay raw MessagePack here. Messages follow one another on a stream
// with no length prefix, so `msgpack_scan_value` (which finds where one value ends by
// reading markers and lengths only) is the stream's framing.
//
// Decoding borrows the input: texts and raw values are views into it, nothing is copied,
// and no byte past the input is ever read.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/msgpack/decode_error.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::rpc {

using msgpack::MsgpackDecodeError;
using Bytes = std::span<const std::uint8_t>;

template <class T>
using DecodeResult = core::Result<T, MsgpackDecodeError>;

// ---------------------------------------------------------------------------------------
// Writing

// Appends an unsigned integer in its smallest form (positive fixint, uint8, uint16, uint32).
void write_msgid(std::vector<std::uint8_t>& out, std::uint32_t msgid);
// Appends a text in its smallest str form (fixstr, str8, str16, str32).
void write_str(std::vector<std::uint8_t>& out, std::string_view text);

// Appends the envelope of a call up to its params: with a msgid the request head
// 94 00 <msgid> <method>, without one the notification head 93 02 <method>. The caller
// then appends exactly one params value.
void write_call_head(std::vector<std::uint8_t>& out, std::optional<std::uint32_t> msgid, std::string_view method);
// Appends the head of a success response, 94 01 <msgid> C0; the caller appends the result value.
void write_response_head(std::vector<std::uint8_t>& out, std::uint32_t msgid);

// A request (with a msgid) or a notification (without). `params` must be one complete
// MessagePack value; it is appended unchanged.
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, std::string_view method, Bytes params);
// A success response [1, msgid, nil, result]; `result` is one complete MessagePack value.
SharedBytes encode_response(std::uint32_t msgid, Bytes result);
// An error response [1, msgid, error, nil].
SharedBytes encode_error_response(std::uint32_t msgid, std::string_view error);

// ---------------------------------------------------------------------------------------
// Reading

// Finds the end of the MessagePack value that starts at `start`. Only markers and length
// fields are read. The end may lie beyond the input: the value's shape is then known but
// its bytes are incomplete, and the caller compares the end with the input's size.
// Errors: MarkerRead "failed to fill whole buffer" (a marker is due at or past the end),
// DataRead "failed to fill whole buffer" (a length field is cut short), DataRead
// "invalid data" (marker 0xc1), DataRead "invalid seek to a negative or overflowing
// position" (a skip past 2^64).
DecodeResult<std::uint64_t> msgpack_scan_value(Bytes input, std::uint64_t start = 0);

// A read position in a byte slice.
struct Cursor {
    Bytes input;
    std::size_t pos = 0;
};

// The bytes of the value at the cursor; the cursor moves to its end. A value that ends
// beyond the input fails with DataRead "unexpected end of file".
DecodeResult<Bytes> read_raw_value(Cursor& cursor);
// nil gives nothing; fixstr/str8/str16/str32 gives the text (valid UTF-8 or InvalidUtf8);
// any other marker is WrongMarker.
DecodeResult<std::optional<std::string_view>> read_optional_str(Cursor& cursor);

enum class EnvelopeKind { Call, Response, ErrorResponse };

// The envelope up to the params or result element.
struct RpcEnvelope {
    EnvelopeKind kind = EnvelopeKind::Call;
    std::optional<std::uint32_t> id;  // requests and both responses
    std::string_view text;            // the method of a call, the error of an error response
                                      // when it is a string
    Bytes error_value;                // an error response's error element, string or not
    std::size_t offset = 0;           // where the params or result element starts
};

DecodeResult<RpcEnvelope> parse_rpc_envelope(Bytes input);

// A call: a request when `id` is present, a notification otherwise.
struct RpcCall {
    std::optional<std::uint32_t> id;
    std::string_view method;
    Bytes params;
    std::size_t len = 0;  // bytes from the start of the input to the end of the message
    bool operator==(const RpcCall& o) const {
        return id == o.id && method == o.method && std::ranges::equal(params, o.params) && len == o.len;
    }
};
struct RpcResponse {
    std::uint32_t id = 0;
    Bytes result;
    std::size_t len = 0;
    bool operator==(const RpcResponse& o) const {
        return id == o.id && std::ranges::equal(result, o.result) && len == o.len;
    }
};
struct RpcErrorResponse {
    std::uint32_t id = 0;
    Bytes error;          // the error element as received: a string or any other value
    std::size_t len = 0;  // the result element is passed over, not kept
    // The error as text, made anew by each call (so made once where it is needed, and never
    // where only the id matters): a string's own text, another value's rendering
    // (render_msgpack_value), either cut to kMaxErrorText bytes.
    std::string text() const;
    bool operator==(const RpcErrorResponse& o) const {
        return id == o.id && std::ranges::equal(error, o.error) && len == o.len;
    }
};
using RpcMessage = std::variant<RpcCall, RpcResponse, RpcErrorResponse>;

// The most bytes of text made from an error value; a longer text is cut there, at a UTF-8
// boundary, and ends with kCutMark after the cut.
inline constexpr std::size_t kMaxErrorText = 4096;
inline constexpr std::string_view kCutMark = " ... (cut)";

// A readable, JSON-like rendering of one MessagePack value: nil as null, texts quoted,
// byte strings and ext data as lists of numbers, maps as {key: value, ...}. A value that
// does not decode is shown as its bytes in hexadecimal. Valid UTF-8, cut to kMaxErrorText
// bytes (plus kCutMark): the rendering stops reading the value once it has that much, so a
// value of any size costs no more.
std::string render_msgpack_value(Bytes value);

// The message's length in bytes (`len` of whichever variant).
std::size_t rpc_message_len(const RpcMessage& message);

// Splits one message into its envelope and its raw params or result. Bytes after the
// message are not looked at.
DecodeResult<RpcMessage> decode_rpc_message(Bytes input);

// A call decoded by `decode_request`.
template <class T>
struct DecodedRequest {
    std::optional<std::uint32_t> id;
    T params;
};

// Texts of decode_request's own failures (kind Refused).
MsgpackDecodeError not_a_request_error(std::string_view method);
MsgpackDecodeError trailing_bytes_error(std::size_t trailing, std::size_t total);

// Reads `input` as exactly one call of `method` (request or notification) and decodes its
// params with `reader`, a callable taking the raw params bytes and returning a
// Result<T, E> where E can be built from a MsgpackDecodeError. Fails with
// "not a {} request" for anything else and "trailing bytes in request {}/{}" when bytes
// follow the params.
template <class Reader>
auto decode_request(Bytes input, std::string_view method, Reader&& reader) {
    using R = std::invoke_result_t<Reader&, Bytes>;
    using T = typename R::value_type;
    using E = typename R::error_type;
    using Out = core::Result<DecodedRequest<T>, E>;
    auto envelope = parse_rpc_envelope(input);
    if (!envelope) return Out(core::Err{E(std::move(envelope).error())});
    if (envelope->kind != EnvelopeKind::Call || envelope->text != method) {
        return Out(core::Err{E(not_a_request_error(method))});
    }
    Cursor cursor{input, envelope->offset};
    auto params = read_raw_value(cursor);
    if (!params) return Out(core::Err{E(std::move(params).error())});
    if (cursor.pos < input.size()) {
        return Out(core::Err{E(trailing_bytes_error(input.size() - cursor.pos, input.size()))});
    }
    auto decoded = reader(*params);
    if (!decoded) return Out(core::Err{std::move(decoded).error()});
    return Out(DecodedRequest<T>{envelope->id, std::move(decoded).value()});
}

}  // namespace zarn::rpc
