// The params of the room notifications and of the messages a client sends into a room.
#pragma once

#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/writer.hpp"
#include "zarn/common/room_protocol/peer_update.hpp"
#include "zarn/common/room_protocol/room_update.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::room_protocol {

using msgpack::ByteView;
using msgpack::RecordForm;

enum class RoomStatus : std::uint8_t { Joining = 0, Joined = 1, Closed = 2 };
std::string_view room_status_name(RoomStatus status);

// "RoomStatusChanged": made by the client library for the application, never sent to the server.
struct RoomStatusChanged {
    RoomStatus status = RoomStatus::Joining;
    std::optional<std::string> message;  // left out of the map when absent
    friend bool operator==(const RoomStatusChanged&, const RoomStatusChanged&) = default;
};

// "RoomUpdated".
struct RoomUpdated {
    std::vector<RoomUpdate> updates;
    friend bool operator==(const RoomUpdated&, const RoomUpdated&) = default;
};

// "PeerUpdated": the peer id with the update's entries in the same map.
struct PeerUpdated {
    std::uint64_t peer_id = 0;
    PeerUpdate update;
    friend bool operator==(const PeerUpdated&, const PeerUpdated&) = default;
};

// "MessageReceived".
struct MessageReceived {
    std::uint64_t sender_peer_id = 0;
    ByteBuf message;
    friend bool operator==(const MessageReceived&, const MessageReceived&) = default;
};

// "SendMessage".
struct SendMessage {
    std::optional<std::vector<std::uint64_t>> target_peer_ids;  // nil when absent
    ByteBuf message;
    friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// "UpdatePeer".
struct UpdatePeer {
    ByteBuf user_data;
    friend bool operator==(const UpdatePeer&, const UpdatePeer&) = default;
};

// Each decode reads the params bytes of one message with a fresh reader (nesting budget 1024);
// each encode appends one value to `out`.
Decoded<RoomStatusChanged> decode_room_status_changed(ByteView bytes);
void encode_room_status_changed(const RoomStatusChanged& record, ByteBuf& out);
Decoded<RoomStatus> decode_room_status(msgpack::Reader& r);

Decoded<RoomUpdated> decode_room_updated(ByteView bytes);
void encode_room_updated(const RoomUpdated& record, ByteBuf& out);

// Map form only; the entries other than "peer_id" make up the update.
Decoded<PeerUpdated> decode_peer_updated(ByteView bytes);
void encode_peer_updated(const PeerUpdated& record, ByteBuf& out);

Decoded<MessageReceived> decode_message_received(ByteView bytes);
void encode_message_received(const MessageReceived& record, ByteBuf& out);

Decoded<SendMessage> decode_send_message(ByteView bytes);
void encode_send_message(const SendMessage& record, ByteBuf& out);

// Accepts the map and the one-element array form.
Decoded<UpdatePeer> decode_update_peer(ByteView bytes);
// As a map {"user_data": bin}, or positionally as [bin] (the join's hand-off to the room filter).
void encode_update_peer(const UpdatePeer& record, ByteBuf& out, RecordForm form = RecordForm::Map);

// A list of peer ids: an array of unsigned integers, or a bin whose bytes are the ids.
Decoded<std::vector<std::uint64_t>> decode_peer_id_list(msgpack::Reader& r);
// A text: a str or a bin holding valid UTF-8.
Decoded<std::string> decode_owned_string(msgpack::Reader& r);

}  // namespace zarn::room_protocol
