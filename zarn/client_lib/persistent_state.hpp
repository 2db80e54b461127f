// The join data a room re-sends on every join, kept up to date from the room's own
// "UpdatePeer" and "SetPeerPosition" messages.
#pragma once

#include "zarn/common/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zarn::client {

struct PeerPosition {
    float x = 0;
    float y = 0;
    friend bool operator==(const PeerPosition&, const PeerPosition&) = default;
};

struct PersistentState {
    std::string room_id;
    SharedBytes user_data;
    PeerPosition position;
};

// PersistentState { room_id: "r", user_data: b"..", position: (x, y) }; long user data is
// cut after 64 bytes and followed by its length.
std::string persistent_state_debug(const PersistentState& state);

// Printable ASCII as itself, quotes and backslashes escaped, other bytes as \xNN.
std::string escape_bytes(std::span<const std::uint8_t> bytes, std::size_t limit = SIZE_MAX);

}  // namespace zarn::client
