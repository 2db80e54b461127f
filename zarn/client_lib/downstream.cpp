/*
 * Wraps the pool's consumer callback and hands items to it. A room's status report is framed as a
 * room-stream RPC message, so the consumer receives it on the same path as received messages.
 */
#include "zarn/client_lib/downstream.hpp"

#include "zarn/client_lib/room.hpp"
#include "zarn/common/room_protocol/session.hpp"

namespace zarn::client {

std::shared_ptr<Downstream> new_downstream(std::function<void(DownstreamItem)> callback) {
    return std::make_shared<Downstream>(Downstream{std::move(callback)});
}

void deliver(const Downstream& downstream, DownstreamItem item) {
    // With an empty callback, every item is silently dropped.
    if (downstream.callback) downstream.callback(std::move(item));
}

void deliver_room_status(const Downstream& downstream, std::shared_ptr<RoomHandle> room,
                         const room_protocol::RoomStatusChanged& status) {
    deliver(downstream, RpcItem{std::move(room), room_protocol::encode_rpc_message(std::nullopt, status)});
}

}  // namespace zarn::client
