// The event router's cost per delivered voice datagram for one of many registered rooms,
// beside the queue push alone that it ends with, in the same run.
#include "src/network.hpp"
#include "zarn/client_lib/room.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t kRooms = 256;

zarn::SharedBytes datagram() { return zarn::SharedBytes::from_vector(std::vector<std::uint8_t>(80, 0x41)); }

void QueuePushAlone(benchmark::State& state) {
    auto [tx, rx] = zarn::runtime::make_queue<vesk::net::DatagramQueueItem>();
    const auto bytes = datagram();
    for (auto _ : state) {
        (void)tx.send(vesk::net::DatagramQueueItem{1, 2, 3, bytes});
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(QueuePushAlone);

void RouteDatagram(benchmark::State& state) {
    auto [registry, downstream] = vesk::net::new_room_registry();
    std::vector<zarn::runtime::Receiver<vesk::net::DatagramQueueItem>> receivers;
    for (std::uint64_t id = 1; id <= kRooms; ++id) {
        auto [dtx, drx] = zarn::runtime::make_queue<vesk::net::DatagramQueueItem>();
        auto [rtx, rrx] = zarn::runtime::make_queue<zarn::SharedBytes>();
        registry->register_room(id, vesk::net::RoomEntry{vesk::net::StateWriter(), std::move(dtx), std::move(rtx), nullptr});
        receivers.push_back(std::move(drx));
    }
    auto room = std::make_shared<zarn::client::RoomHandle>();
    room->id = kRooms / 2;
    auto& rx = receivers[kRooms / 2 - 1];
    const auto bytes = datagram();
    for (auto _ : state) {
        downstream->callback(zarn::client::DatagramItem{3, 2, room, bytes});
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(RouteDatagram);

}  // namespace

BENCHMARK_MAIN();
