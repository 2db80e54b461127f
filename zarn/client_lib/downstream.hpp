// The single exit of a connection pool: everything received for its rooms (room stream
// messages, the rooms' own status reports, voice datagrams) is handed to one consumer
// callback, synchronously, on the pool thread.
#pragma once

#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarn::client {

struct RoomHandle;

// The Joined update of a received "RoomUpdated": what the room's join state shows of it.
struct JoinedFacts {
    std::string customer;
    std::uint64_t own_peer_id = 0;
    std::vector<std::uint16_t> media_ids;
};

// What the room stream's dispatch has read of a received message on its way, so that the
// consumer need not read it again.
struct RpcFacts {
    // msgpack::decoded_cost of the message; 0 when it was not measured.
    std::size_t decoded_cost = 0;
    // A "RoomUpdated" whose updates were read (or failed to read): `joined` holds its first
    // Joined update, if it has one.
    bool room_updated = false;
    std::optional<JoinedFacts> joined;
    // The measure read the message through within the reader's budgets.
    bool reads = false;
};

// One MessagePack-RPC message of a room (received, or a status report framed as one).
struct RpcItem {
    std::shared_ptr<RoomHandle> room;
    SharedBytes message;
    RpcFacts facts = {};
};

// One received voice datagram for one of its media ids; the bytes are the whole datagram,
// shared (never copied) between the deliveries of its media ids.
struct DatagramItem {
    std::uint16_t media_id = 0;
    std::uint64_t peer_id = 0;  // the sending peer
    std::shared_ptr<RoomHandle> room;
    SharedBytes datagram;
};

using DownstreamItem = std::variant<RpcItem, DatagramItem>;

// The consumer. Called from the pool thread only, once per item; it must not wait for the
// pool thread.
struct Downstream {
    std::function<void(DownstreamItem)> callback;
};

std::shared_ptr<Downstream> new_downstream(std::function<void(DownstreamItem)> callback);

// Hands one item to the consumer.
void deliver(const Downstream& downstream, DownstreamItem item);

// Frames `status` as the notification [2, "RoomStatusChanged", {status, message?}] and
// delivers it as an RPC item of `room`.
void deliver_room_status(const Downstream& downstream, std::shared_ptr<RoomHandle> room,
                         const room_protocol::RoomStatusChanged& status);

}  // namespace zarn::client
