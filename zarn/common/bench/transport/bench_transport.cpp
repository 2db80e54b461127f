// decode_rpc_message on typical room messages, and QPACK decoding of a CONNECT answer,
// each next to an independent library doing the same work.
#include "zarn/common/h3/qpack.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include "nghttp3_peer.hpp"

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <string>
#include <vector>

namespace {

using V = std::vector<std::uint8_t>;

// The packed bytes are copied out of the sbuffer, so each message owns its data after the buffer
// goes away.
V packed(const msgpack::sbuffer& b) { return V(b.data(), b.data() + b.size()); }

// A few messages as a room sees them: a message from a peer, a room update with a joined
// peer, a peer update, and the answer to a call.
std::vector<V> room_messages() {
    std::vector<V> out;
    {
        msgpack::sbuffer b;
        msgpack::packer<msgpack::sbuffer> pk(b);
        // The first three messages are 3-element arrays: the integer 2, an event name, and a map.
        pk.pack_array(3).pack(2).pack(std::string("MessageReceived"));
        pk.pack_map(2).pack(std::string("sender_peer_id")).pack(300).pack(std::string("message"));
        // pack_bin writes only the header for 120 bytes. The next call must append exactly 120
        // bytes, or the message is malformed.
        pk.pack_bin(120);
        // The temporary string lives until the end of the full expression, so its data stays valid
        // while it is copied.
        pk.pack_bin_body(std::string(120, 'm').data(), 120);
        out.push_back(packed(b));
    }
    {
        msgpack::sbuffer b;
        msgpack::packer<msgpack::sbuffer> pk(b);
        pk.pack_array(3).pack(2).pack(std::string("RoomUpdated"));
        // The packer has no closing calls. Each array or map count must equal the number of
        // elements or pairs packed after it, and the single-element array here holds the map on
        // the next line.
        pk.pack_map(1).pack(std::string("updates")).pack_array(1);
        pk.pack_map(2).pack(std::string("kind")).pack(std::string("PeerJoined")).pack(std::string("peer"));
        // The five entries are id, user_id, user_data, medias and tags. The media map in between
        // takes three (id, properties, paused).
        pk.pack_map(5);
        pk.pack(std::string("id")).pack(77);
        pk.pack(std::string("user_id")).pack(std::string("user-1234"));
        pk.pack(std::string("user_data")).pack_bin(64).pack_bin_body(std::string(64, 'u').data(), 64);
        pk.pack(std::string("medias")).pack_array(1).pack_map(3);
        pk.pack(std::string("id")).pack(5).pack(std::string("properties")).pack_map(1);
        pk.pack(std::string("kind")).pack(std::string("audio"));
        pk.pack(std::string("paused")).pack(false);
        pk.pack(std::string("tags")).pack_array(2).pack(std::string("speaker")).pack(std::string("mod"));
        out.push_back(packed(b));
    }
    {
        msgpack::sbuffer b;
        msgpack::packer<msgpack::sbuffer> pk(b);
        pk.pack_array(3).pack(2).pack(std::string("PeerUpdated"));
        // There are three entries: peer_id, kind, and the media map on the next line.
        pk.pack_map(3).pack(std::string("peer_id")).pack(77).pack(std::string("kind"));
        pk.pack(std::string("MediaStarted")).pack(std::string("media")).pack_map(1).pack(std::string("id")).pack(6);
        out.push_back(packed(b));
    }
    {
        msgpack::sbuffer b;
        msgpack::packer<msgpack::sbuffer> pk(b);
        // This is a 4-element array: 1, 4000 and nil, then the map that follows as its fourth
        // element.
        pk.pack_array(4).pack(1).pack(4000).pack_nil();
        pk.pack_map(2).pack(std::string("peer_id")).pack(77).pack(std::string("stream_id")).pack(8);
        out.push_back(packed(b));
    }
    return out;
}

void BM_DecodeRpcMessage(benchmark::State& state) {
    const auto messages = room_messages();
    for (auto _ : state) {
        for (const auto& m : messages) {
            // The result goes to DoNotOptimize, so the decode cannot be removed as unused.
            auto r = zarn::rpc::decode_rpc_message(m);
            benchmark::DoNotOptimize(r);
        }
    }
    // Items are iterations times the four messages, so items per second compares per message with
    // BM_LibraryUnpack.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_DecodeRpcMessage);

// The independent library parsing the same messages into its object tree.
void BM_LibraryUnpack(benchmark::State& state) {
    const auto messages = room_messages();
    for (auto _ : state) {
        for (const auto& m : messages) {
            // unpack returns a handle that owns the parsed tree. It is built and freed on every
            // iteration, so allocation counts in the time.
            auto h = msgpack::unpack(reinterpret_cast<const char*>(m.data()), m.size());
            benchmark::DoNotOptimize(h);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(messages.size()));
}
BENCHMARK(BM_LibraryUnpack);

V connect_answer() {
    // The section is encoded by the peer library, and both QPACK benchmarks decode these same
    // bytes.
    return peer::encode({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}, {"server", "media/1.0"}});
}

void BM_QpackDecodeConnectAnswer(benchmark::State& state) {
    const V section = connect_answer();
    zarn::BufferChain chain;
    // The section is copied into a single chunk once, outside the timed loop.
    chain.push_chunk(zarn::SharedBytes::copy_of(section));
    for (auto _ : state) {
        // A fresh cursor is made on every iteration. Decoding only moves the cursor and never
        // consumes the chain, so each round reads the same bytes from the start.
        auto cursor = chain.cursor();
        // The limit equals the section size, so the whole section is the payload.
        zarn::LimitedCursor payload(cursor, section.size());
        auto r = zarn::h3::decode_field_section(payload);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QpackDecodeConnectAnswer);

void BM_LibraryQpackDecodeConnectAnswer(benchmark::State& state) {
    const V section = connect_answer();
    for (auto _ : state) {
        // The library decodes straight from the contiguous vector, without a chain or cursor.
        auto r = peer::decode(section);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryQpackDecodeConnectAnswer);

}  // namespace

BENCHMARK_MAIN();
