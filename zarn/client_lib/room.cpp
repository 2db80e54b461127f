/*
 * Builds the two halves of a room: a shared RoomHandle and the RoomTaskState that the room task
 * runs from. They are joined by an unbounded command queue, the connection cell and the
 * close_requested event. The handle's functions either queue a command or reach the current
 * connection through ConnectionCell under its read lock. OutgoingRpcs counts admitted messages and
 * bytes, and each admitted message carries a share whose destruction gives its count back.
 * report_room_status reaches the pool's downstream only while both the room and the pool still
 * exist.
 */
#include "zarn/client_lib/room.hpp"

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/client_lib/room_task.hpp"

namespace zarn::client {

void ConnectionCell::set(std::optional<CurrentConnection> value) {
    std::optional<CurrentConnection> previous;  // released after the lock
    std::unique_lock lock(mutex_);
    // Because `previous` was declared before the lock, it is destroyed after the unlock, so the
    // old connection handle is dropped outside the lock.
    previous.swap(value_);
    value_ = std::move(value);
}

RoomParts room_new_parts(std::uint64_t room_ref_id, const std::shared_ptr<PoolShared>& pool,
                         std::optional<std::string> gateway, std::shared_ptr<const token::DecodedToken> token,
                         PersistentState state, SharedRpcFilter filter) {
    // Unbounded so that the application's calls never wait on the pool thread; only the
    // application feeds it, at its own pace, never the network, and the room messages in it
    // count against the room's OutgoingRpcs bounds.
    auto [tx, rx] = runtime::make_queue<RoomCommand>();
    auto cell = std::make_shared<ConnectionCell>();
    auto handle = std::make_shared<RoomHandle>();
    // Copied before `state` is moved into the PersistentStateCell below; read after that, it would
    // be a moved-from string.
    handle->room_id = state.room_id;
    handle->commands = std::move(tx);
    handle->connection = cell;
    handle->id = room_ref_id;

    // Fields follow RoomTaskState's order. The handle goes in as a weak_ptr, so the task does not
    // keep the handle alive and sees it expire once the application lets go. Without a pool the
    // room gets its own PoolStop.
    RoomTaskState task_state{
        std::move(gateway),
        pool,
        handle,
        room_ref_id,
        std::move(rx),
        std::make_shared<PersistentStateCell>(std::move(state)),
        std::move(cell),
        std::move(token),
        std::move(filter),
        pool ? pool->stop : std::make_shared<PoolStop>(),
        handle->close_requested,
    };
    return RoomParts{std::move(handle), std::move(task_state)};
}

NewRoom room_new(std::uint64_t room_ref_id, const std::shared_ptr<PoolShared>& pool, std::optional<std::string> gateway,
                 std::shared_ptr<const token::DecodedToken> token, PersistentState state, SharedRpcFilter filter) {
    RoomParts parts = room_new_parts(room_ref_id, pool, std::move(gateway), std::move(token), std::move(state),
                                     std::move(filter));
    return NewRoom{std::move(parts.handle), room_task(std::move(parts.state))};
}

std::pair<std::weak_ptr<RoomHandle>, std::uint64_t> room_handle_downgrade(const std::shared_ptr<RoomHandle>& handle) {
    return {handle, handle->id};
}

core::Result<SharedBytes, std::string_view> OutgoingRpcs::admit(SharedBytes message) {
    // A message that is over the byte bound on its own is refused with a text of its own, since
    // waiting can never make it fit.
    if (message.size() > kMaxBytes) return core::Err{kTooLargeText};
    {
        std::lock_guard guard(mutex_);
        // Example: with 16777200 bytes waiting, a 20-byte message would pass 16777216 and is
        // refused, even if the item count is low.
        if (items_ + 1 > kMaxItems || bytes_ + message.size() > kMaxBytes) return core::Err{kFullText};
        ++items_;
        bytes_ += message.size();
    }
    // The share goes with the storage that the message's copies keep alive.
    struct Share {
        Share(std::shared_ptr<OutgoingRpcs> o, SharedBytes b) : owner(std::move(o)), bytes(std::move(b)) {}
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { owner->release(bytes.size()); }
        std::shared_ptr<OutgoingRpcs> owner;
        SharedBytes bytes;
    };
    // shared_from_this needs this object to be owned by a shared_ptr, which RoomHandle's
    // make_shared provides.
    auto share = std::make_shared<const Share>(shared_from_this(), message);
    // The returned bytes view the same data as `message` but are tied to `share`, so the count
    // drops only after the last copy is gone.
    return SharedBytes(share, message.data(), message.size());
}

std::size_t OutgoingRpcs::waiting() {
    std::lock_guard guard(mutex_);
    return items_;
}

void OutgoingRpcs::release(std::size_t bytes) noexcept {
    std::lock_guard guard(mutex_);
    // noexcept because the only caller is Share's destructor.
    --items_;
    bytes_ -= bytes;
}

core::Result<void, std::string_view> room_send_rpc(const RoomHandle& handle, SharedBytes message) {
    // Admission comes first: on a refusal nothing is queued and the caller gets the text.
    auto admitted = handle.outgoing->admit(std::move(message));
    if (!admitted) return core::Err{admitted.error()};
    (void)handle.commands.send(SendRpc{std::move(*admitted)});
    return {};
}
void room_refresh_peer(const RoomHandle& handle) { (void)handle.commands.send(RefreshPeer{}); }
void room_close(const RoomHandle& handle) {
    // Set before the command is queued, so a task that wakes on the queue's notifier already sees
    // the close request.
    handle.close_requested->set();
    (void)handle.commands.send(CloseRoom{});
}

void room_send_datagram(const RoomHandle& handle, quic::Bytes datagram) {
    (void)handle.connection->with_connection(
        [&](const Connection& c, std::uint64_t) { send_datagram_bytes(c, std::move(datagram)); });
}

std::optional<quic::Stats> room_stats(const RoomHandle& handle) {
    std::optional<quic::Stats> out;
    (void)handle.connection->with_connection([&](const Connection& c, std::uint64_t) { out = connection_stats(c); });
    return out;
}

std::optional<std::pair<Connection, std::uint64_t>> current_connection(const RoomHandle& handle) {
    std::optional<std::pair<Connection, std::uint64_t>> out;
    (void)handle.connection->with_connection([&](const Connection& c, std::uint64_t peer) { out.emplace(c, peer); });
    return out;
}

void report_room_status(const ReportContext& context, const room_protocol::RoomStatusChanged& status) {
    // Each weak reference is locked in turn, and any one that is gone ends the report quietly; the
    // room's strong reference is handed on to the delivery.
    auto room = context.room.lock();
    if (!room) return;
    auto pool = context.pool.lock();
    if (!pool) return;
    std::shared_ptr<Downstream> downstream = pool->downstream;
    if (!downstream) return;
    deliver_room_status(*downstream, std::move(room), status);
}

}  // namespace zarn::client
