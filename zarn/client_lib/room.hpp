// The client half of a room: the shared handle through which any thread reaches a room
// without waiting (queue a command, send a voice datagram on its current connection, read
// that connection's statistics), the room's command queue, its two cells, and the status
// report by which the room task tells the pool's consumer how the room is doing.
//
// The room task (the other half) runs on the pool thread; room_new builds both halves and
// nothing runs until the pool spawns the task.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/persistent_state.hpp"
#include "zarn/client_lib/rpc_filter.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/runtime/watch.hpp"
#include "zarn/common/shared_bytes.hpp"
#include "zarn/common/token/jwt.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zarn::client {

struct PoolShared;

// The pool's shutdown signals, shared by the pool loop and its rooms. `closing` ends every
// room that is joining or waiting between attempts; `halt` ends whatever room task is
// still running when the shutdown's time is nearly up.
struct PoolStop {
    runtime::Event closing;
    runtime::Event halt;
};

// The commands of a room task.
struct SendRpc {
    SharedBytes message;  // one complete MessagePack-RPC message
};
struct RefreshPeer {};
struct CloseRoom {};
using RoomCommand = std::variant<SendRpc, RefreshPeer, CloseRoom>;

// The room's connection while the server has confirmed its join, with the own peer id.
struct CurrentConnection {
    WeakConnection connection;
    std::uint64_t peer_id = 0;
};

// The current-connection cell: written by the room task only, read from any thread under
// a read lock held for one upgrade and one send.
class ConnectionCell {
public:
    void set(std::optional<CurrentConnection> value);
    // Calls `f(Connection&, peer id)` under the read lock when the cell holds a connection
    // that still upgrades; false otherwise.
    template <class F>
    bool with_connection(F&& f) const {
        std::shared_lock lock(mutex_);
        if (!value_) return false;
        auto c = value_->connection.upgrade();
        if (!c) return false;
        f(*c, value_->peer_id);
        return true;
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<CurrentConnection> value_;
};

using PersistentStateCell = runtime::Watch<PersistentState>;

// The room messages that the application has sent on a room and that are not yet on the wire
// (in the room's command queue while it joins, or in its room stream's write queue while the
// server withholds credit), counted against bounds of the same size as the incoming queue's:
// a message holds its share until the last copy of its bytes is gone. Thread-safe.
class OutgoingRpcs : public std::enable_shared_from_this<OutgoingRpcs> {
public:
    static constexpr std::size_t kMaxItems = 65536;
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;
    // The error text of a message past the bounds while others wait.
    static constexpr std::string_view kFullText =
        "too many room messages are waiting to be sent (at most 65536 messages and 16777216 bytes); "
        "send again once some have gone out";
    // The error text of a message that alone is larger than the bound in bytes: it never fits.
    static constexpr std::string_view kTooLargeText =
        "the room message is larger than the 16777216 bytes that may wait to be sent; it can never be sent";

    // The message, holding its share from now on; the refusal's text when it would pass either bound.
    core::Result<SharedBytes, std::string_view> admit(SharedBytes message);
    // The messages admitted that have not gone yet (sent and let go, or dropped).
    std::size_t waiting();

private:
    void release(std::size_t bytes) noexcept;

    std::mutex mutex_;
    std::size_t items_ = 0;
    std::size_t bytes_ = 0;
};

struct RoomHandle {
    std::string room_id;  // never changes
    runtime::Sender<RoomCommand> commands;
    std::shared_ptr<const ConnectionCell> connection;
    std::uint64_t id = 0;  // the room reference id
    // Set by room_close beside its CloseRoom command: a room that is joining or waiting between
    // attempts sees it at once, where it takes no command.
    std::shared_ptr<runtime::Event> close_requested = std::make_shared<runtime::Event>();
    std::shared_ptr<OutgoingRpcs> outgoing = std::make_shared<OutgoingRpcs>();
};

// What the room task owns: everything room_new hands it.
struct RoomTaskState {
    std::optional<std::string> gateway;
    std::weak_ptr<PoolShared> pool;
    std::weak_ptr<RoomHandle> room;
    std::uint64_t room_ref_id = 0;
    runtime::Receiver<RoomCommand> commands;
    std::shared_ptr<PersistentStateCell> state;
    std::shared_ptr<ConnectionCell> connection;
    std::shared_ptr<const token::DecodedToken> token;
    SharedRpcFilter filter;
    std::shared_ptr<PoolStop> stop;  // the pool's; a room made without a pool gets its own
    std::shared_ptr<runtime::Event> close_requested;  // the handle's
};

// A room task body, not yet running.
using RoomTask = asio::awaitable<void>;

struct NewRoom {
    std::shared_ptr<RoomHandle> handle;
    RoomTask task;
};

// Builds a room's handle and its room task; nothing runs and nothing is sent until the
// task is handed to the pool with spawn_room.
NewRoom room_new(std::uint64_t room_ref_id, const std::shared_ptr<PoolShared>& pool,
                 std::optional<std::string> gateway, std::shared_ptr<const token::DecodedToken> token,
                 PersistentState state, SharedRpcFilter filter);

// room_new's first half: the handle and the state a room task is built from.
struct RoomParts {
    std::shared_ptr<RoomHandle> handle;
    RoomTaskState state;
};
RoomParts room_new_parts(std::uint64_t room_ref_id, const std::shared_ptr<PoolShared>& pool,
                         std::optional<std::string> gateway, std::shared_ptr<const token::DecodedToken> token,
                         PersistentState state, SharedRpcFilter filter);

std::pair<std::weak_ptr<RoomHandle>, std::uint64_t> room_handle_downgrade(const std::shared_ptr<RoomHandle>& handle);

// Queue a command; dropped silently once the room task has ended. A message that would pass
// the room's OutgoingRpcs bounds is not queued: the refusal's text.
core::Result<void, std::string_view> room_send_rpc(const RoomHandle& handle, SharedBytes message);
void room_refresh_peer(const RoomHandle& handle);
// In a session the close is taken in turn with the commands queued before it; a room that is
// joining or waiting between attempts drops its attempt and closes at once.
void room_close(const RoomHandle& handle);

// Sends the bytes as one datagram on the room's current connection; dropped silently
// without one. Never waits.
void room_send_datagram(const RoomHandle& handle, quic::Bytes datagram);
// Statistics of the room's current connection, if any.
std::optional<quic::Stats> room_stats(const RoomHandle& handle);
// The room's current connection and its own peer id on it.
std::optional<std::pair<Connection, std::uint64_t>> current_connection(const RoomHandle& handle);

// What a room task needs to report its status.
struct ReportContext {
    std::weak_ptr<PoolShared> pool;
    std::weak_ptr<RoomHandle> room;
    std::uint64_t room_ref_id = 0;
};

// Delivers the status to the pool's consumer; nothing happens when the room or the pool
// is gone.
void report_room_status(const ReportContext& context, const room_protocol::RoomStatusChanged& status);

}  // namespace zarn::client
