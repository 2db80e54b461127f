// QUIC link on loopback: handshake time, datagram round trip (median and p99), datagrams
// per second and stream throughput, next to a raw UDP round trip on the same machine.
#include "testbed/quic_server.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/quic/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

using namespace zarn;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Runs one coroutine to its end on `io`, driving the context from this thread.
void block_on(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, [&](std::exception_ptr) { done = true; });
    while (!done)
        if (io.run_one() == 0) io.restart();
}

struct Link {
    asio::io_context io{1};
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<quic::Connection> client;
    std::shared_ptr<quic::Connection> peer;

    explicit Link(bool echo) {
        server = testbed::QuicServer::start(io.get_executor(), {}).value();
        block_on(io, [&]() -> asio::awaitable<void> {
            auto c = co_await quic::connect("127.0.0.1", server->port());
            client = c.value();
            peer = co_await server->accept();
            if (echo) asio::co_spawn(io, testbed::serve_echo(peer), asio::detached);
        });
    }
    ~Link() {
        client->close(0, "done");
        server->stop();
        io.run_for(std::chrono::seconds(2));
    }
};

void report_latencies(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_Handshake(benchmark::State& state) {
    asio::io_context io(1);
    auto server = testbed::QuicServer::start(io.get_executor(), {}).value();
    std::vector<double> us;
    for (auto _ : state) {
        block_on(io, [&]() -> asio::awaitable<void> {
            auto t0 = Clock::now();
            auto c = co_await quic::connect("127.0.0.1", server->port());
            auto t1 = Clock::now();
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            if (!c) state.SkipWithError(c.error().display().c_str());
            else c.value()->close(0, "done");
            co_await server->accept();
        });
    }
    report_latencies(state, us);
    server->stop();
    io.run_for(std::chrono::seconds(2));
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_DatagramRoundTrip(benchmark::State& state) {
    Link link(true);
    std::vector<double> us;
    quic::Bytes payload(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        block_on(link.io, [&]() -> asio::awaitable<void> {
            auto t0 = Clock::now();
            (void)link.client->send_datagram(payload);
            auto back = co_await link.client->read_datagram();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!back) state.SkipWithError("connection lost");
        });
    }
    report_latencies(state, us);
}
BENCHMARK(BM_DatagramRoundTrip)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RawUdpRoundTrip(benchmark::State& state) {
    asio::io_context io(1);
    udp::socket echo(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket client(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::vector<uint8_t> buf(2048), payload(static_cast<size_t>(state.range(0)), 0x5a);
    std::vector<double> us;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        udp::endpoint from;
        std::vector<uint8_t> b(2048);
        for (;;) {
            std::error_code ec;
            size_t n = co_await echo.async_receive_from(asio::buffer(b), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            echo.send_to(asio::buffer(b.data(), n), from);
        }
    }, asio::detached);
    for (auto _ : state) {
        block_on(io, [&]() -> asio::awaitable<void> {
            auto t0 = Clock::now();
            client.send_to(asio::buffer(payload), echo.local_endpoint());
            udp::endpoint from;
            co_await client.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        });
    }
    report_latencies(state, us);
    echo.close();
    io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_RawUdpRoundTrip)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Datagrams of a voice-sized payload sent one way in bursts; counts what arrives.
void BM_DatagramsPerSecond(benchmark::State& state) {
    Link link(false);
    constexpr int kBurst = 64;
    quic::Bytes payload(160, 0x33);
    int64_t received = 0;
    for (auto _ : state) {
        block_on(link.io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kBurst; ++i) (void)link.client->send_datagram(payload);
            for (int i = 0; i < kBurst; ++i) {
                auto d = co_await link.peer->read_datagram();
                if (!d) co_return;
                ++received;
            }
        });
    }
    state.SetItemsProcessed(received);
}
BENCHMARK(BM_DatagramsPerSecond)->Unit(benchmark::kMicrosecond);

void BM_StreamThroughput(benchmark::State& state) {
    Link link(false);
    const size_t total = 4 << 20;
    quic::Bytes chunk(64 << 10, 0x44);
    for (auto _ : state) {
        block_on(link.io, [&]() -> asio::awaitable<void> {
            auto s = co_await link.client->open_bi();
            auto accepted_task = [](std::shared_ptr<quic::Connection> peer, size_t total) -> asio::awaitable<void> {
                auto in = co_await peer->accept_bi();
                size_t got = 0;
                while (got < total) {
                    auto r = co_await in.value().recv.read_some(1 << 20);
                    if (!r || !r.value()) break;
                    got += r.value()->size();
                }
            };
            bool read_done = false;
            asio::co_spawn(link.io, accepted_task(link.peer, total), [&](std::exception_ptr) { read_done = true; });
            for (size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await s.value().send.write_all(chunk);
            (void)s.value().send.finish();
            while (!read_done) {
                asio::steady_timer t(link.io, std::chrono::microseconds(50));
                co_await t.async_wait(asio::use_awaitable);
            }
            (void)s.value().send.reset(0);
        });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
