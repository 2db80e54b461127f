// A small room task for tests and benchmarks against the testbed: it takes a connection
// from the pool, joins, reports its status, keeps the routing data from "RoomUpdated" and
// delivers what its room stream carries, until it is closed or abandoned.
#pragma once

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/token/generator.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <mutex>

namespace zarn::client::test {

using room_protocol::RoomStatus;

// What the test room learned from the server's "Joined".
struct JoinInfo {
    // Guards both fields below; on_room_updated writes them under this lock from the room task, so
    // a test reading them should take it too.
    std::mutex mutex;
    // Stays empty until a "Joined" update has been seen.
    std::optional<std::uint64_t> own_peer_id;
    std::vector<std::uint16_t> media_ids;
};

// Returns quietly if the params do not decode, and ignores update kinds other than Joined and
// PeerJoined. Joined publishes the connection with our own peer id, copies the ids into `info`,
// then registers every peer already in the room; PeerJoined registers just the newcomer.
inline void on_room_updated(RoomTaskState& s, const Connection& conn, const rpc::RpcCall& call, JoinInfo& info) {
    auto updated = room_protocol::decode_room_updated(call.params);
    if (!updated) return;
    // Adds one downstream entry per media of the peer, mapping that media id to this room and the
    // peer's id.
    auto register_peer = [&](const room_protocol::Peer& peer) {
        for (const auto& media : peer.medias) register_downstream(conn, media.id, DownstreamEntry{s.room, peer.id});
    };
    for (const auto& update : updated->updates) {
        if (const auto* joined = std::get_if<room_protocol::RoomUpdate::Joined>(&update.v)) {
            // The current connection is set before any peer's media is registered.
            s.connection->set(CurrentConnection{conn.downgrade(), joined->own_peer_id});
            {
                std::lock_guard lock(info.mutex);
                info.own_peer_id = joined->own_peer_id;
                info.media_ids = joined->media_ids;
            }
            for (const auto& peer : joined->room.peers) register_peer(peer);
        } else if (const auto* peer = std::get_if<room_protocol::RoomUpdate::PeerJoined>(&update.v)) {
            register_peer(peer->peer);
        }
    }
}

// Forwards the stream's messages; the queue ends with the stream (its only sender goes).
inline asio::awaitable<void> read_into(rpc::RpcStream stream, runtime::Sender<SharedBytes> out) {
    // Stops on a read error or a clean end of stream; `out` is then destroyed, which closes the
    // queue that the main loop reads.
    for (;;) {
        auto m = co_await rpc::read_rpc_message(stream);
        if (!m || !m->has_value()) break;
        (void)out.send(std::move(**m));
    }
}

// Reports Joining, then Joined once the server accepts, and finally Closed with a reason text.
inline asio::awaitable<void> run_test_room(RoomTaskState s, ConnectionKey key, std::shared_ptr<JoinInfo> info) {
    const ReportContext report{s.pool, s.room, s.room_ref_id};
    auto status = [&](RoomStatus st, std::optional<std::string> m = std::nullopt) {
        report_room_status(report, {st, std::move(m)});
    };
    status(RoomStatus::Joining);
    std::optional<Connection> conn;
    // The strong pool reference is only needed to send; it is dropped before awaiting the reply,
    // so this task does not keep the pool alive while it waits.
    if (auto pool = s.pool.lock()) {
        auto [tx, rx] = runtime::make_oneshot<Connection>();
        const bool sent = pool->commands.send(GetConnection{key, std::move(tx)});
        pool.reset();
        if (sent) conn = co_await rx.recv();
    }
    // `conn` is empty if the pool is gone, the send failed or the reply channel was dropped.
    if (!conn) co_return status(RoomStatus::Closed, "connection pool is closed");
    auto [jtx, jrx] = runtime::make_oneshot<JoinReply>();
    (void)conn->commands.send(JoinRoom{s.token->text, s.state->get(), std::move(jtx)});
    auto reply = co_await jrx.recv();
    // An empty reply means the sender was dropped without answering, so the connection's own state
    // text becomes the reason.
    if (!reply || !*reply) {
        co_return status(RoomStatus::Closed, reply ? reply->error().display() : connection_state(*conn).text);
    }
    status(RoomStatus::Joined);
    auto [mtx, mrx] = runtime::make_queue<SharedBytes>();
    // The reader feeds raw room-stream messages into `mrx` while the loop below runs.
    runtime::ScopedTask<void> reader(
        runtime::spawn(co_await asio::this_coro::executor, read_into(std::move(*reply).value(), std::move(mtx))));
    std::string why = "room closed by user request";
    for (;;) {
        // Index 0 means the command queue is ready. An empty try_recv there means its senders are
        // gone; CloseRoom ends the loop, and any other command is ignored.
        if (co_await runtime::select_random(s.commands, mrx) == 0) {
            auto c = s.commands.try_recv();
            if (!c) {
                why = "room has been abandoned";
                break;
            }
            if (std::holds_alternative<CloseRoom>(*c)) break;
            continue;
        }
        // The queue is empty and closed only after read_into has returned.
        auto m = mrx.try_recv();
        if (!m) {
            why = "room stream was closed (no more data)";
            break;
        }
        auto message = rpc::decode_rpc_message(m->span());
        // A message that does not decode ends the loop while keeping the default reason.
        if (!message) break;
        // Only id-less "RoomUpdated" notifications update the routing data, yet every decoded
        // message, these included, is still delivered raw below.
        if (const auto* call = std::get_if<rpc::RpcCall>(&*message); call && !call->id && call->method == "RoomUpdated")
            on_room_updated(s, *conn, *call, *info);
        auto room = s.room.lock();
        auto pool = s.pool.lock();
        // If the room or the pool is already gone, the message is dropped.
        if (room && pool) deliver(*pool->downstream, RpcItem{std::move(room), std::move(*m)});
    }
    // The current connection is cleared before Closed is reported.
    s.connection->set(std::nullopt);
    status(RoomStatus::Closed, why);
}


// A room token signed by `generator` for the server at 127.0.0.1:`port`, valid for `life`
// seconds.
inline std::shared_ptr<const token::DecodedToken> room_token(const token::TokenGenerator& generator, std::uint16_t port,
                                                             const std::string& uid, const std::string& cid,
                                                             const std::string& room, std::int64_t life = 3600) {
    // With the default life of 3600, exp lands one hour after now, in Unix seconds.
    const auto exp = token::Timestamp::now().unix_seconds() + life;
    // The doubled braces are fmt escapes for the literal JSON braces.
    const std::string payload = fmt::format(
        R"({{"uid":"{}","cid":"{}","rid":"{}","adr":"127.0.0.1:{}","aud":["sfu"],"exp":{}}})", uid, cid, room, port, exp);
    // Decoding uses NoChecks; if it fails, the result is a null pointer.
    auto decoded = token::token_decode_verify(generator.sign(payload), token::NoChecks{});
    return decoded ? std::make_shared<const token::DecodedToken>(std::move(decoded).value()) : nullptr;
}

// Builds a room with the test task and hands it to the pool.
inline std::shared_ptr<RoomHandle> spawn_test_room(ConnectionPool& pool, std::shared_ptr<const token::DecodedToken> token,
                                                   ConnectionKey key, const std::string& room,
                                                   std::shared_ptr<JoinInfo> info) {
    RoomParts r = room_new_parts(next_id(), pool.shared, std::nullopt, std::move(token),
                                 PersistentState{room, SharedBytes::from_vector({'u'}), {0, 0}}, nullptr);
    // The room task gets the weak handle and id, while the caller keeps the strong handle that is
    // returned.
    auto [weak, id] = room_handle_downgrade(r.handle);
    spawn_room(*pool.shared, run_test_room(std::move(r.state), std::move(key), std::move(info)), weak, id);
    return r.handle;
}

}  // namespace zarn::client::test
