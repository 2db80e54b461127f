// The room stream while a room is joined: every message passes here in both directions.
// Incoming messages are decoded, offered to the room's filter, shown to the incoming
// handlers (which keep the routing data) and delivered to the pool's consumer; outgoing
// ones are decoded, shown to the outgoing handlers (which keep the join data), offered to
// the filter and queued on the stream's writer. The join filter lets the same filter see
// the user data of every join.
//
// Everything here runs inside the room task on the pool thread; the filter is called with
// no lock held.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/client_lib/persistent_state.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/client_lib/rpc_filter.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zarn::client {

struct PoolShared;

// A failure of the room stream's dispatch, with its display text.
struct RoomRpcError {
    std::string text;
    std::string display() const { return text; }
};

// What the handlers work on during one session.
struct SessionContext {
    Connection connection;
    std::weak_ptr<RoomHandle> room;
    std::shared_ptr<PersistentStateCell> state;
    std::shared_ptr<ConnectionCell> connection_cell;
};

// A handler sees the raw params of one intercepted call.
using RoomRpcHandler = std::function<void(const SessionContext&, rpc::Bytes params)>;

// Method names hashed with a seed chosen at random per map.
struct SeededNameHash {
    using is_transparent = void;
    std::uint64_t seed = 0;
    std::size_t operator()(std::string_view name) const noexcept;
};
struct NameEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using HandlerMap = std::unordered_map<std::string, RoomRpcHandler, SeededNameHash, NameEqual>;

struct RoomDispatcher {
    HandlerMap incoming;
    HandlerMap outgoing;
    SharedRpcFilter filter;
    std::weak_ptr<PoolShared> pool;
    SessionContext context;
    // Set when the session ends: a message not yet delivered, its filter still at work or not, is
    // then dropped.
    bool session_over = false;
};

// A dispatcher with the room's handlers: outgoing "SetPeerPosition" and "UpdatePeer", incoming
// "PeerUpdated". An incoming "RoomUpdated" is read by the delivery itself, which hands its first
// Joined update to the consumer with the message (RpcFacts).
RoomDispatcher room_dispatcher(SharedRpcFilter filter, std::weak_ptr<PoolShared> pool, SessionContext context);

// One message received on the room stream. A message whose decoded cost passes
// msgpack::kDecodedCostBudget is refused before anything of it is built, as the stream's reader
// refuses one over rpc::kMaxRpcMessageSize: a WARN, and the error ends the session.
core::Result<void, RoomRpcError> receive_room_rpc(RoomDispatcher& dispatcher, SharedBytes message);
// The same for the room task: the filter may have its work done elsewhere, and the task waits
// for it without holding up the pool thread.
asio::awaitable<core::Result<void, RoomRpcError>> receive_room_rpc_async(std::shared_ptr<RoomDispatcher> dispatcher,
                                                                         SharedBytes message);
// One message to send on the room stream.
core::Result<void, RoomRpcError> send_room_rpc(const rpc::StreamWriter& writer, RoomDispatcher& dispatcher,
                                               SharedBytes message);
// The join filter: the join data as the filter lets it go ("user dropped join_room",
// "filter substantially changed request; {}").
core::Result<PersistentState, RoomRpcError> room_update_peer(const PersistentState& state, const SharedRpcFilter& filter);

}  // namespace zarn::client
