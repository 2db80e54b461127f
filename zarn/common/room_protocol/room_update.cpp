/*
 * Decodes and encodes the entries of a room update list, one internally tagged record each.
 * Decoding takes two steps: read_tagged_content reads the outer map or array straight from the
 * reader, takes the "kind" tag out and keeps the other entries as buffered values.
 * decode_room_update_variant then builds the chosen alternative from those entries, using
 * read_buffered_fields and the per-variant field shapes. The tag may be a name, as text or bytes,
 * or an index from 0 to 4. Encoding always writes a map with "kind" first and then the variant's
 * fields. The name tables fix both the wire names and the variant indices, so they must keep the
 * order of RoomUpdate::v.
 */
#include "zarn/common/room_protocol/room_update.hpp"

#include "zarn/common/msgpack/utf8.hpp"

namespace zarn::room_protocol {

using msgpack::BufferedShape;
using msgpack::Reader;
using msgpack::Token;
using msgpack::Value;
namespace expect = msgpack::expect;

// Positions match the alternatives of RoomUpdate::v. encode_room_update indexes this table with
// update.v.index(), and match_room_update_kind returns positions in it, so reordering it changes
// the wire format.
const std::string_view kRoomUpdateKinds[5] = {"Joined", "Left", "UserDataChanged", "PeerJoined", "PeerLeft"};

namespace {

// Indexed by the LeaveReason value, so the order must follow the enum: 0 RoomClosing, 1
// ServerClosing, 2 PeerKicked.
constexpr std::string_view kLeaveReasons[] = {"RoomClosing", "ServerClosing", "PeerKicked"};
// The position of a name in these lists is the field number f passed to the callbacks in
// decode_room_update_variant; for example "media_ids" arrives as f == 1.
constexpr std::string_view kJoinedFields[] = {"room", "media_ids", "own_peer_id"};
constexpr std::string_view kLeftFields[] = {"reason"};
constexpr std::string_view kUserDataFields[] = {"user_data"};
constexpr std::string_view kPeerJoinedFields[] = {"peer"};
constexpr std::string_view kPeerLeftFields[] = {"peer_id"};
constexpr std::string_view kExpectUpdate = "internally tagged enum RoomUpdate";

// One shape per variant index, looked up as kVariantShapes[index], so the index must be below 5.
const BufferedShape kVariantShapes[5] = {
    {"struct variant RoomUpdate::Joined", kJoinedFields},
    {"struct variant RoomUpdate::Left", kLeftFields},
    {"struct variant RoomUpdate::UserDataChanged", kUserDataFields},
    {"struct variant RoomUpdate::PeerJoined", kPeerJoinedFields},
    {"struct variant RoomUpdate::PeerLeft", kPeerLeftFields},
};

// The tag value, read straight from the input.
Decoded<std::size_t> read_kind(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    // A text tag must be valid UTF-8 before it is matched by name. A bytes tag is matched as raw
    // bytes. An unsigned tag is taken as the index itself, so 4 gives PeerLeft and 5 fails as out
    // of range.
    if (t.kind == Token::Kind::Str) {
        if (!msgpack::is_utf8(t.data)) return core::Err{msgpack::invalid_utf8(t.data)};
        return match_room_update_kind(t.data);
    }
    if (t.kind == Token::Kind::Bin) return match_room_update_kind(t.data);
    if (t.kind == Token::Kind::Uint) {
        if (t.uint > 4) return core::Err{msgpack::invalid_value(t, expect::variant_index(5))};
        return static_cast<std::size_t>(t.uint);
    }
    return core::Err{msgpack::invalid_type(t, expect::kVariantIdentifier)};
}

// Only a text or bytes key spelled "kind" counts as the tag; a key of any other type is kept as an
// ordinary entry.
bool is_kind_key(const Value& key) { return key.is_text_or_bytes() && key.text() == "kind"; }

}  // namespace

// Requires index to be 0..4, as read_kind and match_room_update_kind give. Each case starts from
// an empty record and fills it in the field callback. A failed field read returns its error at
// once, and no update is produced.
Decoded<RoomUpdate> decode_room_update_variant(std::size_t index, std::span<const Value> rest, bool is_map) {
    RoomUpdate out;
    const BufferedShape& shape = kVariantShapes[index];
    switch (index) {
        case 0: {
            // Joined, Left and PeerLeft have members without initialisers, so the {} here zeroes
            // them before any field is read.
            RoomUpdate::Joined j{};
            ZARN_TRY(msgpack::read_buffered_fields(rest, is_map, shape, [&](std::size_t f, const Value& v) -> Decoded<void> {
                if (f == 0) {
                    ZARN_TRY_ASSIGN(j.room, decode_room(v));
                } else if (f == 1) {
                    // Each id must fit in 16 bits; 70000 fails with a u16 expectation instead of
                    // wrapping to 4464.
                    ZARN_TRY_ASSIGN(j.media_ids, msgpack::value_list<std::uint16_t>(v, [](const Value& x) -> Decoded<std::uint16_t> {
                        ZARN_TRY_ASSIGN(const std::uint64_t id, msgpack::value_uint(x, 0xffff, expect::kU16));
                        return static_cast<std::uint16_t>(id);
                    }));
                } else {
                    ZARN_TRY_ASSIGN(j.own_peer_id, msgpack::value_uint(v, UINT64_MAX, expect::kU64));
                }
                return {};
            }));
            out.v = std::move(j);
            return out;
        }
        case 1: {
            RoomUpdate::Left l{};
            // Left has one field, so the field number is ignored; the same holds for the cases
            // below.
            ZARN_TRY(msgpack::read_buffered_fields(rest, is_map, shape, [&](std::size_t, const Value& v) -> Decoded<void> {
                ZARN_TRY_ASSIGN(l.reason, decode_leave_reason(v));
                return {};
            }));
            out.v = l;
            return out;
        }
        case 2: {
            RoomUpdate::UserDataChanged u;
            ZARN_TRY(msgpack::read_buffered_fields(rest, is_map, shape, [&](std::size_t, const Value& v) -> Decoded<void> {
                ZARN_TRY_ASSIGN(u.user_data, msgpack::value_byte_string(v));
                return {};
            }));
            out.v = std::move(u);
            return out;
        }
        case 3: {
            RoomUpdate::PeerJoined p;
            ZARN_TRY(msgpack::read_buffered_fields(rest, is_map, shape, [&](std::size_t, const Value& v) -> Decoded<void> {
                ZARN_TRY_ASSIGN(p.peer, decode_peer(v));
                return {};
            }));
            out.v = std::move(p);
            return out;
        }
        default: {
            RoomUpdate::PeerLeft p{};
            ZARN_TRY(msgpack::read_buffered_fields(rest, is_map, shape, [&](std::size_t, const Value& v) -> Decoded<void> {
                ZARN_TRY_ASSIGN(p.peer_id, msgpack::value_uint(v, UINT64_MAX, expect::kU64));
                return {};
            }));
            out.v = p;
            return out;
        }
    }
}

// Does no range check; reason must be one of the three enum values.
std::string_view leave_reason_name(LeaveReason reason) { return kLeaveReasons[static_cast<std::size_t>(reason)]; }

Decoded<std::size_t> match_room_update_kind(msgpack::ByteView name) {
    // The bytes are compared as they stand, so a name sent as bin matches just as the same name
    // sent as str. An unknown name is reported in lossy UTF-8, together with the list of known
    // names.
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    for (std::size_t i = 0; i < 5; ++i) {
        if (kRoomUpdateKinds[i] == text) return i;
    }
    return core::Err{msgpack::unknown_variant(msgpack::utf8_lossy(name), kRoomUpdateKinds)};
}

Decoded<LeaveReason> match_leave_reason(msgpack::ByteView name) {
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    for (std::size_t i = 0; i < 3; ++i) {
        if (kLeaveReasons[i] == text) return static_cast<LeaveReason>(i);
    }
    return core::Err{msgpack::unknown_variant(msgpack::utf8_lossy(name), kLeaveReasons)};
}

Decoded<LeaveReason> decode_leave_reason(const Value& v) {
    // A bare string names the reason directly.
    if (v.kind == Value::Kind::Str) return match_leave_reason(v.data);
    if (v.kind == Value::Kind::Map) {
        // Map form: exactly one entry whose key is the reason and whose value is unit content, so
        // {"PeerKicked": nil} gives PeerKicked.
        if (v.map_size() != 1) return core::Err{msgpack::invalid_value(msgpack::found::kMap, expect::kSingleKeyMap)};
        const Value& key = v.items[0];
        std::size_t i = 0;
        // A text or bytes key is matched by name; any other key goes to value_variant, which takes
        // it as a position in kLeaveReasons.
        if (key.is_text_or_bytes()) {
            ZARN_TRY_ASSIGN(const LeaveReason named, match_leave_reason(key.data));
            i = static_cast<std::size_t>(named);
        } else {
            ZARN_TRY_ASSIGN(i, msgpack::value_variant(key, kLeaveReasons));
        }
        const Value& unit = v.items[1];
        // Both nil and an empty map count as the unit content.
        const bool is_unit = unit.kind == Value::Kind::Nil || (unit.kind == Value::Kind::Map && unit.items.empty());
        if (!is_unit) return core::Err{msgpack::invalid_type(msgpack::describe(unit), expect::kUnit)};
        return static_cast<LeaveReason>(i);
    }
    return core::Err{msgpack::invalid_type(msgpack::describe(v), expect::kStringOrMap)};
}

Decoded<TaggedContent> read_tagged_content(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    TaggedContent out;
    if (t.kind == Token::Kind::Map) {
        out.is_map = true;
        bool have_kind = false;
        out.rest.reserve(2 * r.reservation(t.uint, 2 * sizeof(Value)));
        for (std::uint64_t i = 0; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(Value key, msgpack::read_value(r));
            // The "kind" entry may stand anywhere in the map. Its value is read straight from the
            // reader by read_kind and is never buffered, so rest keeps only the other key/value
            // pairs, in input order. A second "kind" fails as a duplicate.
            if (is_kind_key(key)) {
                if (have_kind) return core::Err{msgpack::duplicate_field("kind")};
                ZARN_TRY_ASSIGN(out.index, read_kind(r));
                have_kind = true;
                continue;
            }
            ZARN_TRY_ASSIGN(Value val, msgpack::read_value(r));
            out.rest.push_back(std::move(key));
            out.rest.push_back(std::move(val));
        }
        // A map with no "kind" fails, even if all its other entries are valid.
        if (!have_kind) return core::Err{msgpack::missing_field("kind")};
    } else if (t.kind == Token::Kind::Array) {
        // Array form: the first element is the tag, and the elements after it are buffered as
        // positional fields. An empty array has no tag.
        if (t.uint == 0) return core::Err{msgpack::missing_field("kind")};
        ZARN_TRY_ASSIGN(out.index, read_kind(r));
        out.rest.reserve(r.reservation(t.uint - 1, sizeof(Value)));
        for (std::uint64_t i = 1; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(Value val, msgpack::read_value(r));
            out.rest.push_back(std::move(val));
        }
    } else {
        return core::Err{msgpack::invalid_type(t, kExpectUpdate)};
    }
    r.leave();
    return out;
}

Decoded<RoomUpdate> decode_room_update(Reader& r) {
    // The buffered entries borrow the reader's input, so they are turned into owned records here
    // while that input is still alive.
    ZARN_TRY_ASSIGN(const TaggedContent content, read_tagged_content(r));
    return decode_room_update_variant(content.index, content.rest, content.is_map);
}

Decoded<std::vector<RoomUpdate>> decode_room_update_list(Reader& r) {
    return msgpack::read_list<RoomUpdate>(r, [](Reader& src) { return decode_room_update(src); });
}

void encode_room_update(const RoomUpdate& update, ByteBuf& out) {
    const std::size_t index = update.v.index();
    // 0x84 and 0x82 are MessagePack fixmap headers for 4 and 2 entries. Joined writes "kind" plus
    // three fields; every other variant writes "kind" plus one. Adding a field to a variant means
    // changing this count.
    out.push_back(index == 0 ? 0x84 : 0x82);
    msgpack::write_str(out, "kind");
    msgpack::write_str(out, kRoomUpdateKinds[index]);
    if (const auto* j = std::get_if<RoomUpdate::Joined>(&update.v)) {
        msgpack::write_str(out, "room");
        encode_room(j->room, out);
        msgpack::write_str(out, "media_ids");
        msgpack::write_array_header(out, j->media_ids.size());
        for (std::uint16_t id : j->media_ids) msgpack::write_uint(out, id);
        msgpack::write_str(out, "own_peer_id");
        msgpack::write_uint(out, j->own_peer_id);
    } else if (const auto* l = std::get_if<RoomUpdate::Left>(&update.v)) {
        msgpack::write_str(out, "reason");
        // The reason goes out as its bare name, which is the string form decode_leave_reason
        // accepts.
        msgpack::write_str(out, leave_reason_name(l->reason));
    } else if (const auto* u = std::get_if<RoomUpdate::UserDataChanged>(&update.v)) {
        msgpack::write_str(out, "user_data");
        // user_data is written as bin; on decode, value_byte_string reads it back.
        msgpack::write_bin(out, u->user_data);
    } else if (const auto* p = std::get_if<RoomUpdate::PeerJoined>(&update.v)) {
        msgpack::write_str(out, "peer");
        encode_peer(p->peer, out);
    } else if (const auto* pl = std::get_if<RoomUpdate::PeerLeft>(&update.v)) {
        msgpack::write_str(out, "peer_id");
        msgpack::write_uint(out, pl->peer_id);
    }
}

}  // namespace zarn::room_protocol
