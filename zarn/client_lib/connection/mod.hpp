// The handle of one link to one media server, the state it shares with its worker, the
// worker's commands, and the errors of the connection layer.
//
// A Connection is cheap to copy: a sender of the worker's command queue and a strong
// reference to the shared state. The worker (worker.hpp) runs from connection_new until
// the connection is over; it is the only writer of `state` and `quic` after construction.
#pragma once

#include "zarn/client_lib/persistent_state.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/core/seeded_hash.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/token/uri.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zarn::client {

struct RoomHandle;
struct PoolShared;

// How often the worker refreshes the statistics snapshot of a connection.
inline constexpr std::chrono::milliseconds kStatsRefresh{250};

// The key of the pool's connection map: the server address and the token's "cid".
struct ConnectionKey {
    token::HttpUri uri;
    std::string key;
};
// Scheme and authority compare without regard to letter case, path and query exactly,
// the key byte for byte.
bool operator==(const ConnectionKey& a, const ConnectionKey& b);
// A hash consistent with ==, mixed with a seed.
std::size_t hash_connection_key(const ConnectionKey& key, std::uint64_t seed);

struct ConnectionState {
    enum class Kind { New, Connecting, Connected, Closed };
    Kind kind = Kind::New;
    std::string text;  // Closed: the display text of the error that ended the worker
    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// Why a worker ended.
struct ConnectionError {
    // Refused: we closed the connection for what the server sent or announced (its transport
    // parameters, its SETTINGS, its control stream).
    enum class Kind { Connect, QuicConnection, PoolClosed, Timeout, Refused };
    Kind kind = Kind::PoolClosed;
    quic::ConnectError connect;
    quic::ConnectionError quic;
    std::string text;  // Timeout: which answer did not come, and within what; Refused: why

    static ConnectionError connect_error(quic::ConnectError e);
    static ConnectionError quic_connection(quic::ConnectionError e);
    static ConnectionError pool_closed();
    // The server left a set-up request unanswered: "no answer to {} within {}".
    static ConnectionError timed_out(std::string_view request, std::chrono::steady_clock::duration limit);
    // The end of a QUIC connection: Refused with the text of the close when the HTTP/3 layer
    // closed it for the server's failure, QuicConnection otherwise.
    static ConnectionError ended(quic::ConnectionError e);
    std::string display() const;
    std::string debug() const;
};

// The failure of a request that a room makes through a connection.
struct RequestError {
    enum class Kind { Closed, Text, Message, Io };
    Kind kind = Kind::Closed;
    std::string text;  // Text, Message
    rpc::IoError io;   // Io

    static RequestError closed() { return {Kind::Closed, {}, {}}; }
    static RequestError static_text(std::string t) { return {Kind::Text, std::move(t), {}}; }
    static RequestError message(std::string t) { return {Kind::Message, std::move(t), {}}; }
    static RequestError io_error(rpc::IoError e) { return {Kind::Io, {}, std::move(e)}; }
    std::string display() const;
    friend bool operator==(const RequestError&, const RequestError&) = default;
};

// The conversion the join applies to a failed "JoinRoom" call.
RequestError request_error_from_rpc(const rpc::RpcError& error);

// What a join answers: the room's RPC stream, or why there is none.
using JoinReply = core::Result<rpc::RpcStream, RequestError>;
// What a reconnect-token request answers.
using ReconnectTokenReply = core::Result<std::string, rpc::RpcError>;

// The commands of one worker.
struct JoinRoom {
    std::string token;
    PersistentState state;
    runtime::OneshotSender<JoinReply> result;
};
struct GetReconnectToken {
    std::uint64_t peer_id = 0;
    runtime::OneshotSender<ReconnectTokenReply> result;
};
struct CloseConnection {};
using MainStreamCommand = std::variant<JoinRoom, GetReconnectToken, CloseConnection>;

// The command's debug form, as the worker logs it. The token is never shown: only its length.
std::string main_stream_command_debug(const MainStreamCommand& command);

// Which room receives the datagrams of one media id, and the peer that sends them.
struct DownstreamEntry {
    std::weak_ptr<RoomHandle> room;
    std::uint64_t peer_id = 0;
};

inline constexpr std::chrono::seconds kConnectDeadline{10};
// How long the worker waits for the server's answers. Past a limit the wait ends as a
// failure: set-up (CONNECT, the main stream's "Hello") ends the connection with a Timeout
// error, a join fails with a refusal, a renewal is given up (its reply channel is dropped).
inline constexpr std::chrono::seconds kConnectAnswerLimit{10};
inline constexpr std::chrono::seconds kHelloLimit{10};
// "JoinRoom", and then the room stream that its answer names; the room task then waits for
// the server to confirm the join (its "RoomUpdated" with a Joined update) as long as no more
// than this passes without a byte of the room stream, and kJoinConfirmationBound at most: a
// confirmation of a big room (megabytes of peers) may take longer to arrive on a slow link.
inline constexpr std::chrono::seconds kJoinRoomLimit{10};
inline constexpr std::chrono::seconds kJoinConfirmationBound{120};
inline constexpr std::chrono::seconds kReconnectTokenLimit{10};
// A room's session on a connection that ends sooner than this after the join counts towards
// the back-off of the room's next connect phase as a failed attempt does; a longer one starts
// the next phase afresh.
inline constexpr std::chrono::seconds kShortSession{10};

// A room that leaves, and a connection that its last room has left or that the pool closes,
// first deliver what their streams hold: a room is done once the server has taken its end (it
// finishes its side of the room stream after reading ours and all before it) and acknowledged
// all it was sent; a connection once its rooms are done and the server has acknowledged all of
// its streams. Both give up after kDeliveryBound at the latest, and as soon as the server
// acknowledges nothing, and nothing is heard from it, for kDeliveryStall (or three of the
// stack's probe timeouts, when longer) while some of what it was sent is unacknowledged
// (quic/delivery.hpp).
// The stall limit is well above the pauses of a server or a machine that is merely busy or
// stopped for a moment (which lose nothing); a server that is gone holds a room up for that
// long, and one that acknowledges but never takes the room's end for the whole bound. Time
// spent waiting for the server's flow-control credit or its end of the stream, while it owes
// no acknowledgement, counts towards the bound only (a reader in bursts loses nothing). The
// pool's shutdown and the exit have a shorter bound of their own (kShutdown).
inline constexpr std::chrono::milliseconds kDeliveryBound{10000};
inline constexpr std::chrono::milliseconds kDeliveryStall{3000};

// The writer tasks of a connection's room streams that have not ended (each still has bytes to
// hand to the QUIC stack, or its stream's end), and the rooms that wait for the server to take
// their end. A connection that its rooms have left waits for them before it closes. Touched on
// the pool thread.
struct RoomWriters {
    std::size_t live = 0;
    runtime::Notifier changed;
};
// A share of `writers` for one writer task, given back when the task drops it.
std::shared_ptr<void> hold_room_writer(std::shared_ptr<RoomWriters> writers);

struct ConnectionShared {
    ConnectionShared(std::string key, token::HttpUri uri, std::weak_ptr<PoolShared> pool);

    const std::string key;
    const token::HttpUri uri;
    const std::weak_ptr<PoolShared> pool;
    // The worker's join limit (WorkerOptions::join_limit), which the room task also gives the
    // server's confirmation of a join on this connection as its limit of silence, and the
    // confirmation's whole bound; written before the worker starts.
    std::chrono::milliseconds join_limit = kJoinRoomLimit;
    std::chrono::milliseconds join_confirmation_bound = kJoinConfirmationBound;
    // WorkerOptions::short_session, for the room task.
    std::chrono::milliseconds short_session = kShortSession;
    // WorkerOptions::delivery_bound and delivery_stall, for the room task's last messages.
    std::chrono::milliseconds delivery_bound = kDeliveryBound;
    std::chrono::milliseconds delivery_stall = kDeliveryStall;

    std::mutex state_mutex;
    ConnectionState state;

    // Dead entries (their room is gone) are swept out as the map grows and on lookup, so
    // the map holds at most about twice the live entries.
    std::mutex downstreams_mutex;
    // By media id, which the server chooses: hashed with a seed drawn per connection.
    std::unordered_map<std::uint16_t, DownstreamEntry, core::SeededHash> downstreams;
    std::size_t sweep_at = 64;  // size at which the next insert sweeps

    std::mutex quic_mutex;
    std::shared_ptr<quic::Connection> quic;
    // The QUIC layer's statistics may only be read on the pool thread: the worker keeps
    // this snapshot fresh (kStatsRefresh) so that any thread can read it without waiting.
    std::optional<quic::Stats> stats;
    // Set once a datagram that the server cannot take has been reported (one event per connection).
    std::atomic<bool> datagram_refusal_reported{false};

    const std::shared_ptr<RoomWriters> room_writers = std::make_shared<RoomWriters>();

    // Set by close_connection when delivery may take no longer: the worker closes its QUIC
    // connection at once, whatever it is waiting for (its set-up included).
    runtime::Event close_requested;
    // Set by the worker when it has ended and its command queue is closed.
    runtime::Event ended;
};

class WeakConnection;

struct Connection {
    runtime::Sender<MainStreamCommand> commands;
    std::shared_ptr<ConnectionShared> shared;
    std::uint64_t id = 0;

    WeakConnection downgrade() const;
};

class WeakConnection {
public:
    WeakConnection() = default;
    WeakConnection(runtime::WeakSender<MainStreamCommand> commands, std::weak_ptr<ConnectionShared> shared,
                   std::uint64_t id)
        : commands_(std::move(commands)), shared_(std::move(shared)), id_(id) {}
    // A Connection while both the command queue and the shared state are alive.
    std::optional<Connection> upgrade() const;
    std::uint64_t id() const { return id_; }
    std::shared_ptr<ConnectionShared> shared() const { return shared_.lock(); }
    // Queues a command while the worker's queue is open.
    bool send(MainStreamCommand command) const { return commands_.send(std::move(command)); }

private:
    runtime::WeakSender<MainStreamCommand> commands_;
    std::weak_ptr<ConnectionShared> shared_;
    std::uint64_t id_ = 0;
};

// A room stream that no join has claimed is released after this long: a join whose answer
// names it has either claimed it or given up by then.
inline constexpr std::chrono::seconds kParkedStreamLife = kJoinRoomLimit;

// The worker's limits; tests shorten them.
struct WorkerOptions {
    std::chrono::milliseconds connect_deadline = kConnectDeadline;
    std::chrono::milliseconds connect_answer_limit = kConnectAnswerLimit;
    std::chrono::milliseconds hello_limit = kHelloLimit;
    std::chrono::milliseconds join_limit = kJoinRoomLimit;
    std::chrono::milliseconds join_confirmation_bound = kJoinConfirmationBound;
    std::chrono::milliseconds reconnect_token_limit = kReconnectTokenLimit;
    std::chrono::milliseconds stream_header_limit = h3::kStreamHeaderLimit;
    std::chrono::milliseconds parked_stream_life = kParkedStreamLife;
    std::chrono::milliseconds delivery_bound = kDeliveryBound;
    std::chrono::milliseconds delivery_stall = kDeliveryStall;
    std::chrono::milliseconds short_session = kShortSession;
};

// A limit as the texts show it: "10 s", or "300 ms" when not whole seconds.
std::string limit_text(std::chrono::steady_clock::duration limit);

// Takes a connection id and starts the worker, detached, on `ex` (the pool thread's).
Connection connection_new(asio::any_io_executor ex, std::weak_ptr<PoolShared> pool, token::HttpUri uri,
                          std::string key, WorkerOptions options = {});

ConnectionState connection_state(const Connection& connection);
// One unreliable datagram; dropped silently without a QUIC connection or once it has ended.
// One larger than the server takes, or when it takes none, is counted by the QUIC layer as
// refused (the room's statistics count it as lost), and the first of a connection is reported
// with a WARN event that says why.
void send_datagram_bytes(const Connection& connection, quic::Bytes bytes);
std::optional<quic::Stats> connection_stats(const Connection& connection);
// Why we closed the connection for what the server sent or announced (ConnectionError::ended's
// Refused text), once it has ended so; nullopt while it is open or when it ended otherwise.
// On the pool thread.
std::optional<std::string> connection_refusal(const Connection& connection);
// Whether the connection's QUIC connection has ended, whoever ended it.
bool connection_ended(const Connection& connection);
void register_downstream(const Connection& connection, std::uint16_t media_id, DownstreamEntry entry);
// The living room of a media id and its sending peer; an entry whose room is gone is
// removed on the way.
std::optional<std::pair<std::shared_ptr<RoomHandle>, std::uint64_t>> find_downstream(ConnectionShared& shared,
                                                                                     std::uint16_t media_id);
inline std::optional<std::pair<std::shared_ptr<RoomHandle>, std::uint64_t>> find_downstream(
    const Connection& connection, std::uint16_t media_id) {
    return find_downstream(*connection.shared, media_id);
}

// Closes one connection of the pool's map and waits until its worker has ended. A connection
// that is up delivers what its streams hold first (within its bounds) until `close_at`; then,
// and at once for a connection still being set up, it is closed whatever it waits for.
asio::awaitable<void> close_connection(WeakConnection entry,
                                       std::chrono::steady_clock::time_point close_at = {});
// Closes every connection at once and waits until every worker has ended.
asio::awaitable<void> close_all_connections(std::vector<WeakConnection> entries,
                                            std::chrono::steady_clock::time_point close_at = {});

}  // namespace zarn::client
