/*
 * Builds the outgoing RPC calls of a room session and reads their answers. Each encode_rpc_message
 * overload uses frame, which writes the call head with rpc::write_call_head, appends the
 * parameters as one MessagePack value and hands back the bytes as SharedBytes. Decoders start from
 * a byte view. A position is read as an array of 2 or 3 numbers, SetPeerPosition as a named
 * record, and the join answer as an untagged choice: the native form is tried first, then the web
 * form. Headers are written as raw fixmap and fixarray bytes, so each writer's header count must
 * match the entries it writes.
 */
#include "zarn/common/room_protocol/session.hpp"

#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/rpc/envelope.hpp"

namespace zarn::room_protocol {

using msgpack::Reader;
using msgpack::RecordShape;
using msgpack::Token;
using msgpack::Value;
namespace expect = msgpack::expect;

namespace {

// The only field of the SetPeerPosition record, read by read_record in decode_set_peer_position.
constexpr std::string_view kSetPeerPositionFields[] = {"position"};
const RecordShape kSetPeerPositionShape{"SetPeerPosition", kSetPeerPositionFields};

template <class Params, class Write>
SharedBytes frame(std::optional<std::uint32_t> msgid, std::string_view method, const Params& params, Write write) {
    ByteBuf out;
    out.reserve(128);
    rpc::write_call_head(out, msgid, method);
    write(params, out);
    return SharedBytes::from_vector(std::move(out));
}

// Any integer or float is narrowed to float, so large values lose precision; for example 16777217
// becomes 16777216. Any other kind gives nullopt, which rejects the whole position.
std::optional<float> number_of(const Value& v) {
    if (v.is_unsigned()) return static_cast<float>(v.uint);
    if (v.is_signed()) return static_cast<float>(v.sint);
    if (v.kind == Value::Kind::F32 || v.kind == Value::Kind::F64) return static_cast<float>(v.real);
    return std::nullopt;
}

// A record of unsigned fields and at most one text field, for the untagged answer; any
// failure only fails the attempt.
struct Attempt {
    // a and b hold the unsigned values of fields 0 and 1. When the second field is text, it goes
    // into text and b stays empty.
    std::optional<std::uint64_t> a;
    std::optional<std::uint64_t> b;
    std::optional<std::string> text;
};

std::optional<std::uint64_t> unsigned_of(const Value& v) {
    if (v.is_unsigned()) return v.uint;
    // A signed value is accepted only when it is 0 or more; -1 rejects the attempt.
    if (v.is_signed() && v.sint >= 0) return static_cast<std::uint64_t>(v.sint);
    return std::nullopt;
}

// Reads {first, second} by name or index; `second_is_text` picks the type of the second field.
std::optional<Attempt> try_fields(const Value& v, std::string_view first, std::string_view second, bool second_is_text) {
    if (v.kind != Value::Kind::Map) return std::nullopt;
    Attempt at;
    bool seen[2] = {false, false};
    // The items alternate key and value. The i + 1 bound stops before a trailing key that has no
    // value.
    for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        const Value& key = v.items[i];
        const Value& val = v.items[i + 1];
        // idx 2 marks a field that is neither first nor second; it is skipped. A text key matching
        // neither name lands here, and so does an index key of 2 or more.
        std::size_t idx = 2;
        if (key.is_text_or_bytes()) {
            if (key.text() == first) idx = 0;
            if (key.text() == second) idx = 1;
        } else if (key.is_index()) {
            if (key.uint < 2) idx = static_cast<std::size_t>(key.uint);
        } else {
            // A key that is neither text, bytes nor an index rejects the whole attempt.
            return std::nullopt;
        }
        if (idx == 2) continue;
        // A field given twice, by name or by index (for example "peer_id" and 0), rejects the
        // attempt.
        if (seen[idx]) return std::nullopt;
        seen[idx] = true;
        if (idx == 1 && second_is_text) {
            auto t = msgpack::value_text(val);
            if (!t) return std::nullopt;
            at.text = std::move(t).value();
            continue;
        }
        const auto n = unsigned_of(val);
        if (!n) return std::nullopt;
        (idx == 0 ? at.a : at.b) = n;
    }
    // Both fields are required; other keys have no effect on the result.
    if (!seen[0] || !seen[1]) return std::nullopt;
    return at;
}

}  // namespace

void encode_position(const Position& position, ByteBuf& out) {
    // 0x93 and 0x92 are fixarray headers for 3 and 2 elements; a present z adds the third f32.
    out.push_back(position.z ? 0x93 : 0x92);
    msgpack::write_f32(out, position.x);
    msgpack::write_f32(out, position.y);
    if (position.z) msgpack::write_f32(out, *position.z);
}

void encode_set_peer_position(const SetPeerPosition& record, ByteBuf& out) {
    out.push_back(0x81);
    msgpack::write_str(out, "position");
    encode_position(record.position, out);
}

void encode_hello_params(const HelloParams& params, ByteBuf& out) {
    // Any stream other than Room is written as just {"stream": "main"}. The Room form writes 5
    // entries: the stream tag plus four fields.
    const auto* room = std::get_if<HelloParams::Room>(&params.stream);
    if (!room) {
        out.push_back(0x81);
        msgpack::write_str(out, "stream");
        msgpack::write_str(out, "main");
        return;
    }
    out.push_back(0x85);
    msgpack::write_str(out, "stream");
    msgpack::write_str(out, "room");
    msgpack::write_str(out, "token");
    msgpack::write_str(out, room->token);
    msgpack::write_str(out, "room_id");
    msgpack::write_str(out, room->room_id);
    msgpack::write_str(out, "user_data");
    msgpack::write_bin(out, room->user_data);
    msgpack::write_str(out, "position");
    encode_position(room->position, out);
}

void encode_join_room_params(const JoinRoomParams& params, ByteBuf& out) {
    // The token key is left out when there is no token, giving 3 entries instead of 4.
    out.push_back(params.token ? 0x84 : 0x83);
    if (params.token) {
        msgpack::write_str(out, "token");
        msgpack::write_str(out, *params.token);
    }
    msgpack::write_str(out, "room_id");
    msgpack::write_str(out, params.room_id);
    msgpack::write_str(out, "user_data");
    msgpack::write_bin(out, params.user_data);
    msgpack::write_str(out, "position");
    encode_position(params.position, out);
}

void encode_request_reconnect_token_params(const RequestReconnectTokenParams& params, ByteBuf& out) {
    out.push_back(0x81);
    msgpack::write_str(out, "peer_id");
    // Here the key is always written, and an absent peer_id becomes nil.
    if (params.peer_id) {
        msgpack::write_uint(out, *params.peer_id);
    } else {
        msgpack::write_nil(out);
    }
}

SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const HelloParams& params) {
    return frame(msgid, "Hello", params, encode_hello_params);
}
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const JoinRoomParams& params) {
    return frame(msgid, "JoinRoom", params, encode_join_room_params);
}
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const RequestReconnectTokenParams& params) {
    return frame(msgid, "RequestReconnectToken", params, encode_request_reconnect_token_params);
}
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const UpdatePeer& params) {
    return frame(msgid, "UpdatePeer", params, [](const UpdatePeer& p, ByteBuf& out) { encode_update_peer(p, out); });
}
SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, const RoomStatusChanged& params) {
    return frame(msgid, "RoomStatusChanged", params, encode_room_status_changed);
}

Decoded<Position> decode_position(Reader& r) {
    ZARN_TRY_ASSIGN(const Value v, msgpack::read_value(r));
    // Only arrays of 2 or 3 elements are accepted. With 2 elements, c[2] stays empty and z is
    // nullopt, so [1, 2.5] gives x 1, y 2.5 and no z.
    if (v.kind == Value::Kind::Array && (v.items.size() == 2 || v.items.size() == 3)) {
        Position p;
        std::optional<float> c[3];
        bool all = true;
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            c[i] = number_of(v.items[i]);
            all = all && c[i].has_value();
        }
        if (all) {
            p.x = *c[0];
            p.y = *c[1];
            p.z = c[2];
            return p;
        }
    }
    // Any other shape, or any element that is not a number, ends in this one error for the
    // untagged Position.
    return core::Err{msgpack::no_untagged_variant("Position")};
}

Decoded<SetPeerPosition> decode_set_peer_position(ByteView bytes) {
    Reader r(bytes);
    SetPeerPosition out;
    ZARN_TRY(msgpack::read_record(r, kSetPeerPositionShape, [&](std::size_t, Reader& src) -> Decoded<void> {
        ZARN_TRY_ASSIGN(out.position, decode_position(src));
        return {};
    }));
    return out;
}

Decoded<JoinRoomResponse> decode_join_room_response(ByteView bytes) {
    Reader r(bytes);
    ZARN_TRY_ASSIGN(const Value v, msgpack::read_value(r));
    // The native form is tried first. Unknown keys are skipped, so {"peer_id": 7, "stream_id": 3,
    // "token": "t"} gives Native{7, 3}. {"peer_id": 7, "token": "t"} fails the native attempt,
    // because stream_id is missing, and then matches Web.
    if (auto native = try_fields(v, "peer_id", "stream_id", false)) {
        return JoinRoomResponse{JoinRoomResponse::Native{*native->a, *native->b}};
    }
    if (auto web = try_fields(v, "peer_id", "token", true)) {
        return JoinRoomResponse{JoinRoomResponse::Web{*web->a, std::move(*web->text)}};
    }
    return core::Err{msgpack::no_untagged_variant("JoinRoomResponse")};
}

Decoded<void> decode_unit_result(ByteView bytes) {
    Reader r(bytes);
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    // Only nil is accepted as the unit result.
    if (t.kind == Token::Kind::Nil) return {};
    return core::Err{msgpack::invalid_type(t, expect::kUnit)};
}

Decoded<std::string> decode_owned_string(ByteView bytes) {
    Reader r(bytes);
    return decode_owned_string(r);
}

}  // namespace zarn::room_protocol
