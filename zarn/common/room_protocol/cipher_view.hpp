// The encryption layer's own minimal reading of incoming RPC messages: which peers to forget.
// It builds none of the room records; it only learns that a "RoomStatusChanged" arrived and
// which peers a "RoomUpdated" reports as left.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/msgpack/decode_error.hpp"

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace zarn::room_protocol {

struct PeerEvent {
    struct PeerLeft {
        std::uint64_t peer_id;
        friend bool operator==(const PeerLeft&, const PeerLeft&) = default;
    };
    struct Reset {
        friend bool operator==(const Reset&, const Reset&) = default;
    };
    std::variant<PeerLeft, Reset> v;
    friend bool operator==(const PeerEvent&, const PeerEvent&) = default;
};

// Reads one whole MessagePack-RPC message. A "RoomStatusChanged" call gives one `Reset`; a
// "RoomUpdated" call gives one `PeerLeft` per "PeerLeft" update, in order (other kinds of
// update give nothing); anything else gives an empty list. Fails only when the envelope up to
// the method cannot be read; a problem in the params gives an empty list.
core::Result<std::vector<PeerEvent>, msgpack::MsgpackDecodeError> peer_events_from_rpc(std::span<const std::uint8_t> message);

// A position in a byte slice for `skip_msgpack_values`.
struct SkipReader {
    std::span<const std::uint8_t> bytes;
    std::uint64_t position = 0;
};

// Moves the position past `n` whole MessagePack values. Fails when the input ends where a
// marker is due (MarkerRead), inside a length field (DataRead "failed to fill whole buffer")
// or inside a value's payload (DataRead "unexpected end of file"), and on the marker 0xc1
// (DataRead "invalid data"). After a failure for short input the position is the end.
core::Result<void, msgpack::MsgpackDecodeError> skip_msgpack_values(SkipReader& reader, std::uint64_t n);

}  // namespace zarn::room_protocol
