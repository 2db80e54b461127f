// Peer updates: what changed about one peer, carried flattened in "PeerUpdated".
#pragma once

#include "zarn/common/room_protocol/records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace zarn::room_protocol {

struct PeerUpdate {
    struct UserDataChanged {
        ByteBuf user_data;
        friend bool operator==(const UserDataChanged&, const UserDataChanged&) = default;
    };
    struct MediaStarted {
        Media media;
        PropertyValue properties;
        friend bool operator==(const MediaStarted&, const MediaStarted&) = default;
    };
    struct MediaStopped {
        std::uint16_t media_id;
        friend bool operator==(const MediaStopped&, const MediaStopped&) = default;
    };
    struct TagsChanged {
        std::vector<std::string> tags;
        friend bool operator==(const TagsChanged&, const TagsChanged&) = default;
    };

    // Alternatives in variant index order: UserDataChanged 0, MediaStarted 1, MediaStopped 2, TagsChanged 3.
    std::variant<UserDataChanged, MediaStarted, MediaStopped, TagsChanged> v;

    friend bool operator==(const PeerUpdate&, const PeerUpdate&) = default;
};

extern const std::string_view kPeerUpdateKinds[4];

// Builds the update from the entries of a "PeerUpdated" map other than "peer_id": buffered
// keys and values alternating, in wire order.
Decoded<PeerUpdate> read_peer_update(std::span<const msgpack::Value> entries);
// The index of a variant name (text or bytes), 0..3.
Decoded<std::size_t> match_peer_update_kind(msgpack::ByteView name);
// Appends the entries "kind", then the variant's fields (keys and values), and returns how
// many keys and values were written.
std::size_t write_peer_update_entries(const PeerUpdate& update, ByteBuf& out);

}  // namespace zarn::room_protocol
