// The event router's cost per delivered voice datagram for one of many registered rooms,
// beside the queue push alone that it ends with, in the same run; the hand-over of a
// datagram to a reader that waits for it, whose idle inbox is woken with a byte each time;
// and the same route for a small room message.
#include "src/native/network.hpp"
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
    auto ready = stream.try_take();
    return ready && ready->item ? ready->item->data.size() : 0;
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

// A registry of kRooms rooms, and the datagram stream of each.
struct Rooms {
    std::shared_ptr<vesk::net::RoomRegistry> registry;
    std::shared_ptr<zarn::client::Downstream> downstream;
    std::vector<std::shared_ptr<vesk::net::DatagramStream>> streams;
    std::vector<std::shared_ptr<vesk::net::RpcStream>> rpc_streams;
};

Rooms registered_rooms() {
    auto [registry, downstream] = vesk::net::new_room_registry();
    std::vector<std::shared_ptr<vesk::net::DatagramStream>> receivers;
    std::vector<std::shared_ptr<vesk::net::RpcStream>> rpc_receivers;
    for (std::uint64_t id = 1; id <= kRooms; ++id) {
        auto [dtx, drx] = vesk::net::make_stream<vesk::net::DatagramQueueItem>(vesk::net::kDatagramQueueBounds);
        auto [rtx, rrx] = vesk::net::make_stream<vesk::net::RpcStream::Item>(vesk::net::kRpcQueueBounds);
        registry->register_room(id, vesk::net::RoomEntry{vesk::net::StateWriter(), std::move(dtx), std::move(rtx), nullptr});
        receivers.push_back(std::move(drx));
        rpc_receivers.push_back(std::move(rrx));
    }
    return {std::move(registry), std::move(downstream), std::move(receivers), std::move(rpc_receivers)};
}

void RouteDatagram(benchmark::State& state) {
    Rooms rooms = registered_rooms();
    auto room = std::make_shared<zarn::client::RoomHandle>();
    room->id = kRooms / 2;
    auto& rx = *rooms.streams[kRooms / 2 - 1];
    const auto bytes = datagram();
    for (auto _ : state) {
        rooms.downstream->callback(zarn::client::DatagramItem{3, 2, room, bytes});
        benchmark::DoNotOptimize(take_ready(rx));
    }
}
BENCHMARK(RouteDatagram);

// Routed to a reader that waits: the router hands the datagram into the reader's inbox and
// wakes it; the loop's side (here the same thread) reads the wake-up and settles the item.
void RouteDatagramToAWaitingReader(benchmark::State& state) {
    Rooms rooms = registered_rooms();
    auto room = std::make_shared<zarn::client::RoomHandle>();
    room->id = kRooms / 2;
    auto& rx = *rooms.streams[kRooms / 2 - 1];
    auto inbox = std::make_shared<vesk::net::Inbox>(std::move(vesk::net::WakePair::make()).value());
    const auto bytes = datagram();
    std::uint64_t id = 0;
    std::vector<vesk::net::AnyStreamRef> nudged;
    for (auto _ : state) {
        if (rx.take_or_wait(vesk::net::WaiterRef{inbox, inbox.get(), ++id})) state.SkipWithError("not waiting");
        rooms.downstream->callback(zarn::client::DatagramItem{3, 2, room, bytes});
        inbox->wake_pair().drain();
        for (auto& d : inbox->take(nudged)) d.settled();
        benchmark::DoNotOptimize(inbox->take(nudged));  // empty: the inbox is idle again
    }
    (void)inbox->close();
}
BENCHMARK(RouteDatagramToAWaitingReader);

// A room message of 19 bytes, [2, "Tick", {"n": 1, "at": 1000000}], routed and taken.
void RouteRpc(benchmark::State& state) {
    Rooms rooms = registered_rooms();
    auto room = std::make_shared<zarn::client::RoomHandle>();
    room->id = kRooms / 2;
    auto& rx = *rooms.rpc_streams[kRooms / 2 - 1];
    const auto bytes = zarn::SharedBytes::copy_of(std::vector<std::uint8_t>{
        0x93, 0x02, 0xa4, 'T', 'i', 'c', 'k', 0x82, 0xa1, 'n', 0x01, 0xa2, 'a', 't', 0xce, 0x00, 0x0f, 0x42, 0x40});
    for (auto _ : state) {
        rooms.downstream->callback(zarn::client::RpcItem{room, bytes});
        auto ready = rx.try_take();
        benchmark::DoNotOptimize(ready && ready->item.has_value());
    }
}
BENCHMARK(RouteRpc);

}  // namespace

BENCHMARK_MAIN();
