/*
 * Implements the connection handle's operations: key equality and hashing, error construction and
 * display texts, starting the worker, reads of the state it shares with its worker, the media-id
 * map of downstream rooms, and the close sequence. connection_new builds the command queue and the
 * shared state and spawns the worker detached; the other functions reach the worker only through
 * that shared state or by queueing commands. `state` is read under state_mutex, `quic` and `stats`
 * under quic_mutex, and `downstreams` under downstreams_mutex. Closing queues CloseConnection, may
 * wait until close_at for the worker to end by itself, then sets close_requested and waits for
 * `ended`.
 */
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/connection/worker.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/core/seeded_hash.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/token/random.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::connection";

std::string lower(std::string_view s) {
    std::string out(s);
    // Each char goes through unsigned char before std::tolower, which is undefined for negative
    // values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The size check comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

bool operator==(const ConnectionKey& a, const ConnectionKey& b) {
    return equal_ignoring_case(a.uri.scheme, b.uri.scheme) && equal_ignoring_case(a.uri.authority, b.uri.authority) &&
           a.uri.path_and_query == b.uri.path_and_query && a.key == b.key;
}

// The scheme and authority are lowercased before hashing so that keys equal under operator== hash
// the same. Each part is folded in order after the seed, so swapping two parts' values gives a
// different hash.
std::size_t hash_connection_key(const ConnectionKey& key, std::uint64_t seed) {
    std::uint64_t h = core::mix64(seed);
    auto add = [&h](std::string_view s) { h = core::mix64(h ^ std::hash<std::string_view>{}(s)); };
    add(lower(key.uri.scheme));
    add(lower(key.uri.authority));
    add(key.uri.path_and_query);
    add(key.key);
    return static_cast<std::size_t>(h);
}

// ---- errors ------------------------------------------------------------------------------

ConnectionError ConnectionError::connect_error(quic::ConnectError e) {
    ConnectionError out;
    out.kind = Kind::Connect;
    out.connect = std::move(e);
    return out;
}

ConnectionError ConnectionError::quic_connection(quic::ConnectionError e) {
    ConnectionError out;
    out.kind = Kind::QuicConnection;
    out.quic = std::move(e);
    return out;
}

// A default ConnectionError already has kind PoolClosed and empty fields.
ConnectionError ConnectionError::pool_closed() { return ConnectionError{}; }

ConnectionError ConnectionError::timed_out(std::string_view request, std::chrono::steady_clock::duration limit) {
    ConnectionError out;
    out.kind = Kind::Timeout;
    // For example request "CONNECT" with a 10 s limit gives "no answer to CONNECT within 10 s".
    out.text = fmt::format("no answer to {} within {}", request, limit_text(limit));
    return out;
}

ConnectionError ConnectionError::ended(quic::ConnectionError e) {
    // Only a locally closed connection can become Refused, and only when h3::close_text yields a
    // text for its code and reason; anything else stays a QuicConnection error.
    if (e.kind == quic::ConnectionError::Kind::LocallyClosed) {
        if (std::optional<std::string> text = h3::close_text(e.code, e.reason)) {
            ConnectionError out;
            out.kind = Kind::Refused;
            out.text = std::move(*text);
            return out;
        }
    }
    return quic_connection(std::move(e));
}

std::string ConnectionError::display() const {
    switch (kind) {
        case Kind::Connect: return connect.display();
        case Kind::QuicConnection: return quic.display();
        case Kind::Timeout:
        case Kind::Refused: return text;
        case Kind::PoolClosed: break;
    }
    // PoolClosed breaks out of the switch to reach this fixed text.
    return "connection pool was already closed";
}

std::string ConnectionError::debug() const {
    switch (kind) {
        case Kind::Connect: return "Connect(" + connect.display() + ")";
        case Kind::QuicConnection: return "QuicConnection(" + quic.display() + ")";
        case Kind::Timeout: return "Timeout(" + text + ")";
        case Kind::Refused: return "Refused(" + text + ")";
        case Kind::PoolClosed: break;
    }
    return "PoolClosed";
}

std::string limit_text(std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // Truncates to whole milliseconds first: 10 s gives "10 s", 1500 ms gives "1500 ms", and 999
    // µs becomes 0 ms and so "0 s".
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::string RequestError::display() const {
    switch (kind) {
        case Kind::Closed: return "connection is closed";
        case Kind::Text:
        case Kind::Message: return text;
        case Kind::Io: break;
    }
    return io.display();
}

RequestError request_error_from_rpc(const rpc::RpcError& error) {
    // Checked in this order: decode, encode, I/O, and anything left is taken as the server's
    // Remote error text.
    if (error.is_decode()) return RequestError::static_text("invalid format");
    if (error.is_encode()) {
        const auto& e = std::get<rpc::RpcError::Encode>(error.value());
        return RequestError::io_error(
            rpc::IoError{rpc::IoError::Kind::Other, "failed to encode join room request; " + e.text});
    }
    if (error.is_io()) return RequestError::io_error(std::get<rpc::IoError>(error.value()));
    return RequestError::message(std::get<rpc::RpcError::Remote>(error.value()).text);
}

std::string main_stream_command_debug(const MainStreamCommand& command) {
    struct Visitor {
        std::string operator()(const JoinRoom& c) const {
            return fmt::format("JoinRoom {{ token: <{} bytes>, state: {}, result: Sender }}", c.token.size(),
                               persistent_state_debug(c.state));
        }
        std::string operator()(const GetReconnectToken& c) const {
            return fmt::format("GetReconnectToken {{ peer_id: {}, result: Sender }}", c.peer_id);
        }
        std::string operator()(const CloseConnection&) const { return "Close"; }
    };
    return std::visit(Visitor{}, command);
}

// ---- the handle ----------------------------------------------------------------------------

ConnectionShared::ConnectionShared(std::string key_, token::HttpUri uri_, std::weak_ptr<PoolShared> pool_)
    : key(std::move(key_)),
      uri(std::move(uri_)),
      pool(std::move(pool_)),
      downstreams(0, core::SeededHash{token::random_u64()}) {}

// The weak form keeps the same id, so upgrade() gives back an equal handle.
WeakConnection Connection::downgrade() const { return WeakConnection(commands.downgrade(), shared, id); }

// Both the shared state and the command sender must still upgrade; failing either gives nullopt.
std::optional<Connection> WeakConnection::upgrade() const {
    auto shared = shared_.lock();
    if (!shared) return std::nullopt;
    auto sender = commands_.upgrade();
    if (!sender) return std::nullopt;
    return Connection{std::move(*sender), std::move(shared), id_};
}

Connection connection_new(asio::any_io_executor ex, std::weak_ptr<PoolShared> pool, token::HttpUri uri,
                          std::string key, WorkerOptions options) {
    const std::uint64_t id = next_id();
    // Unbounded: fed only by this pool's rooms and renewals (one command outstanding each),
    // never by the network.
    auto [tx, rx] = runtime::make_queue<MainStreamCommand>();
    auto shared = std::make_shared<ConnectionShared>(std::move(key), std::move(uri), std::move(pool));
    // The limits are copied into the shared state before the worker is spawned, so the worker and
    // room tasks read them without a lock.
    shared->join_limit = options.join_limit;
    shared->join_confirmation_bound = options.join_confirmation_bound;
    shared->short_session = options.short_session;
    shared->delivery_bound = options.delivery_bound;
    shared->delivery_stall = options.delivery_stall;
    asio::co_spawn(ex, run_connection_worker(shared, std::move(rx), options), asio::detached);
    return Connection{std::move(tx), std::move(shared), id};
}

ConnectionState connection_state(const Connection& connection) {
    std::lock_guard lock(connection.shared->state_mutex);
    return connection.shared->state;
}

void send_datagram_bytes(const Connection& connection, quic::Bytes bytes) {
    ConnectionShared& shared = *connection.shared;
    // The size is taken before the bytes are moved into send_datagram.
    const std::size_t size = bytes.size();
    std::optional<std::size_t> limit;
    {
        std::lock_guard lock(shared.quic_mutex);
        if (!shared.quic) return;
        auto sent = shared.quic->send_datagram(std::move(bytes));
        // A lost connection is dropped silently; any other failure goes on to read the datagram
        // size limit while the lock is still held.
        if (sent || sent.error().kind == quic::DatagramError::Kind::ConnectionLost) return;
        limit = shared.quic->max_datagram_size();
    }
    // exchange(true) lets only the first refusal on a connection log the warning.
    if (shared.datagram_refusal_reported.exchange(true)) return;
    const std::string why = limit ? fmt::format("a datagram of {} bytes is larger than the {} bytes it takes", size, *limit)
                                  : std::string("it takes no datagrams");
    ZARN_WARN(kTarget, "voice to {} is dropped and counted as lost: {}", core::url_for_events(shared.uri.text()), why);
}

std::optional<std::string> connection_refusal(const Connection& connection) {
    std::shared_ptr<quic::Connection> quic;
    {
        std::lock_guard lock(connection.shared->quic_mutex);
        // Only the pointer is copied under the lock; close_reason is called after it is released.
        quic = connection.shared->quic;
    }
    std::optional<quic::ConnectionError> closed = quic ? quic->close_reason() : std::nullopt;
    if (!closed) return std::nullopt;
    ConnectionError ended = ConnectionError::ended(std::move(*closed));
    // An end for any other reason counts as no refusal.
    if (ended.kind != ConnectionError::Kind::Refused) return std::nullopt;
    return std::move(ended.text);
}

bool connection_ended(const Connection& connection) {
    std::lock_guard lock(connection.shared->quic_mutex);
    // False while the worker has not yet set a QUIC connection.
    return connection.shared->quic && connection.shared->quic->close_reason().has_value();
}

std::optional<quic::Stats> connection_stats(const Connection& connection) {
    std::lock_guard lock(connection.shared->quic_mutex);
    return connection.shared->stats;
}

void register_downstream(const Connection& connection, std::uint16_t media_id, DownstreamEntry entry) {
    DownstreamEntry replaced;  // released after the lock
    ConnectionShared& s = *connection.shared;
    std::lock_guard lock(s.downstreams_mutex);
    auto [it, inserted] = s.downstreams.try_emplace(media_id, std::move(entry));
    // Replacing the entry of an existing media id never sweeps; the old entry moves into
    // `replaced`, declared before the lock, so it is destroyed after the lock is released.
    if (!inserted) {
        replaced = std::move(it->second);
        it->second = std::move(entry);
        return;
    }
    if (s.downstreams.size() < s.sweep_at) return;
    std::erase_if(s.downstreams, [](const auto& kv) { return kv.second.room.expired(); });
    // The threshold follows the survivors, with 64 as its floor: 64 entries with 10 dead leave 54,
    // so the next sweep happens at 108.
    s.sweep_at = std::max<std::size_t>(64, 2 * s.downstreams.size());
}

std::optional<std::pair<std::shared_ptr<RoomHandle>, std::uint64_t>> find_downstream(ConnectionShared& shared,
                                                                                     std::uint16_t media_id) {
    std::lock_guard lock(shared.downstreams_mutex);
    auto it = shared.downstreams.find(media_id);
    if (it == shared.downstreams.end()) return std::nullopt;
    auto room = it->second.room.lock();
    if (!room) {
        // A dead entry is erased here, so the next lookup of this media id misses at once.
        shared.downstreams.erase(it);
        return std::nullopt;
    }
    return std::pair{std::move(room), it->second.peer_id};
}

std::shared_ptr<void> hold_room_writer(std::shared_ptr<RoomWriters> writers) {
    ++writers->live;
    // The shared_ptr owns no object; its deleter runs when the last copy is dropped, giving the
    // share back and waking waiters on `changed`.
    return std::shared_ptr<void>(nullptr, [writers = std::move(writers)](void*) {
        --writers->live;
        writers->changed.notify();
    });
}

asio::awaitable<void> close_connection(WeakConnection entry, std::chrono::steady_clock::time_point close_at) {
    std::shared_ptr<ConnectionShared> shared = entry.shared();
    if (!shared) co_return;
    bool connected = false;
    {
        std::lock_guard lock(shared->state_mutex);
        connected = shared->state.kind == ConnectionState::Kind::Connected;
    }
    // The worker delivers before it closes; a connection whose rooms have all left is
    // delivering already.
    (void)entry.send(CloseConnection{});
    if (connected && std::chrono::steady_clock::now() < close_at) {
        // The notifier's version is read before is_set is checked, so an end that comes between
        // the check and the wait still wakes it.
        const std::uint64_t seen = shared->ended.notifier().version();
        if (!shared->ended.is_set()) (void)co_await shared->ended.notifier().wait_until(seen, close_at);
    }
    // Set even when the worker has ended or close_at has passed; for a connection still being set
    // up, the worker closes at once.
    shared->close_requested.set();
    co_await shared->ended.wait();
}

asio::awaitable<void> close_all_connections(std::vector<WeakConnection> entries,
                                            std::chrono::steady_clock::time_point close_at) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::JoinHandle<void>> closing;
    closing.reserve(entries.size());
    // Every close is spawned before any is joined, so they run together and the total wait is
    // about that of the slowest.
    for (auto& e : entries) closing.push_back(runtime::spawn(ex, close_connection(std::move(e), close_at)));
    for (auto& h : closing) (void)co_await h.join();
}

}  // namespace zarn::client
