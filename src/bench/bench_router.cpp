// The event router's cost per delivered voice datagram for one of many registered rooms,
// beside the queue push alone that it ends with, in the same run.
#include "src/network.hpp"
#include "zarn/client_lib/room.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t kRooms = 256;

zarn::SharedBytes datagram() { return zarn::SharedBytes::from_vector(std::vector<std::uint8_t>(80, 0x41)); }

// Takes the next queued item of a stream; its size, 0 when there was none.
std::size_t take_ready(vesk::net::DatagramStream& stream) {
    auto taken = stream.try_take();
    if (!taken) return 0;
    taken->lease.release();
    return taken->item->data.size();
}

void QueuePushAlone(benchmark::State& state) {
    auto [tx, rx] = vesk::net::make_stream<vesk::net::DatagramQueueItem>(vesk::net::kDatagramQueueBounds);
    const auto bytes = datagram();
    for (auto _ : state) {
        (void)tx.push(vesk::net::DatagramQueueItem{1, 2, 3, bytes});
        benchmark::DoNotOptimize(take_ready(*rx));
    }
}
BENCHMARK(QueuePushAlone);

void RouteDatagram(benchmark::State& state) {
    auto [registry, downstream] = vesk::net::new_room_registry();
    std::vector<std::shared_ptr<vesk::net::DatagramStream>> receivers;
    for (std::uint64_t id = 1; id <= kRooms; ++id) {
        auto [dtx, drx] = vesk::net::make_stream<vesk::net::DatagramQueueItem>(vesk::net::kDatagramQueueBounds);
        auto [rtx, rrx] = vesk::net::make_stream<zarn::SharedBytes>(vesk::net::kRpcQueueBounds);
        registry->register_room(id, vesk::net::RoomEntry{vesk::net::StateWriter(), std::move(dtx), std::move(rtx), nullptr});
        receivers.push_back(std::move(drx));
    }
    auto room = std::make_shared<zarn::client::RoomHandle>();
    room->id = kRooms / 2;
    auto& rx = *receivers[kRooms / 2 - 1];
    const auto bytes = datagram();
    for (auto _ : state) {
        downstream->callback(zarn::client::DatagramItem{3, 2, room, bytes});
        benchmark::DoNotOptimize(take_ready(rx));
    }
}
BENCHMARK(RouteDatagram);

}  // namespace

BENCHMARK_MAIN();
