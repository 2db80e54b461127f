// Shared helpers of the QUIC tests: an io_context runner with a failure guard, and a
// client dialling a testbed server on 127.0.0.1.
#pragma once

#include "testbed/quic_server.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/quic/tls.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>

// ASSERT for coroutine bodies: records the failure and leaves the coroutine.
#define CO_ASSERT(cond)                          \
    do {                                         \
        bool co_assert_ok_ = static_cast<bool>(cond); \
        EXPECT_TRUE(co_assert_ok_) << #cond;     \
        if (!co_assert_ok_) co_return;           \
    } while (0)

namespace zarn::quic::test {

inline const asio::ip::address_v4 kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Runs the coroutine to completion on a single-threaded io_context; the guard only ends a
// test that hangs.
inline void run(std::function<asio::awaitable<void>(Executor)> body,
                std::chrono::seconds guard = std::chrono::seconds(60)) {
    asio::io_context io(1);
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(io.get_executor()); },
                   [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   });
    io.run_for(guard);
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
    // Let closing periods and other leftovers end.
    io.restart();
    io.run_for(std::chrono::seconds(10));
}

inline asio::ip::udp::endpoint loopback(uint16_t port) { return {kLoopback, port}; }

// A client connection toward `remote`; the handshake has not completed yet.
inline std::shared_ptr<Connection> start(Executor ex, asio::ip::udp::endpoint remote, TlsConfig tls,
                                         const std::string& server_name = "localhost",
                                         TransportConfig transport = {}) {
    asio::ip::udp::socket socket(ex);
    socket.open(asio::ip::udp::v4());
    socket.bind({asio::ip::address_v4::any(), 0});
    auto c = Connection::start_client(std::move(socket), remote, server_name, tls, transport);
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? c.value() : nullptr;
}

inline std::shared_ptr<testbed::QuicServer> server(Executor ex, testbed::QuicServerOptions options = {}) {
    auto s = testbed::QuicServer::start(ex, std::move(options));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s.value() : nullptr;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

}  // namespace zarn::quic::test
