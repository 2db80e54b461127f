// RPC over one WebTransport stream on loopback: round-trip latency (median, p99) and
// messages per second, beside the same traffic as raw bytes echoed on a bare QUIC stream.
#include "testbed/h3_server.hpp"
#include "testbed/quic_server.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace {

using namespace zarn;
using Clock = std::chrono::steady_clock;

// Runs the io_context until the coroutine is done.
template <class F>
void block_on(asio::io_context& io, F make) {
    // `done` is set only by the completion handler, which runs on this thread inside run_one(). If
    // the coroutine throws, the handler rethrows, and the exception leaves run_one() to the caller
    // before `done` is set.
    bool done = false;
    asio::co_spawn(io, make(), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
    });
    while (!done) io.run_one();
}

// Reads up to 65536 bytes (1 << 16) at a time and writes each chunk back in order. It stops when
// the read fails, the read yields no value, or a write fails.
asio::awaitable<void> echo_raw(quic::BiStream s) {
    for (;;) {
        auto chunk = co_await s.recv.read_some(1 << 16);
        if (!chunk || !chunk->has_value()) break;
        if (!co_await s.send.write_all(**chunk)) break;
    }
}

// Holds one client connection to a testbed server with two streams on it: an RPC session stream
// and a raw bidirectional stream that the server echoes. Everything runs on one io_context, driven
// by the benchmark thread through block_on.
struct Bench {
    asio::io_context io{1};
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<quic::Connection> client, peer;
    // This is optional so that the destructor can drop the RPC handle before the connection is
    // closed.
    std::optional<rpc::RpcHandle> handle;
    quic::BiStream raw;

    // The server's session task is spawned detached before the client opens the RPC stream. It
    // only runs when the constructor's coroutine suspends. It answers with hello_ok and then
    // serves echo RPCs.
    Bench() {
        block_on(io, [this]() -> asio::awaitable<void> {
            auto ex = io.get_executor();
            server = testbed::QuicServer::start(ex, {}).value();
            asio::ip::udp::socket socket(ex);
            socket.open(asio::ip::udp::v4());
            // Port 0 lets the OS pick a free local port.
            socket.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
            client = quic::Connection::start_client(std::move(socket), server->endpoint(), "localhost",
                                                    quic::build_tls_config({"h3"}, true, false), {})
                         .value();
            (void)co_await client->handshake();
            peer = co_await server->accept();
            asio::co_spawn(ex, [](std::shared_ptr<quic::Connection> p) -> asio::awaitable<void> {
                auto s = co_await testbed::accept_session_stream(p);
                if (!s) co_return;
                (void)co_await s->send.write_all(testbed::hello_ok());
                co_await testbed::serve_echo_rpc(std::move(s).value());
            }(peer), asio::detached);
            auto stream = co_await rpc::open_rpc_stream(client, 0, {room_protocol::HelloParams::Main{}});
            handle.emplace(rpc::start_rpc(std::move(stream).value(), ex));
            // The raw stream: opened by the client, echoed by the server.
            auto r = co_await client->open_bi();
            raw = std::move(r).value();
            // This single byte gives the server something to accept on the raw stream. The echo
            // task sends it back, and the read of exactly one byte consumes it, so the stream is
            // empty before any timing starts.
            const std::vector<uint8_t> hello{0x00};
            (void)co_await raw.send.write_all(hello);
            auto accepted = co_await peer->accept_bi();
            asio::co_spawn(ex, echo_raw(std::move(accepted).value()), asio::detached);
            (void)co_await raw.recv.read_exact(1);
        });
    }
    // The RPC handle is released first, then the client is closed and the server stopped. The
    // context then runs for 200 ms so that the pending close work can finish.
    ~Bench() {
        handle.reset();
        client->close(0, "done");
        server->stop();
        io.run_for(std::chrono::milliseconds(200));
    }
};

// The reply reader only returns the payload's length and never fails.
auto size_reader = [](rpc::Bytes b) -> core::Result<size_t, msgpack::MsgpackDecodeError> { return b.size(); };

// Sorts the samples in place and reads the median at index size/2 and the p99 at min(size-1,
// size*99/100). For example, 50 samples give indices 25 and 49, and 1000 samples give 500 and 990.
// With no samples, nothing is reported.
void report_latency(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Each sample covers one whole call, from spawning the coroutine to getting the reply. A failed
// call marks the run skipped but the sample is still recorded.
void BM_RpcRoundTrip(benchmark::State& state) {
    Bench b;
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        block_on(b.io, [&]() -> asio::awaitable<void> {
            auto r = co_await b.handle->call(room_protocol::RequestReconnectTokenParams{7}, size_reader);
            if (!r) state.SkipWithError("call failed");
        });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_latency(state, us);
}
// UseRealTime because the thread spends most of each iteration waiting inside run_one(), not on
// the CPU.
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();

// The same request bytes echoed on a bare QUIC stream.
void BM_RawQuicRoundTrip(benchmark::State& state) {
    Bench b;
    // The request is encoded once, with id 1. Each iteration writes it and reads back exactly as
    // many bytes.
    const auto request = room_protocol::encode_rpc_message(1, room_protocol::RequestReconnectTokenParams{7});
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = Clock::now();
        block_on(b.io, [&]() -> asio::awaitable<void> {
            (void)co_await b.raw.send.write_all(request.span());
            (void)co_await b.raw.recv.read_exact(request.size());
        });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_latency(state, us);
}
BENCHMARK(BM_RawQuicRoundTrip)->UseRealTime();

// Calls with `in_flight` outstanding at once; items are answered messages.
void BM_RpcMessagesPerSecond(benchmark::State& state) {
    Bench b;
    // state.range(0) comes from Arg(64).
    const int in_flight = static_cast<int>(state.range(0));
    for (auto _ : state) {
        block_on(b.io, [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<runtime::JoinHandle<void>> calls;
            for (int i = 0; i < in_flight; ++i) {
                // Every call is spawned before any is joined, so all in_flight calls are
                // outstanding at once on the same executor. Joining all of them keeps one
                // iteration's calls from spilling into the next.
                calls.push_back(runtime::spawn(ex, [&]() -> asio::awaitable<void> {
                    (void)co_await b.handle->call(room_protocol::RequestReconnectTokenParams{7}, size_reader);
                }()));
            }
            for (auto& c : calls) co_await c.join();
        });
    }
    // For example, 1000 iterations at 64 in flight count 64000 answered messages.
    state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_RpcMessagesPerSecond)->Arg(64)->UseRealTime();

void BM_RawQuicMessagesPerSecond(benchmark::State& state) {
    Bench b;
    const int in_flight = static_cast<int>(state.range(0));
    const auto request = room_protocol::encode_rpc_message(1, room_protocol::RequestReconnectTokenParams{7});
    std::vector<uint8_t> batch;
    // The batch is in_flight copies of the request laid end to end. Each iteration sends it in one
    // write and reads back its full length.
    for (int i = 0; i < in_flight; ++i) batch.insert(batch.end(), request.span().begin(), request.span().end());
    for (auto _ : state) {
        block_on(b.io, [&]() -> asio::awaitable<void> {
            (void)co_await b.raw.send.write_all(batch);
            (void)co_await b.raw.recv.read_exact(batch.size());
        });
    }
    state.SetItemsProcessed(state.iterations() * in_flight);
}
BENCHMARK(BM_RawQuicMessagesPerSecond)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
