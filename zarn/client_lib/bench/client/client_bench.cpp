// Datagram routing: the header check, the media-id lookup and the delivery into a counting
// Downstream, alone and on top of receiving the same datagrams from a QUIC connection on
// loopback (next to the QUIC layer's own receive loop in the same run). And the heap that
// an idle joined room costs, with many rooms on one connection to the testbed program.
#include "testbed/quic_server.hpp"
#include "zarn/client_lib/tests/client/test_room.hpp"
#include "zarn/client_lib/tests/client/testbed_process.hpp"
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <malloc.h>

namespace {

using namespace zarn;
using namespace zarn::client;

// A voice datagram of 1 + 3 + 80 bytes: session 0, [kind 1, [media], payload].
std::vector<std::uint8_t> voice_datagram(std::uint16_t media) {
    std::vector<std::uint8_t> d{0x00, 0x93, 0x01, 0x91, static_cast<std::uint8_t>(media), 0xc4, 77};
    d.resize(d.size() + 77, 0x55);
    return d;
}

struct Routing {
    std::uint64_t delivered = 0;
    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem) { ++delivered; });
    std::shared_ptr<ConnectionShared> shared =
        std::make_shared<ConnectionShared>("cid", *token::parse_http_uri("https://127.0.0.1:1/"), std::weak_ptr<PoolShared>());
    std::vector<std::shared_ptr<RoomHandle>> rooms;

    Routing() {
        // 32 rooms with one media id each on the connection.
        for (std::uint16_t m = 0; m < 32; ++m) {
            auto room = std::make_shared<RoomHandle>();
            room->id = m;
            rooms.push_back(room);
            std::lock_guard lock(shared->downstreams_mutex);
            shared->downstreams.emplace(m, DownstreamEntry{room, 1000u + m});
        }
    }
};

void BM_RouteDatagram(benchmark::State& state) {
    Routing r;
    const auto bytes = voice_datagram(5);
    for (auto _ : state) {
        // As the receiver does: the received vector becomes the shared buffer without a copy.
        std::vector<std::uint8_t> received(bytes);
        route_datagram(*r.downstream, *r.shared, SharedBytes::from_vector(std::move(received)));
    }
    if (r.delivered != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("lost deliveries");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteDatagram);

void BM_ParseMediaDatagram(benchmark::State& state) {
    const auto bytes = voice_datagram(5);
    for (auto _ : state) {
        auto ids = parse_media_datagram(bytes);
        benchmark::DoNotOptimize(ids);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseMediaDatagram);

// Runs one coroutine to its end on `io`, driving the context from this thread.
void block_on(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, [&](std::exception_ptr) { done = true; });
    while (!done)
        if (io.run_one() == 0) io.restart();
}

// A client connected to a testbed server on loopback; the server end sends datagrams.
struct Link {
    asio::io_context io{1};
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<quic::Connection> client;
    std::shared_ptr<quic::Connection> peer;
    std::uint64_t received = 0;

    Link() {
        server = testbed::QuicServer::start(io.get_executor(), {}).value();
        block_on(io, [&]() -> asio::awaitable<void> {
            auto c = co_await quic::connect("127.0.0.1", server->port());
            client = c.value();
            peer = co_await server->accept();
        });
    }
    ~Link() {
        client->close(0, "done");
        server->stop();
        io.run_for(std::chrono::seconds(1));
    }

    // Sends `n` datagrams in bursts, waiting after each burst until the receiver counted it.
    void pump(std::uint64_t n, const std::uint64_t& counter) {
        block_on(io, [&]() -> asio::awaitable<void> {
            const auto d = voice_datagram(5);
            std::uint64_t sent = 0;
            while (sent < n) {
                const std::uint64_t target = counter + std::min<std::uint64_t>(32, n - sent);
                for (int i = 0; i < 32 && sent < n; ++i, ++sent) (void)peer->send_datagram(d);
                asio::steady_timer t(io);
                for (int spins = 0; counter < target && spins < 2000; ++spins) {
                    t.expires_after(std::chrono::microseconds(1));
                    co_await t.async_wait(asio::use_awaitable);
                }
            }
        });
    }
};

asio::awaitable<void> count_raw(std::shared_ptr<quic::Connection> conn, std::uint64_t* counter) {
    for (;;) {
        auto d = co_await conn->read_datagram();
        if (!d) co_return;
        benchmark::DoNotOptimize(d->data());
        ++*counter;
    }
}

void BM_QuicReceiveOnly(benchmark::State& state) {
    Link link;
    asio::co_spawn(link.io, count_raw(link.client, &link.received), asio::detached);
    for (auto _ : state) link.pump(1024, link.received);
    state.SetItemsProcessed(static_cast<std::int64_t>(link.received));
}
BENCHMARK(BM_QuicReceiveOnly)->Unit(benchmark::kMillisecond);

void BM_QuicReceiveAndRoute(benchmark::State& state) {
    Link link;
    Routing r;
    asio::co_spawn(link.io, receive_datagrams(r.downstream, r.shared, link.client), asio::detached);
    for (auto _ : state) link.pump(1024, r.delivered);
    state.SetItemsProcessed(static_cast<std::int64_t>(r.delivered));
}
BENCHMARK(BM_QuicReceiveAndRoute)->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Heap per idle joined room: one room is joined first (the connection's own cost), then
// the rest; the heap difference after both have settled is divided by the added rooms.
void BM_IdleJoinedRoomMemory(benchmark::State& state) {
    client::test::TestbedProcess testbed(VESK_TESTBED_PATH);
    if (!testbed.error().empty()) return state.SkipWithError(testbed.error().c_str());
    auto generator = token::TokenGenerator::from_access_key(testbed.field("access_key"));
    if (!generator) return state.SkipWithError("bad access key");
    const auto port = testbed.port_of("media");
    const auto rooms = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t joined = 0;
        auto downstream = new_downstream([&](DownstreamItem item) {
            auto* rpc = std::get_if<RpcItem>(&item);
            if (!rpc) return;
            auto m = rpc::decode_rpc_message(rpc->message.span());
            if (!m || !std::holds_alternative<rpc::RpcCall>(*m) || std::get<rpc::RpcCall>(*m).method != "RoomUpdated") return;
            std::lock_guard lock(mutex);
            ++joined;
            changed.notify_all();
        });
        auto wait_joined = [&](std::size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(60), [&] { return joined >= n; });
        };
        ConnectionPool pool = connection_pool_new(downstream);
        const ConnectionKey key{*token::parse_http_uri("https://127.0.0.1:" + std::to_string(port) + "/"), "c-mem"};
        std::vector<std::shared_ptr<RoomHandle>> handles;
        auto add = [&](std::size_t i) {
            auto token = client::test::room_token(*generator, port, "u" + std::to_string(i), "c-mem",
                                                  "mem-" + std::to_string(i));
            handles.push_back(client::test::spawn_test_room(pool, std::move(token), key, "mem-" + std::to_string(i),
                                                            std::make_shared<client::test::JoinInfo>()));
        };
        add(0);
        if (!wait_joined(1)) return state.SkipWithError("first room did not join");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t before = heap_in_use();
        for (std::size_t i = 1; i < rooms; ++i) add(i);
        if (!wait_joined(rooms)) return state.SkipWithError("rooms did not join");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t after = heap_in_use();
        state.counters["bytes_per_room"] =
            static_cast<double>(after - before) / static_cast<double>(rooms - 1);
        connection_pool_shutdown(std::move(pool));
    }
}
BENCHMARK(BM_IdleJoinedRoomMemory)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
