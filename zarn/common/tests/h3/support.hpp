// Shared pieces of the HTTP/3 and RPC tests: a client connected to a testbed server on
// 127.0.0.1, with the server side of the same connection.
#pragma once

#include "testbed/h3_server.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/tests/quic/support.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zarn::h3test {

using quic::Bytes;
using quic::Connection;
using quic::Executor;
using quic::test::run;
using Level = core::events::Level;

inline const std::string kPath = "/rooms?version=1.0.0&platform=x86_64-linux&uid=7";

struct Pair {
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<Connection> client;
    std::shared_ptr<Connection> peer;
    void stop() {
        client->close(0, "done");
        server->stop();
    }
};

inline asio::awaitable<Pair> connect_pair(Executor ex, quic::TransportConfig client_transport,
                                          testbed::QuicServerOptions server_options) {
    Pair p;
    p.server = quic::test::server(ex, std::move(server_options));
    p.client = quic::test::start(ex, p.server->endpoint(), quic::build_tls_config({"h3"}, true, false), "localhost",
                                 client_transport);
    auto hs = co_await p.client->handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().display());
    p.peer = co_await p.server->accept();
    co_return p;
}

// Not a coroutine: GCC cannot give a coroutine the server options as a default argument.
inline asio::awaitable<Pair> connect_pair(Executor ex, quic::TransportConfig client_transport = {}) {
    return connect_pair(ex, std::move(client_transport), testbed::QuicServerOptions{});
}

inline void spawn_detached(Executor ex, asio::awaitable<void> task) {
    asio::co_spawn(ex, std::move(task), asio::detached);
}

// The application close that ended the connection, as "code reason".
inline std::string close_text(const quic::ConnectionError& e) {
    if (e.kind != quic::ConnectionError::Kind::ApplicationClosed) return "not an application close: " + e.display();
    return core::fill("{:#x} {}", e.code, e.reason);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// runtime::spawn for results that have no default value.
template <class T>
runtime::JoinHandle<std::optional<T>> spawn_result(Executor ex, asio::awaitable<T> task) {
    return runtime::spawn(ex, [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
    }(std::move(task)));
}

// The task's result; nullopt when it was aborted.
template <class T>
asio::awaitable<std::optional<T>> joined(runtime::JoinHandle<std::optional<T>>& h) {
    auto r = co_await h.join();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace zarn::h3test
