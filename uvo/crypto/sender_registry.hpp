// The process-wide room sender registry: from a room reference id to what reaches that room
// from code that holds only the id (the cipher's re-key request and its "PeerUpdated"
// injection). The registry holds each record weakly; the room's Python object holds it
// strongly, so a released room can no longer be reached.
//
// Thread-safe: insert and remove take the write lock, get the read lock. The registry is
// bounded by the rooms that hold a record: one entry per live room joined with a cipher.
#pragma once

#include "zarn/client_lib/room.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <cstdint>
#include <memory>

namespace uvo::crypto {

// The sending end of a room's RPC queue, read by the application like any other RPC. The queue
// keeps to its own bounds (in messages and in bytes, dropping its oldest messages past them) and
// drops what is pushed once it has ended; pushing never waits. Thread-safe.
class RpcQueueSender {
public:
    virtual ~RpcQueueSender() = default;
    virtual void push(zarn::SharedBytes message) const = 0;
};

struct RoomSender {
    // Keeps the room's command queue open while the record lives.
    std::shared_ptr<zarn::client::RoomHandle> handle;
    // Keeps the room's RPC queue open while the record lives.
    std::shared_ptr<const RpcQueueSender> rpc_queue;
};

using SharedRoomSender = std::shared_ptr<const RoomSender>;

// Replaces any entry of the same id.
void room_sender_registry_insert(std::uint64_t room_ref, const SharedRoomSender& sender);
void room_sender_registry_remove(std::uint64_t room_ref);
// None when the room is not registered or its record has been released.
SharedRoomSender room_sender_registry_get(std::uint64_t room_ref);

}  // namespace uvo::crypto
