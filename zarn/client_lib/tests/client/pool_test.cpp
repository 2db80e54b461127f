// The connection pool: its id counter, its connection map, room tasks and the order in
// which it shuts down.
#include "support.hpp"

#include "zarn/client_lib/room.hpp"

#include <future>

namespace zarn::client::test {
namespace {

constexpr const char* kPoolTarget = "zarn_client_lib::connection_pool";

using RoomTaskBody = std::function<RoomTask(RoomTaskState)>;

// A room task that waits for its commands and reports Closed on CloseRoom.
RoomTaskBody closing_room(std::shared_ptr<std::promise<void>> closed = nullptr) {
    return [closed](RoomTaskState state) -> RoomTask {
        return [](RoomTaskState s, std::shared_ptr<std::promise<void>> closed) -> RoomTask {
            ReportContext report{s.pool, s.room, s.room_ref_id};
            for (;;) {
                auto command = co_await s.commands.recv();
                if (!command || std::holds_alternative<CloseRoom>(*command)) break;
            }
            report_room_status(report, {room_protocol::RoomStatus::Closed, "room closed by user request"});
            if (closed) closed->set_value();
        }(std::move(state), closed);
    };
}

std::shared_ptr<const token::DecodedToken> no_token() { return std::make_shared<const token::DecodedToken>(); }

// A room with a task of the test's own.
NewRoom room_with(std::uint64_t room_ref, const std::shared_ptr<PoolShared>& pool, PersistentState state,
                  const RoomTaskBody& body) {
    RoomParts parts = room_new_parts(room_ref, pool, std::nullopt, no_token(), std::move(state), nullptr);
    return NewRoom{std::move(parts.handle), body(std::move(parts.state))};
}

// A connection without a worker; the queue stays open while `commands` lives.
struct BareConnection {
    runtime::Receiver<MainStreamCommand> commands;
    Connection connection;
};
BareConnection bare_connection() {
    auto [tx, rx] = runtime::make_queue<MainStreamCommand>();
    auto shared = std::make_shared<ConnectionShared>("cid", server_uri(1), std::weak_ptr<PoolShared>());
    return {std::move(rx), Connection{std::move(tx), std::move(shared), next_id()}};
}

// Asks the pool for a connection, from a thread that is not the pool's.
Connection get_connection(PoolShared& pool, ConnectionKey key) {
    std::optional<Connection> out;
    run([&](Executor) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_oneshot<Connection>();
        EXPECT_TRUE(pool.commands.send(GetConnection{std::move(key), std::move(tx)}));
        out = co_await rx.recv();
    });
    EXPECT_TRUE(out);
    return std::move(*out);
}

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        if (auto* rpc = std::get_if<RpcItem>(&item)) {
            std::lock_guard lock(mutex);
            statuses.push_back(escape_bytes(rpc->message.span()));
        }
    });
};

TEST(ConnectionPool, IdsComeFromOneCounter) {
    Recorder rec;
    ConnectionPool pool = connection_pool_new(rec.downstream);
    const std::uint64_t room_id = next_id();
    EXPECT_EQ(room_id, pool.shared->id + 1);
    token::HttpUri uri = server_uri(9);
    uri.path_and_query = "/\x01";  // refused at once by the session path check
    Connection c = get_connection(*pool.shared, ConnectionKey{uri, "cid"});
    EXPECT_EQ(c.id, room_id + 1);
    EXPECT_EQ(next_id(), room_id + 2);
    connection_pool_shutdown(std::move(pool));
}

TEST(ConnectionPool, OneLiveConnectionPerKey) {
    Recorder rec;
    asio::io_context server_io;  // outlives the server
    testbed::QuicServerOptions silent;
    silent.misbehaviour = testbed::Misbehaviour::Silent;
    auto server = testbed::QuicServer::start(server_io.get_executor(), silent).value();
    const std::string port = std::to_string(server->port());
    auto key = [&](std::string host, std::string cid) {
        return ConnectionKey{*token::parse_http_uri("https://" + host + ":" + port + "/"), std::move(cid)};
    };
    ConnectionPool pool = connection_pool_new(rec.downstream);
    // The workers stay in their connect attempt against the silent server.
    Connection a = get_connection(*pool.shared, key("localhost", "one"));
    Connection b = get_connection(*pool.shared, key("LocalHost", "one"));
    Connection other = get_connection(*pool.shared, key("localhost", "two"));
    EXPECT_EQ(a.id, b.id);
    EXPECT_NE(a.id, other.id);

    // A connection whose worker has ended is replaced by a new one.
    token::HttpUri bad = server_uri(9);
    bad.path_and_query = "/\x01";
    Connection dead = get_connection(*pool.shared, ConnectionKey{bad, "x"});
    run([&](Executor) -> asio::awaitable<void> { co_await dead.shared->ended.wait(); });
    EXPECT_EQ(connection_state(dead).kind, ConnectionState::Kind::Closed);
    Connection again = get_connection(*pool.shared, ConnectionKey{bad, "x"});
    EXPECT_NE(again.id, dead.id);

    // Shutdown closes the connections still connecting at once.
    auto started = std::chrono::steady_clock::now();
    connection_pool_shutdown(std::move(pool));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(connection_state(a), (ConnectionState{ConnectionState::Kind::Closed, "closed"}));
    server->stop();
    server_io.run_for(std::chrono::seconds(1));
}

TEST(ConnectionPool, ShutdownClosesRoomsThenConnectionsWithBye) {
    core::events::CaptureEvents events;
    Recorder rec;
    ConnectionPool pool = connection_pool_new(rec.downstream);
    auto closed = std::make_shared<std::promise<void>>();
    const std::uint64_t room_ref = next_id();
    NewRoom room = room_with(room_ref, pool.shared, PersistentState{"lobby", {}, {}}, closing_room(closed));
    auto [weak, id] = room_handle_downgrade(room.handle);
    EXPECT_EQ(id, room_ref);
    spawn_room(*pool.shared, std::move(room.task), weak, id);

    run([&](Executor ex) -> asio::awaitable<void> {
        auto server = quic::test::server(ex);
        const auto uri = server_uri(server->port());
        auto serving = spawn_result(ex, accept_client(server, expected_path(uri)));
        std::optional<Connection> c;
        {
            auto [tx, rx] = runtime::make_oneshot<Connection>();
            (void)pool.shared->commands.send(GetConnection{ConnectionKey{uri, "cid"}, std::move(tx)});
            c = co_await rx.recv();
        }
        CO_ASSERT(c);
        auto s = co_await joined(serving);
        CO_ASSERT(s && *s);
        co_await until([&] { return connection_state(*c).kind == ConnectionState::Kind::Connected; });
        auto shared_copy = pool.shared;  // to try a spawn after the end
        auto shutting = std::async(std::launch::async, [&] { connection_pool_shutdown(std::move(pool)); });
        auto why = co_await (*s)->peer->closed();
        EXPECT_EQ(why.kind, quic::ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "bye");
        while (shutting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            co_await sleep_for(std::chrono::milliseconds(5));
        shutting.get();
        EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(connection_state(*c), (ConnectionState{ConnectionState::Kind::Closed, "closed"}));

        NewRoom late = room_with(next_id(), shared_copy, PersistentState{"late", {}, {}}, closing_room());
        auto [w, i] = room_handle_downgrade(late.handle);
        spawn_room(*shared_copy, std::move(late.task), w, i);
        EXPECT_EQ(events.count(Level::Error, kPoolTarget, "connection pool worker lost"), 1u);
        server->stop();
    });
    EXPECT_EQ(events.count(Level::Debug, kPoolTarget, "pool shutting down"), 1u);
    std::lock_guard lock(rec.mutex);
    ASSERT_EQ(rec.statuses.size(), 1u);
    EXPECT_NE(rec.statuses[0].find("Closed"), std::string::npos);
}

TEST(ConnectionPool, ReleasedWithoutShutdownWindsItselfDown) {
    Recorder rec;
    auto closed = std::make_shared<std::promise<void>>();
    auto future = closed->get_future();
    std::shared_ptr<RoomHandle> handle;
    {
        ConnectionPool pool = connection_pool_new(rec.downstream);
        NewRoom room = room_with(next_id(), pool.shared, PersistentState{"r", {}, {}}, closing_room(closed));
        handle = room.handle;
        auto [w, i] = room_handle_downgrade(room.handle);
        spawn_room(*pool.shared, std::move(room.task), w, i);
        // A second ClosePool changes nothing.
        (void)pool.shared->commands.send(ClosePool{});
        auto started = std::chrono::steady_clock::now();
        pool = ConnectionPool();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The room task has ended: its commands are dropped.
    run([&](Executor) -> asio::awaitable<void> { co_await until([&] { return handle->commands.is_closed(); }); });
    room_close(*handle);
    EXPECT_FALSE(room_stats(*handle));
    EXPECT_FALSE(current_connection(*handle));
}

TEST(PoolUpkeep, NothingPilesUp) {
    // Finished room tasks leave at the next tick whether or not their handle lives on;
    // connection entries leave once their connection is gone; credentials once their
    // holder is.
    run([&](Executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_queue<PoolCommand>();
        detail::PoolLoop loop{{}, {}, {}, std::move(rx), decltype(detail::PoolLoop::connections)(0, detail::KeyHash{7}), nullptr};
        auto kept_room = std::make_shared<RoomHandle>();
        auto never_ends = std::make_shared<runtime::Event>();
        loop.tasks.push_back({kept_room, 1, runtime::spawn(ex, []() -> asio::awaitable<void> { co_return; }())});
        loop.tasks.push_back({{}, 2, runtime::spawn(ex, []() -> asio::awaitable<void> { co_return; }())});
        loop.tasks.push_back({{}, 3, runtime::spawn(ex, [](std::shared_ptr<runtime::Event> e) -> asio::awaitable<void> {
                                  co_await e->wait();
                              }(never_ends))});
        auto live = bare_connection();
        {
            auto gone = bare_connection();
            loop.connections.emplace(ConnectionKey{server_uri(1), "gone"}, gone.connection.downgrade());
        }
        loop.connections.emplace(ConnectionKey{server_uri(1), "live"}, live.connection.downgrade());
        auto holder = register_credential(loop.credentials, no_token(), {});
        (void)register_credential(loop.credentials, no_token(), {});
        co_await sleep_for(std::chrono::milliseconds(10));

        detail::upkeep(loop, ex);
        CO_ASSERT(loop.tasks.size() == 1u);
        EXPECT_EQ(loop.tasks[0].room_id, 3u);
        CO_ASSERT(loop.connections.size() == 1u);
        EXPECT_EQ(loop.connections.begin()->first.key, "live");
        EXPECT_EQ(loop.credentials.size(), 1u);
        never_ends->set();
        (void)co_await loop.tasks[0].task.join();
    });
}

TEST(PoolLoop, CommandsQueuedBeforeCloseAreStillHandled) {
    // A SpawnRoom queued before ClosePool is spawned, closed and waited for; a second
    // ClosePool changes nothing; afterwards the queue refuses commands.
    Recorder rec;
    run([&](Executor) -> asio::awaitable<void> {
        auto [tx, rx] = runtime::make_queue<PoolCommand>();
        auto shared = std::make_shared<PoolShared>(std::move(tx), rec.downstream, next_id());
        detail::PoolLoop loop{{}, {}, shared, std::move(rx), decltype(detail::PoolLoop::connections)(0, detail::KeyHash{7}), nullptr};
        auto closed = std::make_shared<std::promise<void>>();
        NewRoom room = room_with(next_id(), shared, PersistentState{"q", {}, {}}, closing_room(closed));
        auto [weak, id] = room_handle_downgrade(room.handle);
        auto [ctx, crx] = runtime::make_oneshot<std::shared_ptr<CredentialHolder>>();
        EXPECT_TRUE(shared->commands.send(ClosePool{}));
        EXPECT_TRUE(shared->commands.send(RegisterCredential{no_token(), weak, id, std::move(ctx)}));
        spawn_room(*shared, std::move(room.task), weak, id);
        EXPECT_TRUE(shared->commands.send(ClosePool{}));
        co_await detail::run_connection_pool(std::move(loop));
        EXPECT_EQ(closed->get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
        auto holder = co_await crx.recv();
        EXPECT_TRUE(holder && *holder);
        EXPECT_FALSE(shared->commands.send(ClosePool{}));
    });
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.statuses.size(), 1u);
}

TEST(RoomHandle, DatagramsNeedAConfirmedConnection) {
    // A handle whose room task never ran: commands wait, datagrams and statistics go nowhere.
    auto [tx, rx] = runtime::make_queue<PoolCommand>();
    auto pool = std::make_shared<PoolShared>(std::move(tx), new_downstream(nullptr), next_id());
    NewRoom room = room_with(next_id(), pool, PersistentState{"r", {}, {}}, closing_room());
    (void)room_send_rpc(*room.handle, SharedBytes::from_vector({0x93}));
    room_refresh_peer(*room.handle);
    room_send_datagram(*room.handle, {0x00, 0x92, 0x01, 0x90});
    EXPECT_FALSE(room_stats(*room.handle));
    EXPECT_FALSE(current_connection(*room.handle));
    EXPECT_EQ(room.handle->room_id, "r");
}

}  // namespace
}  // namespace zarn::client::test
