// QUIC link on loopback: handshake time, datagram round trip (median and p99), datagrams
// per second and stream throughput, next to a raw UDP round trip on the same machine; and,
// with the client and the server on threads of their own as in a connection pool, what a
// datagram costs the client's thread beside many open streams, and how soon the echo of a
// datagram submitted from a third thread is back.
#include "testbed/quic_server.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/quic/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

// One datagram of `size` bytes per iteration, sent by `client` (whose context `io` is run
// by this thread) and echoed back; the round trips go to median_us and p99_us.
void time_echoes(benchmark::State& state, asio::io_context& io, quic::Connection& client, size_t size) {
    std::vector<double> us;
    quic::Bytes payload(size, 0x5a);
    for (auto _ : state) {
        block_on(io, [&]() -> asio::awaitable<void> {
            auto t0 = Clock::now();
            (void)client.send_datagram(payload);
            auto back = co_await client.read_datagram();
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!back) state.SkipWithError("connection lost");
        });
    }
    report_latencies(state, us);
}

void BM_DatagramRoundTrip(benchmark::State& state) {
    Link link(true);
    time_echoes(state, link.io, *link.client, static_cast<size_t>(state.range(0)));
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

// CPU seconds that a thread has used so far.
double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

clockid_t cpu_clock_of(std::thread& t) {
    clockid_t clock{};
    pthread_getcpuclockid(t.native_handle(), &clock);
    return clock;
}

// A context run by a thread of its own until stop().
struct Loop {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};

    // Runs `body` on the loop and waits for its end.
    void run(std::function<asio::awaitable<void>()> body) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, [&](std::exception_ptr) {
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
    void stop() {
        work.reset();
        thread.join();
    }
};

// An echo server on a thread of its own, and a client whose connection keeps `streams`
// bidirectional streams open and idle, and waits on closed(), accept_bi() and accept_uni()
// as a session does. The client's context is run by whoever runs `io`.
struct ThreadedLink {
    Loop server_loop;
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<quic::Connection> client;
    std::vector<quic::BiStream> streams;

    ThreadedLink(asio::io_context& io, size_t stream_count) {
        testbed::QuicServerOptions options;
        options.transport.max_streams_bidi = stream_count + 1;
        server_loop.run([&]() -> asio::awaitable<void> {
            server = testbed::QuicServer::start(server_loop.io.get_executor(), options).value();
            asio::co_spawn(server_loop.io, testbed::run_echo(server), asio::detached);
            co_return;
        });
        block_on(io, [&]() -> asio::awaitable<void> {
            client = (co_await quic::connect("127.0.0.1", server->port())).value();
            const quic::Bytes one{1};
            for (size_t i = 0; i < stream_count; ++i) {
                auto s = co_await client->open_bi();
                (void)co_await s.value().send.write_all(one);
                streams.push_back(std::move(s).value());
            }
            for (auto& s : streams) (void)co_await s.recv.read_exact(1);  // the echo: all settled
            asio::co_spawn(io, client->closed(), asio::detached);
            asio::co_spawn(io, [](std::shared_ptr<quic::Connection> c) -> asio::awaitable<void> {
                (void)co_await c->accept_bi();
            }(client), asio::detached);
            asio::co_spawn(io, [](std::shared_ptr<quic::Connection> c) -> asio::awaitable<void> {
                (void)co_await c->accept_uni();
            }(client), asio::detached);
        });
    }
    void close(asio::io_context& io) {
        client->close(0, "done");
        io.run_for(std::chrono::milliseconds(50));
        asio::post(server_loop.io, [s = server] { s->stop(); });
        server_loop.stop();
    }
};

// A datagram echoed by a server on another thread, beside `streams` open streams: the
// client thread's CPU time per round trip (cpu_time) and the round trip (median_us, p99_us).
void BM_EchoBesideOpenStreams(benchmark::State& state) {
    asio::io_context io(1);
    ThreadedLink link(io, static_cast<size_t>(state.range(0)));
    time_echoes(state, io, *link.client, 100);
    link.close(io);
}
BENCHMARK(BM_EchoBesideOpenStreams)->ArgName("streams")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Datagrams submitted from a thread that is not the connection's (the caller's Python
// thread), one every `gap_us`, to an echo server on a third thread: how long each takes
// to come back to the connection's reader (median_us, p99_us), and the CPU time that the
// connection's thread and the submitting thread spend per datagram.
void BM_SubmitFromAnotherThread(benchmark::State& state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    Loop client_loop;
    std::shared_ptr<quic::Connection> client;
    Loop server_loop;
    std::shared_ptr<testbed::QuicServer> server;
    server_loop.run([&]() -> asio::awaitable<void> {
        server = testbed::QuicServer::start(server_loop.io.get_executor(), {}).value();
        asio::co_spawn(server_loop.io, testbed::run_echo(server), asio::detached);
        co_return;
    });
    client_loop.run([&]() -> asio::awaitable<void> {
        client = (co_await quic::connect("127.0.0.1", server->port())).value();
    });
    // The reader on the connection's thread stamps each echo's arrival.
    std::atomic<uint64_t> arrived{0};
    std::atomic<int64_t> last_arrival_ns{0};
    asio::co_spawn(client_loop.io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto d = co_await client->read_datagram();
            if (!d) co_return;
            last_arrival_ns.store(Clock::now().time_since_epoch().count());
            arrived.fetch_add(1);
        }
    }, asio::detached);
    const clockid_t client_clock = cpu_clock_of(client_loop.thread);
    quic::Bytes payload(100, 0x5a);
    std::vector<double> us;
    double submit_cpu = 0;
    uint64_t sent = 0;
    const double client_cpu_before = thread_cpu_seconds(client_clock);
    for (auto _ : state) {
        std::this_thread::sleep_for(gap);  // the connection's thread falls idle, as between voice frames
        const double s0 = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const auto t0 = Clock::now();
        (void)client->send_datagram(payload);
        submit_cpu += thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - s0;
        ++sent;
        const auto give_up = t0 + std::chrono::seconds(1);
        while (arrived.load() < sent && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (arrived.load() < sent) {
            state.SkipWithError("no echo within 1 s");
            break;
        }
        const auto at = Clock::time_point(Clock::duration(last_arrival_ns.load()));
        us.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
    }
    // Everything the connection's thread did in the run, timers and ACKs included.
    const double client_cpu = thread_cpu_seconds(client_clock) - client_cpu_before;
    report_latencies(state, us);
    state.counters["client_thread_cpu_us"] = 1e6 * client_cpu / static_cast<double>(std::max<uint64_t>(sent, 1));
    state.counters["submit_cpu_us"] = 1e6 * submit_cpu / static_cast<double>(std::max<uint64_t>(sent, 1));
    const auto st = client->stats();
    state.counters["client_packets_out"] = static_cast<double>(st.udp_tx_datagrams) / static_cast<double>(std::max<uint64_t>(sent, 1));
    state.counters["client_packets_in"] = static_cast<double>(st.udp_rx_datagrams) / static_cast<double>(std::max<uint64_t>(sent, 1));
    asio::post(client_loop.io, [client] { client->close(0, "done"); });
    asio::post(server_loop.io, [server] { server->stop(); });
    client_loop.stop();
    server_loop.stop();
}
BENCHMARK(BM_SubmitFromAnotherThread)->ArgName("gap_us")->Arg(1000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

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
