// The client's own session messages: stream greetings, joining, reconnect tokens, positions,
// and the readers of their answers.
#pragma once

#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace zarn::room_protocol {

// The fixed msgid of every "Hello" request.
inline constexpr std::uint32_t kHelloMsgid = 0x068656C6;

// A position of two or three coordinates; the number of coordinates is the form.
struct Position {
    float x = 0;
    float y = 0;
    std::optional<float> z;
    friend bool operator==(const Position&, const Position&) = default;
};

// "SetPeerPosition".
struct SetPeerPosition {
    Position position;
    friend bool operator==(const SetPeerPosition&, const SetPeerPosition&) = default;
};

// "Hello": {"stream": "main"} for the main stream, or a room stream that carries the join.
struct HelloParams {
    struct Main {
        friend bool operator==(const Main&, const Main&) = default;
    };
    struct Room {
        std::string token;
        std::string room_id;
        ByteBuf user_data;
        Position position;
        friend bool operator==(const Room&, const Room&) = default;
    };
    std::variant<Main, Room> stream;
    friend bool operator==(const HelloParams&, const HelloParams&) = default;
};

// "JoinRoom". An absent token is left out of the map.
struct JoinRoomParams {
    std::optional<std::string> token;
    std::string room_id;
    ByteBuf user_data;
    Position position;
    friend bool operator==(const JoinRoomParams&, const JoinRoomParams&) = default;
};

// "RequestReconnectToken". An absent peer id is written as nil.
struct RequestReconnectTokenParams {
    std::optional<std::uint64_t> peer_id;
    friend bool operator==(const RequestReconnectTokenParams&, const RequestReconnectTokenParams&) = default;
};

// The answer to "JoinRoom", read without a tag: `Native` first, then `Web`.
struct JoinRoomResponse {
    struct Native {
        std::uint64_t peer_id;
        std::uint64_t stream_id;
        friend bool operator==(const Native&, const Native&) = default;
    };
    struct Web {
        std::uint64_t peer_id;
        std::string token;
        friend bool operator==(const Web&, const Web&) = default;
    };
    std::variant<Native, Web> v;
    friend bool operator==(const JoinRoomResponse&, const JoinRoomResponse&) = default;
};

// ---- params writers ---------------------------------------------------------------------
void encode_position(const Position& position, ByteBuf& out);
void encode_set_peer_position(const SetPeerPosition& record, ByteBuf& out);
void encode_hello_params(const HelloParams& params, ByteBuf& out);
void encode_join_room_params(const JoinRoomParams& params, ByteBuf& out);
void encode_request_reconnect_token_params(const RequestReconnectTokenParams& params, ByteBuf& out);

// ---- whole messages ---------------------------------------------------------------------
// A request [0, msgid, method, params] with a msgid, a notification [2, method, params]
// without; the method follows from the params type and the params are written straight
// after it.
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const HelloParams& params);
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const JoinRoomParams& params);
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const RequestReconnectTokenParams& params);
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const UpdatePeer& params);
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const RoomStatusChanged& params);

// ---- readers ------------------------------------------------------------------------------
// Two or three numbers (any integer or float form, each rounded to a 32-bit float).
Decoded<Position> decode_position(msgpack::Reader& r);
Decoded<SetPeerPosition> decode_set_peer_position(ByteView bytes);
Decoded<JoinRoomResponse> decode_join_room_response(ByteView bytes);
// The answer to "Hello": nil.
Decoded<void> decode_unit_result(ByteView bytes);
// The answer to "RequestReconnectToken": a text.
Decoded<std::string> decode_owned_string(ByteView bytes);

}  // namespace zarn::room_protocol
