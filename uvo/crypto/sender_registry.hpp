// The process-wide room sender registry: from a room reference id to what reaches that room
// from code that holds only the id (the cipher's re-key request and its "PeerUpdated"
// injection). The registry holds each record weakly; the room's Python object holds it
// strongly, so a released room can no longer be reached.
//
// Thread-safe: insert and remove take the write lock, get the read lock. The registry is
// bounded by the rooms that hold a record: one entry per live room joined with a cipher.
#pragma once

#include "zarn/client_lib/room.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace uvo::crypto {

// The sending end of a room's RPC queue, read by the application like any other RPC.
using RpcQueueSender = zarn::runtime::Sender<zarn::SharedBytes>;

// What a room's RPC queue holds at most while the application does not read it; past that the
// oldest messages go. Room messages are kept far longer than voice, so only a room that is
// never read loses any.
inline constexpr std::size_t kMaxQueuedRoomRpcs = 65536;

struct RoomSender {
    // Keeps the room's command queue open while the record lives.
    std::shared_ptr<zarn::client::RoomHandle> handle;
    RpcQueueSender rpc_queue;
    std::size_t rpc_queue_limit = kMaxQueuedRoomRpcs;
};

using SharedRoomSender = std::shared_ptr<const RoomSender>;

// Replaces any entry of the same id.
void room_sender_registry_insert(std::uint64_t room_ref, const SharedRoomSender& sender);
void room_sender_registry_remove(std::uint64_t room_ref);
// None when the room is not registered or its record has been released.
SharedRoomSender room_sender_registry_get(std::uint64_t room_ref);

}  // namespace uvo::crypto
