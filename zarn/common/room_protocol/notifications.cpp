/*
 * Decodes and encodes the params of the room notifications and the messages a client sends into a
 * room, all as MessagePack maps. Most decoders run msgpack::read_record with a static RecordShape;
 * its callback gets the index of each recognised field in the shape's name list and stores the
 * value into the record. PeerUpdated is read by hand instead, because its map mixes "peer_id" with
 * the flattened entries of a PeerUpdate, which read_peer_update decodes from buffered Values.
 * Encoders append a map header and then the fields in a fixed order, so input key order never
 * carries through.
 */
#include "zarn/common/room_protocol/notifications.hpp"

#include "zarn/common/msgpack/utf8.hpp"
#include "zarn/common/msgpack/value.hpp"

namespace zarn::room_protocol {

using msgpack::Reader;
using msgpack::RecordShape;
using msgpack::Token;
using msgpack::Value;
namespace expect = msgpack::expect;

namespace {

// Indexed by the RoomStatus value, so the order must stay Joining, Joined, Closed as in the enum;
// room_status_name and decode_room_status both rely on it.
constexpr std::string_view kStatusNames[] = {"Joining", "Joined", "Closed"};
constexpr std::string_view kStatusChangedFields[] = {"status", "message"};
constexpr std::string_view kRoomUpdatedFields[] = {"updates"};
constexpr std::string_view kMessageReceivedFields[] = {"sender_peer_id", "message"};
constexpr std::string_view kSendMessageFields[] = {"target_peer_ids", "message"};
constexpr std::string_view kUpdatePeerFields[] = {"user_data"};

// The third argument sets bit 1, the position of "message" in the field list, which is the field
// encode_room_status_changed leaves out when absent; SendMessage's shape likewise sets bit 0 for
// "target_peer_ids".
const RecordShape kStatusChangedShape{"RoomStatusChanged", kStatusChangedFields, 1u << 1};
const RecordShape kRoomUpdatedShape{"RoomUpdated", kRoomUpdatedFields};
const RecordShape kMessageReceivedShape{"MessageReceived", kMessageReceivedFields};
const RecordShape kSendMessageShape{"SendMessage", kSendMessageFields, 1u << 0};
const RecordShape kUpdatePeerShape{"UpdatePeer", kUpdatePeerFields};

}  // namespace

std::string_view room_status_name(RoomStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

Decoded<RoomStatus> decode_room_status(Reader& r) {
    // read_unit_enum yields the position of the name in kStatusNames: "Closed" gives 2, which is
    // RoomStatus::Closed.
    ZARN_TRY_ASSIGN(const std::size_t i, msgpack::read_unit_enum(r, kStatusNames));
    return static_cast<RoomStatus>(i);
}

Decoded<std::string> decode_owned_string(Reader& r) { return msgpack::read_text(r); }

Decoded<std::vector<std::uint64_t>> decode_peer_id_list(Reader& r) {
    return msgpack::read_list<std::uint64_t>(r, [](Reader& src) { return msgpack::read_uint(src, UINT64_MAX, expect::kU64); });
}

Decoded<RoomStatusChanged> decode_room_status_changed(ByteView bytes) {
    Reader r(bytes);
    RoomStatusChanged out;
    ZARN_TRY(msgpack::read_record(r, kStatusChangedShape, [&](std::size_t f, Reader& src) -> Decoded<void> {
        if (f == 0) {
            ZARN_TRY_ASSIGN(out.status, decode_room_status(src));
        } else if (src.take_nil()) {
            out.message.reset();
        } else {
            ZARN_TRY_ASSIGN(out.message, decode_owned_string(src));
        }
        return {};
    }));
    return out;
}

void encode_room_status_changed(const RoomStatusChanged& record, ByteBuf& out) {
    // 0x81 and 0x82 are fixmap headers for one and two entries; the count must match whether
    // "message" is written below.
    out.push_back(record.message ? 0x82 : 0x81);
    msgpack::write_str(out, "status");
    msgpack::write_str(out, room_status_name(record.status));
    if (record.message) {
        msgpack::write_str(out, "message");
        msgpack::write_str(out, *record.message);
    }
}

Decoded<RoomUpdated> decode_room_updated(ByteView bytes) {
    Reader r(bytes);
    RoomUpdated out;
    ZARN_TRY(msgpack::read_record(r, kRoomUpdatedShape, [&](std::size_t, Reader& src) -> Decoded<void> {
        ZARN_TRY_ASSIGN(out.updates, decode_room_update_list(src));
        return {};
    }));
    return out;
}

void encode_room_updated(const RoomUpdated& record, ByteBuf& out) {
    out.push_back(0x81);
    msgpack::write_str(out, "updates");
    msgpack::write_array_header(out, record.updates.size());
    for (const RoomUpdate& u : record.updates) encode_room_update(u, out);
}

Decoded<PeerUpdated> decode_peer_updated(ByteView bytes) {
    Reader r(bytes);
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind != Token::Kind::Map) return core::Err{msgpack::invalid_type(t, "struct PeerUpdated")};
    std::optional<std::uint64_t> peer_id;
    std::vector<Value> entries;
    // Keys and values are kept alternately in one vector, hence twice the entry count the reader
    // allows for.
    entries.reserve(2 * r.reservation(t.uint, 2 * sizeof(Value)));
    for (std::uint64_t i = 0; i < t.uint; ++i) {
        ZARN_TRY_ASSIGN(const Token kt, r.read_token());
        // A map or array key is rejected. Scalar keys other than "peer_id" are buffered with their
        // values, so read_peer_update sees them only after the whole map is read, wherever
        // "peer_id" sits.
        if (kt.is_container()) return core::Err{msgpack::invalid_type(kt, expect::kFieldIdentifier)};
        if ((kt.kind == Token::Kind::Str || kt.kind == Token::Kind::Bin) &&
            std::string_view(reinterpret_cast<const char*>(kt.data.data()), kt.data.size()) == "peer_id") {
            // A second "peer_id" is an error rather than overwriting the first.
            if (peer_id) return core::Err{msgpack::duplicate_field("peer_id")};
            ZARN_TRY_ASSIGN(peer_id, msgpack::read_uint(r, UINT64_MAX, expect::kU64));
            continue;
        }
        Value key = msgpack::scalar_value(kt);
        ZARN_TRY_ASSIGN(Value val, msgpack::read_value(r));
        entries.push_back(std::move(key));
        entries.push_back(std::move(val));
    }
    r.leave();
    // Checked only once the whole map is read; any error among the entries is returned first.
    if (!peer_id) return core::Err{msgpack::missing_field("peer_id")};
    ZARN_TRY_ASSIGN(PeerUpdate update, read_peer_update(entries));
    return PeerUpdated{*peer_id, std::move(update)};
}

void encode_peer_updated(const PeerUpdated& record, ByteBuf& out) {
    // The number of entries is known only once they are written.
    ByteBuf entries;
    entries.reserve(128);
    std::size_t count = 0;
    msgpack::write_str(entries, "peer_id");
    msgpack::write_uint(entries, record.peer_id);
    // count tallies keys and values separately and is halved for the header: a UserDataChanged
    // update adds 4 to these 2, giving a map of 3 entries.
    count += 2;
    count += write_peer_update_entries(record.update, entries);
    msgpack::write_map_header(out, count / 2);
    out.insert(out.end(), entries.begin(), entries.end());
}

Decoded<MessageReceived> decode_message_received(ByteView bytes) {
    Reader r(bytes);
    MessageReceived out;
    ZARN_TRY(msgpack::read_record(r, kMessageReceivedShape, [&](std::size_t f, Reader& src) -> Decoded<void> {
        if (f == 0) {
            ZARN_TRY_ASSIGN(out.sender_peer_id, msgpack::read_uint(src, UINT64_MAX, expect::kU64));
        } else {
            ZARN_TRY_ASSIGN(out.message, msgpack::read_byte_string(src));
        }
        return {};
    }));
    return out;
}

void encode_message_received(const MessageReceived& record, ByteBuf& out) {
    out.push_back(0x82);
    msgpack::write_str(out, "sender_peer_id");
    msgpack::write_uint(out, record.sender_peer_id);
    msgpack::write_str(out, "message");
    msgpack::write_bin(out, record.message);
}

Decoded<SendMessage> decode_send_message(ByteView bytes) {
    Reader r(bytes);
    SendMessage out;
    ZARN_TRY(msgpack::read_record(r, kSendMessageShape, [&](std::size_t f, Reader& src) -> Decoded<void> {
        if (f == 0) {
            // nil gives nullopt, kept distinct from an empty list; encode_send_message writes nil
            // back for it, so the key is always present.
            if (src.take_nil()) {
                out.target_peer_ids.reset();
            } else {
                ZARN_TRY_ASSIGN(out.target_peer_ids, decode_peer_id_list(src));
            }
        } else {
            ZARN_TRY_ASSIGN(out.message, msgpack::read_byte_string(src));
        }
        return {};
    }));
    return out;
}

void encode_send_message(const SendMessage& record, ByteBuf& out) {
    // Always two entries, since absent target ids are written as nil rather than left out.
    out.push_back(0x82);
    msgpack::write_str(out, "target_peer_ids");
    if (record.target_peer_ids) {
        msgpack::write_array_header(out, record.target_peer_ids->size());
        for (std::uint64_t id : *record.target_peer_ids) msgpack::write_uint(out, id);
    } else {
        msgpack::write_nil(out);
    }
    msgpack::write_str(out, "message");
    msgpack::write_bin(out, record.message);
}

Decoded<UpdatePeer> decode_update_peer(ByteView bytes) {
    Reader r(bytes);
    UpdatePeer out;
    ZARN_TRY(msgpack::read_record(r, kUpdatePeerShape, [&](std::size_t, Reader& src) -> Decoded<void> {
        ZARN_TRY_ASSIGN(out.user_data, msgpack::read_byte_string(src));
        return {};
    }));
    return out;
}

void encode_update_peer(const UpdatePeer& record, ByteBuf& out, RecordForm form) {
    // The map form is fixmap 0x81 plus the key; 0x91 is a one-element fixarray. Both forms end
    // with the same bin.
    if (form == RecordForm::Map) {
        out.push_back(0x81);
        msgpack::write_str(out, "user_data");
    } else {
        out.push_back(0x91);
    }
    msgpack::write_bin(out, record.user_data);
}

}  // namespace zarn::room_protocol
