/*
 * Matches the room streams a media server opens with the JoinRoom replies that name them.
 * accept_room_streams offers each incoming stream to a StreamWaitingList under its stream id, and
 * join_room_stream claims the id from the JoinRoom answer. Whichever side comes first leaves an
 * entry, Parked for a stream or Awaiting for a join, that the other side completes.
 * expire_parked_streams releases parked streams that nobody claims within the list's life. Closing
 * the list when accepting ends releases every parked stream and drops the waiting joins' senders.
 */
#include "zarn/client_lib/connection/main_stream.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/quic/errors.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/session/bi_streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>

namespace zarn::client {

namespace {
constexpr const char* kTarget = "zarn_client_lib::connection::main_stream";

// Streams that no join will take: the send half is finished, the receive half goes with
// the last handle, so the stream closes and its credit comes back.
void release_streams(std::vector<quic::BiStream>& streams) {
    // Only a present send half is finished; clearing the vector then drops every handle.
    for (auto& s : streams) {
        if (s.send) (void)s.send.finish();
    }
    streams.clear();
}
}

void StreamWaitingList::remove_at(std::size_t i) {
    // Swap-remove: the last entry moves into slot i, so order is not kept, and a caller looping by
    // index must recheck slot i.
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
}

std::optional<StreamWaitingList::Clock::time_point> StreamWaitingList::expire_locked(
    Clock::time_point now, std::vector<quic::BiStream>& released) {
    std::optional<Clock::time_point> next;
    // i is not advanced after a removal, because another entry now sits at i.
    for (std::size_t i = 0; i < entries_.size();) {
        auto* p = std::get_if<Parked>(&entries_[i].state);
        if (p && now - p->since >= life_) {
            ZARN_WARN(kTarget, "released unclaimed room stream {}", quic::stream_id_text(entries_[i].stream_id));
            released.push_back(std::move(p->stream));
            remove_at(i);
            continue;
        }
        // next becomes the earliest expiry among the parked streams that stay, or stays empty when
        // none are parked.
        if (p && (!next || p->since + life_ < *next)) next = p->since + life_;
        ++i;
    }
    return next;
}

void StreamWaitingList::offer(std::uint64_t stream_id, quic::BiStream stream, Clock::time_point now) {
    // Streams and channels leave the list under the lock and are released after it.
    std::vector<quic::BiStream> released;
    std::optional<runtime::OneshotSender<quic::BiStream>> waiter;
    bool parked_now = false;
    {
        std::lock_guard lock(mutex_);
        // A closed list takes nothing, and the stream is released. Otherwise expired streams go
        // first, which can free a parked slot before the limit is checked.
        if (closed_) {
            released.push_back(std::move(stream));
        } else {
            (void)expire_locked(now, released);
            auto known = std::find_if(entries_.begin(), entries_.end(),
                                      [&](const Entry& e) { return e.stream_id == stream_id; });
            // A new id is parked. At kMaxParkedStreams parked streams the oldest is released
            // first, so the parked count stays within the limit. Awaiting entries do not count
            // toward it.
            if (known == entries_.end()) {
                std::size_t parked = 0;
                std::optional<std::size_t> oldest;
                for (std::size_t i = 0; i < entries_.size(); ++i) {
                    const auto* p = std::get_if<Parked>(&entries_[i].state);
                    if (!p) continue;
                    ++parked;
                    if (!oldest || p->since < std::get<Parked>(entries_[*oldest].state).since) oldest = i;
                }
                if (parked >= kMaxParkedStreams && oldest) {
                    ZARN_WARN(kTarget, "released unclaimed room stream {}",
                              quic::stream_id_text(entries_[*oldest].stream_id));
                    released.push_back(std::move(std::get<Parked>(entries_[*oldest].state).stream));
                    remove_at(*oldest);
                }
                entries_.push_back(Entry{stream_id, Parked{std::move(stream), now}});
                parked_now = true;
            } else if (auto* a = std::get_if<Awaiting>(&known->state)) {
                waiter.emplace(std::move(a->sender));
                remove_at(static_cast<std::size_t>(known - entries_.begin()));
            } else {
                // The same id is already parked: the later stream is released and the parked one
                // is kept.
                released.push_back(std::move(stream));
            }
        }
    }
    release_streams(released);
    // A join that has gone drops the stream with its channel.
    if (waiter) (void)waiter->send(std::move(stream));
    // Wakes expire_parked_streams so it can also wait for this stream's expiry.
    if (parked_now) changed_.notify();
}

StreamWaitingList::Claim StreamWaitingList::claim(std::uint64_t stream_id) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].stream_id != stream_id) continue;
        // A second join on one id is refused rather than replacing the first waiter.
        if (std::holds_alternative<Awaiting>(entries_[i].state)) return AlreadyAwaited{};
        quic::BiStream stream = std::move(std::get<Parked>(entries_[i].state).stream);
        remove_at(i);
        return stream;
    }
    // An id not in the list gets an Awaiting entry unless the list is closed; the caller then
    // waits on the returned receiver.
    if (closed_) return ListClosed{};
    auto [tx, rx] = runtime::make_oneshot<quic::BiStream>();
    entries_.push_back(Entry{stream_id, Awaiting{std::move(tx)}});
    return Wait{std::move(rx)};
}

void StreamWaitingList::give_up(std::uint64_t stream_id) {
    // gone is declared before the lock guard, so the entry and its sender are destroyed after the
    // mutex is released. Parked entries are never removed here.
    std::optional<Entry> gone;  // released after the lock
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].stream_id != stream_id || !std::holds_alternative<Awaiting>(entries_[i].state)) continue;
        gone.emplace(std::move(entries_[i]));
        remove_at(i);
        return;
    }
}

std::optional<StreamWaitingList::Clock::time_point> StreamWaitingList::expire(Clock::time_point now) {
    std::vector<quic::BiStream> released;
    std::optional<Clock::time_point> next;
    {
        std::lock_guard lock(mutex_);
        next = expire_locked(now, released);
    }
    release_streams(released);
    return next;
}

void StreamWaitingList::close() {
    // All entries leave at once. The Awaiting senders in gone are dropped when the function
    // returns, outside the lock, and later claims on unknown ids get ListClosed.
    std::vector<Entry> gone;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        gone.swap(entries_);
    }
    std::vector<quic::BiStream> released;
    for (auto& e : gone) {
        if (auto* p = std::get_if<Parked>(&e.state)) released.push_back(std::move(p->stream));
    }
    release_streams(released);
    // The notify lets expire_parked_streams see closed() and end.
    changed_.notify();
}

bool StreamWaitingList::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t StreamWaitingList::parked() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += std::holds_alternative<Parked>(e.state);
    return n;
}

std::size_t StreamWaitingList::awaiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : entries_) n += std::holds_alternative<Awaiting>(e.state);
    return n;
}

std::shared_ptr<StreamWaitingList> spawn_room_stream_acceptor(std::shared_ptr<quic::Connection> conn,
                                                              std::uint64_t session_id, const WorkerOptions& options) {
    // Both tasks run detached on the connection's executor and share the list. The accept task
    // ends by closing the list, which also ends the expiry task.
    auto list = std::make_shared<StreamWaitingList>(options.parked_stream_life);
    auto ex = conn->executor();
    asio::co_spawn(ex, accept_room_streams(std::move(conn), session_id, list, options.stream_header_limit),
                   asio::detached);
    asio::co_spawn(ex, expire_parked_streams(list), asio::detached);
    return list;
}

asio::awaitable<void> accept_room_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id,
                                          std::shared_ptr<StreamWaitingList> list,
                                          std::chrono::steady_clock::duration header_limit) {
    for (;;) {
        // Each stream is keyed by the id of its send half, which is what join_room_stream claims
        // by the JoinRoom answer's stream_id.
        auto stream = co_await h3::handle_bi_stream(conn, session_id, header_limit);
        if (!stream) break;
        const std::uint64_t id = stream->send.id();
        list->offer(id, std::move(*stream));
    }
    // Reached once handle_bi_stream yields no stream.
    list->close();
}

asio::awaitable<void> expire_parked_streams(std::shared_ptr<StreamWaitingList> list) {
    for (;;) {
        // The version is read before closed() and expire(), so a change in between still ends the
        // wait. With nothing parked, the wait lasts until the next change.
        const std::uint64_t seen = list->changed().version();
        if (list->closed()) co_return;
        const auto next = list->expire();
        (void)co_await list->changed().wait_until(seen, next.value_or(StreamWaitingList::Clock::time_point::max()));
    }
}

asio::awaitable<JoinReply> join_room_stream(std::string token, PersistentState state,
                                            std::shared_ptr<quic::Connection> conn, rpc::RpcHandle rpc,
                                            std::shared_ptr<StreamWaitingList> list,
                                            std::chrono::steady_clock::duration limit,
                                            std::shared_ptr<RoomWriters> writers) {
    // One deadline covers the whole join: the RPC may use all of limit, and the stream wait gets
    // only what is left of it.
    const auto deadline = StreamWaitingList::Clock::now() + limit;
    room_protocol::JoinRoomParams params{
        std::move(token),
        std::move(state.room_id),
        state.user_data.to_vector(),
        room_protocol::Position{state.position.x, state.position.y, std::nullopt},
    };
    auto answer = co_await runtime::timeout(
        limit, rpc.call(std::move(params), [](rpc::Bytes b) { return room_protocol::decode_join_room_response(b); }));
    // An empty answer means the call outlasted limit.
    if (!answer) {
        co_return JoinReply(core::Err{RequestError::static_text("no answer to JoinRoom within " + limit_text(limit))});
    }
    if (!*answer) co_return JoinReply(core::Err{request_error_from_rpc(answer->error())});
    const auto* native = std::get_if<room_protocol::JoinRoomResponse::Native>(&(*answer)->v);
    if (!native) co_return JoinReply(core::Err{RequestError::static_text("not a native response")});
    // An id at or above kStreamIdLimit is refused before it reaches the list.
    if (native->stream_id >= kStreamIdLimit) co_return JoinReply(core::Err{RequestError::static_text("invalid stream id")});

    auto claim = list->claim(native->stream_id);
    std::optional<quic::BiStream> stream;
    if (auto* s = std::get_if<quic::BiStream>(&claim)) {
        stream.emplace(std::move(*s));
    } else if (auto* w = std::get_if<StreamWaitingList::Wait>(&claim)) {
        runtime::Notifier& arrived = w->receiver.notifier();
        for (;;) {
            // Reading the version before ready() keeps a stream that arrives between the two from
            // being missed.
            const std::uint64_t seen = arrived.version();
            if (w->receiver.ready()) break;
            if (!co_await arrived.wait_until(seen, deadline) && !w->receiver.ready()) {
                // The Awaiting entry is removed on timeout, so a stream that comes later is parked
                // like any unclaimed stream.
                list->give_up(native->stream_id);
                co_return JoinReply(core::Err{RequestError::static_text(
                    "room stream named by JoinRoom not opened within " + limit_text(limit))});
            }
        }
        stream = co_await w->receiver.recv();
    } else if (std::holds_alternative<StreamWaitingList::AlreadyAwaited>(claim)) {
        co_return JoinReply(core::Err{RequestError::message("stream is already being awaited")});
    }
    // A ListClosed claim, or a receiver that yields no stream, is reported as a connection-reset
    // I/O error.
    if (!stream) co_return JoinReply(core::Err{RequestError::io_error(rpc::IoError::connection_reset())});
    std::shared_ptr<void> hold = writers ? hold_room_writer(std::move(writers)) : nullptr;
    co_return JoinReply(rpc::spawn_stream_writer(std::move(conn), std::move(stream->send), std::move(stream->recv),
                                                 std::move(hold)));
}

// The command form of join_room_stream: the reply goes back through the command's oneshot, and a
// failed send is ignored.
asio::awaitable<void> join_via_main_stream(JoinRoom command, std::shared_ptr<quic::Connection> conn,
                                           rpc::RpcHandle rpc, std::shared_ptr<StreamWaitingList> list,
                                           std::chrono::steady_clock::duration limit,
                                           std::shared_ptr<RoomWriters> writers) {
    JoinReply reply = co_await join_room_stream(std::move(command.token), std::move(command.state), std::move(conn),
                                                std::move(rpc), std::move(list), limit, std::move(writers));
    (void)command.result.send(std::move(reply));
}

// Requests a reconnect token for peer_id over the RPC handle and decodes the answer as an owned
// string.
asio::awaitable<ReconnectTokenReply> request_reconnect_token(rpc::RpcHandle rpc, std::uint64_t peer_id) {
    co_return co_await rpc.call(room_protocol::RequestReconnectTokenParams{peer_id},
                                [](rpc::Bytes b) { return room_protocol::decode_owned_string(b); });
}

}  // namespace zarn::client
