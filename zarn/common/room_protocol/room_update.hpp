// Room updates (the entries of a "RoomUpdated" notification) and the reason for leaving.
#pragma once

#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/room_protocol/records.hpp"

#include <cstdint>
#include <variant>
#include <vector>

namespace zarn::room_protocol {

enum class LeaveReason : std::uint8_t { RoomClosing = 0, ServerClosing = 1, PeerKicked = 2 };
std::string_view leave_reason_name(LeaveReason reason);

struct RoomUpdate {
    struct Joined {
        Room room;
        std::vector<std::uint16_t> media_ids;
        std::uint64_t own_peer_id;
        friend bool operator==(const Joined&, const Joined&) = default;
    };
    struct Left {
        LeaveReason reason;
        friend bool operator==(const Left&, const Left&) = default;
    };
    struct UserDataChanged {
        ByteBuf user_data;
        friend bool operator==(const UserDataChanged&, const UserDataChanged&) = default;
    };
    struct PeerJoined {
        Peer peer;
        friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
    };
    struct PeerLeft {
        std::uint64_t peer_id;
        friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
    };

    // Members of the variants are plain (no initialisers) so that the variants stay
    // default-constructible; value-initialise them with {}.
    // Alternatives in variant index order: Joined 0, Left 1, UserDataChanged 2, PeerJoined 3, PeerLeft 4.
    std::variant<Joined, Left, UserDataChanged, PeerJoined, PeerLeft> v;

    friend bool operator==(const RoomUpdate&, const RoomUpdate&) = default;
};

// The wire names of the variants, in index order.
extern const std::string_view kRoomUpdateKinds[5];

// Appends one update as a map: "kind" and the variant's name, then its fields.
void encode_room_update(const RoomUpdate& update, ByteBuf& out);

// Reads a list of updates (an array, or a bin whose bytes are the elements).
Decoded<std::vector<RoomUpdate>> decode_room_update_list(msgpack::Reader& r);
// Reads one update: `read_tagged_content`, then `decode_room_update_variant`.
Decoded<RoomUpdate> decode_room_update(msgpack::Reader& r);

// An internally tagged record read up to its tag: the variant index and the other entries
// as buffered values (keys and values alternating for a map, the elements after the tag
// for an array). The buffered values borrow the reader's input.
struct TaggedContent {
    std::size_t index = 0;
    std::vector<msgpack::Value> rest;
    bool is_map = false;
};
Decoded<TaggedContent> read_tagged_content(msgpack::Reader& r);
// Builds the variant `index` from the buffered rest.
Decoded<RoomUpdate> decode_room_update_variant(std::size_t index, std::span<const msgpack::Value> rest, bool is_map);
// The index of a variant name (text or bytes), 0..4.
Decoded<std::size_t> match_room_update_kind(msgpack::ByteView name);
// A leave reason from its name (text or bytes).
Decoded<LeaveReason> match_leave_reason(msgpack::ByteView name);
// A leave reason from a buffered value: its name, or a one-entry map from its name or index to nil.
Decoded<LeaveReason> decode_leave_reason(const msgpack::Value& value);

}  // namespace zarn::room_protocol
