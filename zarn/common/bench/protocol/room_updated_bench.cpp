// Decoding and re-encoding a "RoomUpdated" Joined update for a room of 100 peers with two
// media each, next to the raw MessagePack library unpacking and packing the same bytes.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include "zarn/common/room_protocol/notifications.hpp"

#include <benchmark/benchmark.h>

using namespace zarn::room_protocol;

namespace {

// Builds 100 peers with ids 1000 to 1099. Each peer has two medias with ids p*2+m, so 0 to 199
// overall, and the second media of each peer is paused. Each peer's 48-byte user_data is filled
// with its index.
RoomUpdated big_joined() {
    RoomUpdate::Joined joined{};
    joined.room.id = "room-0123456789";
    joined.room.customer = "customer";
    joined.room.user_data = ByteBuf(64, 0x5a);
    for (std::uint64_t p = 0; p < 100; ++p) {
        Peer peer;
        peer.id = 1000 + p;
        peer.user_id = "user-" + std::to_string(p);
        peer.user_data = ByteBuf(48, static_cast<std::uint8_t>(p));
        for (std::uint16_t m = 0; m < 2; ++m) {
            Media media;
            media.id = static_cast<std::uint16_t>(p * 2 + m);
            media.properties = PropertyValue::object({{"kind", PropertyValue::string("audio")},
                                                      {"codec", PropertyValue::string("opus")},
                                                      {"rate", PropertyValue::number(std::uint64_t{48000})}});
            media.paused = m == 1;
            peer.medias.push_back(std::move(media));
        }
        peer.tags = {"speaker"};
        joined.room.peers.push_back(std::move(peer));
    }
    joined.media_ids = {1, 2};
    joined.own_peer_id = 1000;
    // The single Joined update is wrapped in the list that RoomUpdated holds.
    return RoomUpdated{{RoomUpdate{std::move(joined)}}};
}

// The bytes are encoded once, on the first call, into a function-local static. The decode
// benchmark and the raw unpack benchmark therefore read identical bytes.
const ByteBuf& wire() {
    static const ByteBuf bytes = [] {
        ByteBuf out;
        encode_room_updated(big_joined(), out);
        return out;
    }();
    return bytes;
}

// A failed decode marks the run skipped. Throughput counts iterations times the wire size.
void BM_DecodeRoomUpdatedJoined(benchmark::State& state) {
    const ByteBuf& bytes = wire();
    for (auto _ : state) {
        auto r = decode_room_updated(bytes);
        if (!r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRoomUpdatedJoined)->Unit(benchmark::kMicrosecond);

// A fresh buffer each iteration means its allocations and growth are part of the measured time.
void BM_EncodeRoomUpdatedJoined(benchmark::State& state) {
    const RoomUpdated record = big_joined();
    for (auto _ : state) {
        ByteBuf out;
        encode_room_updated(record, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_EncodeRoomUpdatedJoined)->Unit(benchmark::kMicrosecond);

// msgpack::unpack builds only the library's generic object tree, with no mapping to the protocol
// types.
void BM_RawLibraryUnpack(benchmark::State& state) {
    const ByteBuf& bytes = wire();
    for (auto _ : state) {
        msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(oh.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawLibraryUnpack)->Unit(benchmark::kMicrosecond);

// Unpacking happens once, outside the loop, so each iteration only packs that object tree into a
// new sbuffer.
void BM_RawLibraryPack(benchmark::State& state) {
    const ByteBuf& bytes = wire();
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        msgpack::sbuffer out;
        msgpack::pack(out, oh.get());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RawLibraryPack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
