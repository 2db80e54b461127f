#include "zarn/client_lib/connection/worker.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/connection/main_stream.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/gateway.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/http.hpp"
#include "zarn/common/quic/delivery.hpp"
#include "zarn/common/quic/tls.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/token/random.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::connection::worker";
// The set-up requests, as the timeout texts name them.
constexpr std::string_view kConnectRequest = "the CONNECT request";
constexpr std::string_view kMainHello = "the main stream's Hello";

void set_state(ConnectionShared& shared, ConnectionState state) {
    std::lock_guard lock(shared.state_mutex);
    shared.state = std::move(state);
}

// The worker's record once the session is up.
struct Session {
    std::shared_ptr<quic::Connection> conn;
    rpc::RpcHandle rpc;
    std::shared_ptr<StreamWaitingList> list;
};

// The end of the QUIC connection, as a select source.
struct ClosedWatch {
    runtime::Event event;
    quic::ConnectionError error;
};

asio::awaitable<void> watch_closed(std::shared_ptr<quic::Connection> conn, std::shared_ptr<ClosedWatch> watch) {
    watch->error = co_await conn->closed();
    watch->event.set();
}

// Closes the QUIC connection as soon as the pool asks for it, whatever the worker waits for.
asio::awaitable<void> close_on_request(std::shared_ptr<ConnectionShared> shared, std::shared_ptr<quic::Connection> conn) {
    co_await shared->close_requested.wait();
    conn->close(kByeCode, kByeReason);
}

void refresh_stats(ConnectionShared& shared, const quic::Connection& conn) {
    quic::Stats stats = conn.stats();
    std::lock_guard lock(shared.quic_mutex);
    shared.stats = stats;
}

// Task: keeps the statistics snapshot fresh while the worker serves.
asio::awaitable<void> keep_stats_fresh(std::shared_ptr<ConnectionShared> shared, std::shared_ptr<quic::Connection> conn) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kStatsRefresh);
        co_await timer.async_wait(asio::use_awaitable);
        refresh_stats(*shared, *conn);
    }
}

// The process-wide QUIC client configuration, with room for kMaxRoomStreams room streams.
std::shared_ptr<const quic::QuicClientConfig> room_client_config() {
    static const std::shared_ptr<const quic::QuicClientConfig> config = [] {
        auto c = std::make_shared<quic::QuicClientConfig>(*quic::shared_quic_client_config());
        c->transport.max_streams_bidi = kMaxRoomStreams;
        return std::shared_ptr<const quic::QuicClientConfig>(std::move(c));
    }();
    return config;
}

using ConnectResult = core::Result<std::shared_ptr<quic::Connection>, quic::ConnectError>;

// The QUIC connect under the deadline, given up at once when the pool closes the connection.
asio::awaitable<core::Result<std::shared_ptr<quic::Connection>, ConnectionError>> connect_quic(
    ConnectionShared& shared, std::uint16_t port, std::chrono::milliseconds deadline) {
    using Out = core::Result<std::shared_ptr<quic::Connection>, ConnectionError>;
    auto ex = co_await asio::this_coro::executor;
    quic::ConnectOptions options;
    options.deadline = deadline;
    options.config = room_client_config();
    runtime::ScopedTask<ConnectResult> attempt(runtime::spawn(ex, quic::connect(shared.uri.host, port, options)));
    (void)co_await runtime::select_random(attempt.handle(), shared.close_requested);
    if (!attempt->is_finished()) {
        co_return Out(core::Err{ConnectionError::quic_connection(
            quic::ConnectionError::of(quic::ConnectionError::Kind::LocallyClosed))});
    }
    auto joined = co_await attempt->join();
    if (!joined) {
        co_return Out(core::Err{ConnectionError::quic_connection(
            quic::ConnectionError::of(quic::ConnectionError::Kind::LocallyClosed))});
    }
    if (*joined) co_return Out(std::move(*joined).value());
    quic::ConnectError e = std::move(*joined).error();
    if (e.kind == quic::ConnectError::Kind::QuicConnection &&
        e.connection.kind == quic::ConnectionError::Kind::TimedOut) {
        co_return Out(core::Err{ConnectionError::quic_connection(e.connection)});
    }
    co_return Out(core::Err{ConnectionError::connect_error(std::move(e))});
}

// Session set-up after the QUIC connect: HTTP/3, CONNECT, the main stream, the acceptor.
// The CONNECT answer and the "Hello" answer are each waited for within their limits; on a
// failure the caller closes the connection.
asio::awaitable<core::Result<Session, ConnectionError>> set_up_session(std::shared_ptr<quic::Connection> conn,
                                                                       std::string path,
                                                                       const WorkerOptions& options) {
    using Out = core::Result<Session, ConnectionError>;
    auto ex = conn->executor();
    // The server's limits that the handshake made known are judged before anything is sent.
    if (auto refusal = h3::judge_transport_parameters(*conn)) {
        conn->close(refusal->code, refusal->reason);
        co_return Out(core::Err{ConnectionError::ended(conn->close_reason().value_or(quic::ConnectionError{}))});
    }
    asio::co_spawn(ex, h3::drive_h3_connection(conn, options.stream_header_limit), asio::detached);

    auto session_id = co_await runtime::timeout(options.connect_answer_limit,
                                                h3::open_webtransport_session(conn, std::move(path)));
    if (!session_id) co_return Out(core::Err{ConnectionError::timed_out(kConnectRequest, options.connect_answer_limit)});
    if (!*session_id) {
        co_return Out(core::Err{
            ConnectionError::connect_error(quic::ConnectError::web_transport_error(std::move(*session_id).error()))});
    }
    auto main = co_await runtime::timeout(
        options.hello_limit,
        rpc::open_rpc_stream(conn, **session_id, room_protocol::HelloParams{room_protocol::HelloParams::Main{}}));
    if (!main) co_return Out(core::Err{ConnectionError::timed_out(kMainHello, options.hello_limit)});
    if (!*main) {
        co_return Out(core::Err{ConnectionError::connect_error(quic::ConnectError::of(quic::ConnectError::Kind::MainStream))});
    }
    rpc::RpcHandle rpc = rpc::start_rpc(std::move(*main).value(), ex);
    auto list = spawn_room_stream_acceptor(conn, **session_id, options);
    co_return Out(Session{std::move(conn), std::move(rpc), std::move(list)});
}

// Task: the connection's renewals, one "RequestReconnectToken" call at a time, each answer
// waited for within the limit; the worker only hands them over, so a slow or silent answer
// holds up no join, datagram or close. Ends when the worker has dropped its sender and
// the renewals queued before have been served (their calls fail at once once the
// connection is gone).
asio::awaitable<void> serve_renewals(runtime::Receiver<GetReconnectToken> renewals, rpc::RpcHandle rpc,
                                     std::chrono::milliseconds limit) {
    for (;;) {
        std::optional<GetReconnectToken> get = co_await renewals.recv();
        if (!get) co_return;
        auto reply = co_await runtime::timeout(limit, request_reconnect_token(rpc, get->peer_id));
        if (reply) {
            (void)get->result.send(std::move(*reply));
        } else {
            // Past the limit the reply channel goes unanswered.
            ZARN_WARN(kTarget, "no answer to RequestReconnectToken within {}; renewal given up", limit_text(limit));
        }
    }
}

// Before a close that no failure forces: waits until the room streams' writers, and the rooms
// waiting for the server to take their end, are done and the peer has acknowledged all that the
// streams were given (quic/delivery.hpp: within the delivery bound, given up when the peer owes
// acknowledgements and acknowledges nothing for the stall limit), and until the pool asks for
// the close at once or the connection ends.
asio::awaitable<void> deliver(ConnectionShared& shared, quic::Connection& conn, const WorkerOptions& options) {
    RoomWriters& writers = *shared.room_writers;
    quic::DeliveryWait wait;
    wait.done = [&] {
        return shared.close_requested.is_set() || conn.close_reason() ||
               (writers.live == 0 && conn.streams_delivered());
    };
    wait.acked = [&] { return conn.stream_bytes_acked(); };
    wait.owes = [&] { return conn.stream_bytes_acked() < conn.stream_bytes_handed() && !conn.streams_delivered(); };
    wait.heard = [&] { return conn.packets_received(); };
    wait.probe_timeout = [&] { return conn.probe_timeout(); };
    wait.wake = {&conn.delivery(), &writers.changed, &shared.close_requested.notifier()};
    wait.bound = std::chrono::steady_clock::now() + options.delivery_bound;
    wait.stall = options.delivery_stall;
    const quic::DeliveryEnd end = co_await quic::wait_for_delivery(std::move(wait));
    if (end != quic::DeliveryEnd::Done) {
        ZARN_DEBUG(kTarget, "closing {} with stream data undelivered: {}", url_for_events(shared.uri.text()),
                   quic::delivery_end_text(end));
    }
}

// Steps 11 to 18: serves commands until the connection is over; returns why it ended.
asio::awaitable<ConnectionError> serve(std::shared_ptr<ConnectionShared> shared, Session& session,
                                       runtime::Receiver<MainStreamCommand>& commands, const WorkerOptions& options) {
    auto ex = co_await asio::this_coro::executor;
    set_state(*shared, ConnectionState{ConnectionState::Kind::Connected, {}});
    ZARN_DEBUG(kTarget, "connection to {} established", url_for_events(shared->uri.text()));
    {
        std::lock_guard lock(shared->quic_mutex);
        shared->quic = session.conn;
    }
    refresh_stats(*shared, *session.conn);
    {
        auto pool = shared->pool.lock();
        if (!pool) co_return ConnectionError::pool_closed();
        asio::co_spawn(ex, receive_datagrams(pool->downstream, shared, session.conn), asio::detached);
    }

    // Unbounded: fed only by the pool's renewals, each room's at most one at a time.
    auto [renewals, renewals_rx] = runtime::make_queue<GetReconnectToken>();
    asio::co_spawn(ex, serve_renewals(std::move(renewals_rx), session.rpc, options.reconnect_token_limit),
                   asio::detached);
    runtime::ScopedTask<void> stats_task(runtime::spawn(ex, keep_stats_fresh(shared, session.conn)));
    auto closed = std::make_shared<ClosedWatch>();
    runtime::ScopedTask<void> closed_task(runtime::spawn(ex, watch_closed(session.conn, closed)));
    runtime::Event& main_ended = session.rpc.pending()->ended();
    for (;;) {
        const std::size_t which = co_await runtime::select_random(commands, closed->event, main_ended);
        if (which == 1) co_return ConnectionError::ended(closed->error);
        if (which == 2) {
            // The main stream can answer no call any more (the server ended it or sent what
            // cannot be read): every later join on this connection would fail, while the
            // pool would keep handing the connection out. It is closed instead, so that
            // rooms join again on a new one.
            ZARN_WARN(kTarget, "main stream of {} ended; closing the connection", url_for_events(shared->uri.text()));
            session.conn->close(kByeCode, kByeReason);
            co_await closed->event.wait();
            co_return ConnectionError::quic_connection(closed->error);
        }
        auto command = commands.try_recv();
        if (!command) {
            // Every room has left: what they gave their streams goes out first.
            co_await deliver(*shared, *session.conn, options);
            session.conn->close(kByeCode, kByeReason);
            co_return ConnectionError::quic_connection(
                quic::ConnectionError::of(quic::ConnectionError::Kind::LocallyClosed));
        }
        ZARN_DEBUG(kTarget, "handling {}", main_stream_command_debug(*command));
        if (auto* join = std::get_if<JoinRoom>(&*command)) {
            // Its room gave the attempt up (closed, released, shut down) while the command
            // waited, as it does while the session is set up: nothing of it goes out.
            if (join->result.receiver_gone()) continue;
            asio::co_spawn(
                ex,
                join_via_main_stream(std::move(*join), session.conn, session.rpc, session.list, options.join_limit,
                                     shared->room_writers),
                asio::detached);
        } else if (auto* get = std::get_if<GetReconnectToken>(&*command)) {
            (void)renewals.send(std::move(*get));
        } else {
            co_await deliver(*shared, *session.conn, options);
            session.conn->close(kByeCode, kByeReason);
        }
    }
}

}  // namespace

asio::awaitable<void> run_connection_worker(std::shared_ptr<ConnectionShared> shared,
                                            runtime::Receiver<MainStreamCommand> commands, WorkerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    set_state(*shared, ConnectionState{ConnectionState::Kind::Connecting, {}});

    std::optional<ConnectionError> error;
    std::optional<Session> session;
    runtime::ScopedTask<void> closer;
    auto path = quic::session_request_path(shared->uri, kSessionVersion, token::instance_uid());
    if (!path) error = ConnectionError::connect_error(std::move(path).error());
    if (!error) {
        const std::uint16_t port = shared->uri.port.value_or(kDefaultServerPort);
        auto conn = co_await connect_quic(*shared, port, options.connect_deadline);
        if (!conn) {
            error = std::move(conn).error();
        } else {
            closer = runtime::ScopedTask<void>(runtime::spawn(ex, close_on_request(shared, *conn)));
            auto set_up = co_await set_up_session(*conn, std::move(path).value(), options);
            if (set_up) {
                session.emplace(std::move(set_up).value());
            } else {
                error = std::move(set_up).error();
                // A set-up that broke off because we refused the server (its SETTINGS, say)
                // names the refusal, not the step that it cut short.
                if (auto closed = (*conn)->close_reason()) {
                    if (auto ended = ConnectionError::ended(*closed); ended.kind == ConnectionError::Kind::Refused)
                        error = std::move(ended);
                }
                // The HTTP/3 tasks hold the connection until it ends: without this close, a
                // server could keep a failed set-up's connection (and its tasks) alive for good.
                (*conn)->close(kByeCode, kByeReason);
            }
        }
    }
    if (session) {
        error = co_await serve(shared, *session, commands, options);
        refresh_stats(*shared, *session->conn);
    }

    session.reset();
    const std::string text = error->display();
    set_state(*shared, ConnectionState{ConnectionState::Kind::Closed, text});
    commands.close();
    while (commands.try_recv()) {
    }
    ZARN_DEBUG(kTarget, "connection to {} closed; {}", url_for_events(shared->uri.text()), text);
    shared->ended.set();
}

void prepare_connections() {
    http::prepare_libcurl();
    quic::prepare_tls();
    (void)room_client_config();
    (void)token::instance_uid();
    prepare_pool_registry();
}

}  // namespace zarn::client
