// The connection pool: the owner of every room task, connection and credential of one
// consumer, all run on one thread of the pool's own with a single-threaded io_context.
// Other threads reach the pool only through its unbounded command queue; the pool loop
// takes one command at a time, interleaved with a 500 ms upkeep tick, and when the queue
// ends it closes all rooms and connections, and the thread ends. The shutdown is bounded
// (kShutdown) whatever the servers do: rooms that are still joining or waiting end at once,
// joined rooms once the server has taken their last messages and their end (given up at
// 2.3 s), and what is still running near the bound is stopped.
#pragma once

#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/credentials.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/token/jwt.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>

namespace zarn::client {

// The process-wide id counter: pools, connections and room references, from 1, never reused.
std::uint64_t next_id();

// "connection pool is closed".
struct ConnectionPoolClosedError {
    static constexpr const char* kText = "connection pool is closed";
    std::string display() const { return kText; }
    std::string debug() const { return "ConnectionPoolClosedError"; }
};

// The pool thread's name: "vesk connection pool", cut to "vesk conn pool" where thread
// names are limited to 15 bytes (Linux).
extern const char* const kPoolThreadName;

inline constexpr std::chrono::milliseconds kUpkeepInterval{500};

// The shutdown's steps, each a deadline counted from its start (shutdown(), a pool freed, the
// exit). Every room is asked to leave at once; the steps then end what is still running:
//
//   step         at      what happens then
//   deliver      2.3 s   connections still delivering their rooms' last messages (waiting for
//                        the server's acknowledgements and for it to take each room's end) are
//                        closed; their rooms report what may not have arrived
//   rooms        2.4 s   rooms still running are halted: each reports Closed at once
//   connections  2.5 s   connection workers still running are given up
//   halt         2.6 s   room tasks still running are stopped
//   whole        2.7 s   the last connections are given up: the shutdown is over
//
// The first leaves room for a stop of the server or the machine of a second and a half; the
// last keeps an exit with rooms on a server that never answers under 3 s.
struct ShutdownBounds {
    std::chrono::milliseconds deliver{2300};
    std::chrono::milliseconds rooms{2400};
    std::chrono::milliseconds connections{2500};
    std::chrono::milliseconds halt{2600};
    std::chrono::milliseconds whole{2700};
};
inline constexpr ShutdownBounds kShutdown{};
// The exit waits for the pools' shutdown at most this long (its bound, with some slack), then
// for the pool threads still running to park at most kExitPark.
inline constexpr std::chrono::milliseconds kExitShutdown = kShutdown.whole + std::chrono::milliseconds(100);
inline constexpr std::chrono::milliseconds kExitPark{100};

// A room that closed with `messages` that may not have arrived. Once the exit has begun (the
// interpreter's exit functions run: begin_exit_shortfall_count) they are added up, and the
// exit then says on standard error how many, of how many rooms: "vesk_voice: exit: 97 room
// messages of 1 room may not have arrived". Any thread.
void count_exit_shortfall(std::uint64_t messages);
void begin_exit_shortfall_count();

// The commands of the pool loop.
struct RegisterCredential {
    std::shared_ptr<const token::DecodedToken> token;
    std::weak_ptr<RoomHandle> room;
    std::uint64_t room_id = 0;
    runtime::OneshotSender<std::shared_ptr<CredentialHolder>> reply;
};
struct SpawnRoom {
    RoomTask task;
    std::weak_ptr<RoomHandle> room;
    std::uint64_t room_id = 0;
    // The room's messages waiting to go: those of a room whose task never runs (its pool's
    // thread started only once the exit had begun) are told at the exit.
    std::shared_ptr<OutgoingRpcs> outgoing;
};
struct GetConnection {
    ConnectionKey key;
    runtime::OneshotSender<Connection> reply;
};
struct ClosePool {};
using PoolCommand = std::variant<RegisterCredential, SpawnRoom, GetConnection, ClosePool>;

// The pool's shared part. Everything but the owner holds it weakly; releasing the last
// strong handle sends ClosePool, so a pool whose owner is freed still winds itself down.
struct PoolShared {
    PoolShared(runtime::Sender<PoolCommand> commands, std::shared_ptr<Downstream> downstream, std::uint64_t id)
        : commands(std::move(commands)), downstream(std::move(downstream)), id(id) {}
    ~PoolShared();
    PoolShared(const PoolShared&) = delete;
    PoolShared& operator=(const PoolShared&) = delete;

    runtime::Sender<PoolCommand> commands;
    std::shared_ptr<Downstream> downstream;
    const std::uint64_t id;
    // The process that made the pool (runtime::process_generation): a child made by fork has
    // no pool thread, and takes no lock of the pool's.
    const std::uint64_t process = runtime::process_generation();
    // The shutdown's signals to the pool's rooms (shared with the loop, which outlives this).
    const std::shared_ptr<PoolStop> stop = std::make_shared<PoolStop>();
};

// The owner's handle. Dropping it without connection_pool_shutdown returns at once; the
// pool thread then shuts down by itself.
struct ConnectionPool {
    ConnectionPool() = default;
    ConnectionPool(ConnectionPool&&) noexcept = default;
    // Releases the handle it replaces (the replaced pool winds itself down).
    ConnectionPool& operator=(ConnectionPool&& other) noexcept;
    ~ConnectionPool();

    std::shared_ptr<PoolShared> shared;
    std::thread runner;
};

namespace detail {

struct KeyHash {
    std::uint64_t seed;
    std::size_t operator()(const ConnectionKey& key) const { return hash_connection_key(key, seed); }
};

struct TaskEntry {
    std::weak_ptr<RoomHandle> room;
    std::uint64_t room_id;
    runtime::JoinHandle<void> task;
};

// The pool loop's own state; only the loop touches it, so it needs no lock.
struct PoolLoop {
    std::vector<TaskEntry> tasks;
    CredentialList credentials;
    std::weak_ptr<PoolShared> pool;
    runtime::Receiver<PoolCommand> receiver;
    std::unordered_map<ConnectionKey, WeakConnection, KeyHash> connections;
    std::shared_ptr<PoolStop> stop;  // the pool's own (taken from `pool` when the loop starts)
    WorkerOptions worker_options{};  // for every connection the pool makes
    // Connections that every handle has left but whose worker still delivers what their
    // streams hold: the shutdown waits for them too. At most one per connection made.
    std::vector<WeakConnection> delivering{};
};

// The upkeep of one tick: credentials, then connection entries whose connection is gone,
// then room tasks that have finished.
void upkeep(PoolLoop& loop, const asio::any_io_executor& ex);

// The pool loop: commands and ticks until the queue has ended, then the shutdown.
asio::awaitable<void> run_connection_pool(PoolLoop loop);

}  // namespace detail

// Makes the process's registry of pool threads and registers its exit hook, on the calling
// thread (the module does it at import, see prepare_connections).
void prepare_pool_registry();

// `worker_options`: the limits of the pool's connections (tests shorten them).
ConnectionPool connection_pool_new(std::shared_ptr<Downstream> downstream, WorkerOptions worker_options = {});
// Sends ClosePool and waits on the calling thread (never the pool's own) until the pool
// thread has ended; only then releases the shared part. A pool inherited through fork is let
// go at once: its thread is not in this process.
void connection_pool_shutdown(ConnectionPool pool);
// False for a pool inherited from the parent in a child made by fork, which can do nothing
// (its thread stayed in the parent).
bool made_in_this_process(const PoolShared& pool) noexcept;
// Hands a room task to the pool; with the pool thread gone (or in another process), the task
// is dropped with an ERROR "connection pool worker lost".
void spawn_room(const PoolShared& pool, RoomTask task, std::weak_ptr<RoomHandle> room, std::uint64_t room_id);

}  // namespace zarn::client
