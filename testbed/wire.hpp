// Pure readers of what clients send the testbed: the voice datagram header, the params of
// the main-stream requests, the CONNECT request of our client, and HTTP/1.1 request heads.
// No I/O here; every reader takes bytes and gives a value or nothing.
#pragma once

#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/room_protocol/session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

using ByteSpan = std::span<const std::uint8_t>;

// The media ids of a voice datagram's header: session id 0 (a variable-length integer),
// an array of at least two elements, a kind 0..255 and at most four 16-bit media ids.
std::optional<std::vector<std::uint16_t>> datagram_media_ids(ByteSpan datagram);

// "JoinRoom" params {token (optional), room_id, user_data, position}, map or array form.
struct JoinParams {
    std::optional<std::string> token;
    std::string room_id;
    std::vector<std::uint8_t> user_data;
    zarn::room_protocol::Position position;
};
zarn::msgpack::Decoded<JoinParams> decode_join_params(ByteSpan params);

// "RequestReconnectToken" params {peer_id}: the id, or nullopt for nil.
zarn::msgpack::Decoded<std::optional<std::uint64_t>> decode_reconnect_params(ByteSpan params);

// The text of "stream" in "Hello" params; nullopt when the params are no map with a text there.
std::optional<std::string> hello_stream_kind(ByteSpan params);

// The CONNECT request's HEADERS frame (type, length and payload) checked byte for byte
// against the form our client sends; gives its :path.
std::optional<std::string> connect_request_path(ByteSpan frame);

// An HTTP/1.x request head (the bytes before the blank line).
struct HttpHead {
    std::string method;
    std::string path;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received, values trimmed

    // The first header of that name (compared without case), or null.
    const std::string* header(std::string_view name) const;
};
std::optional<HttpHead> parse_http_head(std::string_view head);

}  // namespace testbed
