// Joining a room on a connection: "JoinRoom" on the main stream, the server answers with
// the id of a stream that it opens toward the client, and the join waits for that stream
// through the connection's stream waiting list. Also the "RequestReconnectToken" call.
//
// Streams and answers may arrive in either order: a stream that comes first is parked, a
// join that comes first waits on a one-shot channel. Parked streams are bounded in number
// and in age, the age kept by a timer (so that streams no join claims cannot use up the
// connection's stream limit); once the acceptor has ended (the connection closed) no join
// waits any more. A join waits for its answer and its stream within its limit.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/oneshot.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace zarn::client {

// Stream ids are QUIC variable-length integers: below 2^62.
inline constexpr std::uint64_t kStreamIdLimit = std::uint64_t{1} << 62;
// Every joined room holds one stream that the server opened, for as long as it is joined:
// the server may open this many at once on one connection (the QUIC limit the worker sets).
inline constexpr std::uint64_t kMaxRoomStreams = 1024;
// At most this many streams wait unclaimed; beyond it the oldest is released. The QUIC
// limit already keeps the server from opening more; a stream parked in the normal course
// of a join waits only until the join's answer has been read.
inline constexpr std::size_t kMaxParkedStreams = kMaxRoomStreams;

class StreamWaitingList {
public:
    using Clock = std::chrono::steady_clock;

    // Streams parked for `life` are released (by expire()).
    explicit StreamWaitingList(Clock::duration life = kParkedStreamLife) : life_(life) {}

    // What the acceptor does with an arriving stream.
    void offer(std::uint64_t stream_id, quic::BiStream stream, Clock::time_point now = Clock::now());

    struct Wait {
        runtime::OneshotReceiver<quic::BiStream> receiver;
    };
    struct AlreadyAwaited {};
    struct ListClosed {};
    using Claim = std::variant<quic::BiStream, Wait, AlreadyAwaited, ListClosed>;
    // What a join finds for its stream id: the parked stream, a channel to wait on, another
    // join already waiting, or the acceptor gone.
    Claim claim(std::uint64_t stream_id);

    // A join that stopped waiting takes its entry out again.
    void give_up(std::uint64_t stream_id);

    // Releases the streams parked for their whole life by `now`; the time at which the next
    // one will have been, if any is parked.
    std::optional<Clock::time_point> expire(Clock::time_point now = Clock::now());

    // The acceptor has ended: every waiting join's channel closes, and later claims are
    // refused. Parked streams are released.
    void close();
    bool closed() const;

    std::size_t parked() const;
    std::size_t awaiting() const;
    // Notified when a stream is parked and when the list closes.
    runtime::Notifier& changed() { return changed_; }

private:
    struct Parked {
        quic::BiStream stream;
        Clock::time_point since;
    };
    struct Awaiting {
        runtime::OneshotSender<quic::BiStream> sender;
    };
    struct Entry {
        std::uint64_t stream_id;
        std::variant<Parked, Awaiting> state;
    };
    // Removes entry i by moving the last entry into its place.
    void remove_at(std::size_t i);
    // Moves the streams parked for their whole life by `now` to `released`; the time at
    // which the next one will have been. Called with the lock held.
    std::optional<Clock::time_point> expire_locked(Clock::time_point now, std::vector<quic::BiStream>& released);

    const Clock::duration life_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    bool closed_ = false;
    runtime::Notifier changed_;
};

// Creates a waiting list whose parked streams live `options.parked_stream_life`, and spawns
// accept_room_streams (with `options.stream_header_limit`) and expire_parked_streams for
// it (detached).
std::shared_ptr<StreamWaitingList> spawn_room_stream_acceptor(std::shared_ptr<quic::Connection> conn,
                                                              std::uint64_t session_id,
                                                              const WorkerOptions& options = {});

// Task: receives the session streams that the server opens until the connection ends.
asio::awaitable<void> accept_room_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id,
                                          std::shared_ptr<StreamWaitingList> list,
                                          std::chrono::steady_clock::duration header_limit = h3::kStreamHeaderLimit);

// Task: releases parked streams as their life ends, until the list closes.
asio::awaitable<void> expire_parked_streams(std::shared_ptr<StreamWaitingList> list);

// Task: one join, replying on the command's channel.
asio::awaitable<void> join_via_main_stream(JoinRoom command, std::shared_ptr<quic::Connection> conn,
                                           rpc::RpcHandle rpc, std::shared_ptr<StreamWaitingList> list,
                                           std::chrono::steady_clock::duration limit = kJoinRoomLimit,
                                           std::shared_ptr<RoomWriters> writers = nullptr);

// The join's outcome (what join_via_main_stream replies): the answer to "JoinRoom" and then
// the stream it names, both within `limit`; past it the join fails with a Text refusal. The
// stream's writer task holds a share of `writers` (when given) until it ends.
asio::awaitable<JoinReply> join_room_stream(std::string token, PersistentState state,
                                            std::shared_ptr<quic::Connection> conn, rpc::RpcHandle rpc,
                                            std::shared_ptr<StreamWaitingList> list,
                                            std::chrono::steady_clock::duration limit = kJoinRoomLimit,
                                            std::shared_ptr<RoomWriters> writers = nullptr);

// "RequestReconnectToken" {peer_id}: the token text, or the call's error unchanged.
asio::awaitable<ReconnectTokenReply> request_reconnect_token(rpc::RpcHandle rpc, std::uint64_t peer_id);

}  // namespace zarn::client
