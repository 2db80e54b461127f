// A scripted media server for the connection tests: the in-process testbed pieces set up
// the session, and each test answers the main stream's requests as it needs.
#pragma once

#include "testbed/h3_server.hpp"
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/tests/h3/support.hpp"
#include "zarn/common/tests/quic/support.hpp"
#include "zarn/common/token/random.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zarn::client::test {

using quic::Bytes;
using quic::Executor;
using quic::test::run;
using Level = core::events::Level;
constexpr const char* kWorkerTarget = "zarn_client_lib::connection::worker";

inline token::HttpUri server_uri(std::uint16_t port, std::string_view path = "/rooms") {
    return *token::parse_http_uri("https://127.0.0.1:" + std::to_string(port) + std::string(path));
}

// The CONNECT path the worker must send for `uri`.
inline std::string expected_path(const token::HttpUri& uri) {
    return quic::session_request_path(uri, "0.0.1", token::instance_uid()).value();
}

// A pool's shared part without a pool thread: what a worker needs to reach a Downstream.
struct FakePool {
    std::vector<DownstreamItem> items;
    std::shared_ptr<PoolShared> shared;  // before receiver: make() sets it
    runtime::Receiver<PoolCommand> receiver;

    FakePool() : receiver(make()) {}

private:
    runtime::Receiver<PoolCommand> make() {
        auto [tx, rx] = runtime::make_queue<PoolCommand>();
        shared = std::make_shared<PoolShared>(
            std::move(tx), new_downstream([this](DownstreamItem item) { items.push_back(std::move(item)); }), 1000);
        return std::move(rx);
    }
};

// One request read from the main stream.
struct Request {
    std::uint32_t id = 0;
    std::string method;
    Bytes params;
};

// The server end of one client connection, with its main stream.
struct ServerSide {
    std::shared_ptr<quic::Connection> peer;
    testbed::Session session;
    testbed::SessionStream main;

    asio::awaitable<std::optional<Request>> next_request() {
        auto m = co_await main.reader.next();
        if (!m || !m->has_value()) co_return std::nullopt;
        auto call = rpc::decode_rpc_message(**m);
        if (!call) co_return std::nullopt;
        const auto* c = std::get_if<rpc::RpcCall>(&*call);
        if (!c || !c->id) co_return std::nullopt;
        co_return Request{*c->id, std::string(c->method), Bytes(c->params.begin(), c->params.end())};
    }
    asio::awaitable<void> answer(std::uint32_t id, const Bytes& result) {
        (void)co_await main.send.write_all(rpc::encode_response(id, result).span());
    }
    asio::awaitable<void> answer_error(std::uint32_t id, std::string_view text) {
        (void)co_await main.send.write_all(rpc::encode_error_response(id, text).span());
    }
};

inline asio::awaitable<std::optional<ServerSide>> accept_client(std::shared_ptr<testbed::QuicServer> server,
                                                                std::string path) {
    auto peer = co_await server->accept();
    if (!peer) co_return std::nullopt;
    auto session = co_await testbed::establish_session(peer, path);
    EXPECT_TRUE(session) << (session ? "" : session.error());
    if (!session) co_return std::nullopt;
    auto main = co_await testbed::accept_session_stream(peer);
    EXPECT_TRUE(main) << (main ? "" : main.error());
    if (!main) co_return std::nullopt;
    (void)co_await main->send.write_all(testbed::hello_ok());
    co_return ServerSide{peer, std::move(session).value(), std::move(main).value()};
}

// {"peer_id": peer, "stream_id": stream} with the stream id as uint64.
inline Bytes native_answer(std::uint64_t peer, std::uint64_t stream) {
    Bytes b{0x82, 0xa7, 'p', 'e', 'e', 'r', '_', 'i', 'd', 0xcf};
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(peer >> (8 * i)));
    b.insert(b.end(), {0xa9, 's', 't', 'r', 'e', 'a', 'm', '_', 'i', 'd', 0xcf});
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(stream >> (8 * i)));
    return b;
}

inline Bytes str_value(std::string_view s) {
    Bytes b(s.size() + 1);
    b[0] = static_cast<std::uint8_t>(0xa0 | s.size());
    std::copy(s.begin(), s.end(), b.begin() + 1);
    return b;
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Waits (without a deadline of its own; the test runner has one) until `pred` holds.
template <class Pred>
asio::awaitable<void> until(Pred pred) {
    while (!pred()) co_await sleep_for(std::chrono::milliseconds(5));
}

using h3test::joined;
using h3test::spawn_result;

// A worker connected to a scripted server on loopback, with the server's end of it.
struct Linked {
    std::shared_ptr<testbed::QuicServer> server;
    token::HttpUri uri;
    Connection connection;
    std::optional<ServerSide> side;  // empty when the session could not be set up
};

inline asio::awaitable<Linked> link_worker(Executor ex, const FakePool& pool, WorkerOptions options = {}) {
    auto server = quic::test::server(ex);
    auto uri = server_uri(server->port());
    auto serving = spawn_result(ex, accept_client(server, expected_path(uri)));
    Connection c = connection_new(ex, pool.shared, uri, "cid", options);
    auto s = co_await joined(serving);
    std::optional<ServerSide> side;
    if (s && *s) side.emplace(std::move(**s));
    co_return Linked{std::move(server), std::move(uri), std::move(c), std::move(side)};
}

inline PersistentState join_state(std::string room = "lobby") {
    return PersistentState{std::move(room), SharedBytes::from_vector({'u'}), {1, 2}};
}

// Sends JoinRoom and gives the reply channel's receiver.
inline runtime::OneshotReceiver<JoinReply> send_join(const Connection& c, std::string token = "tok") {
    auto [tx, rx] = runtime::make_oneshot<JoinReply>();
    (void)c.commands.send(JoinRoom{std::move(token), join_state(), std::move(tx)});
    return std::move(rx);
}

}  // namespace zarn::client::test
