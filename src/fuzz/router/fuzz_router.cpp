// The room event router on arbitrary deliveries: RPC messages and voice datagrams for a room
// with and without a room cipher, and for a room that is not registered. Whatever the bytes,
// an RPC is queued unchanged, a datagram of a room without a cipher is queued byte for byte,
// nothing reaches an unregistered room, and the join state is one the router can write.
//
// Input: one byte of flags (bit 0: the room has a cipher), then items of [kind][length, 2
// bytes little-endian][bytes]; kind bit 0 chooses a datagram, bit 1 an unregistered room, and
// for datagrams the next bytes of the kind are the sender and media id.
#include "src/network.hpp"
#include "zarn/client_lib/room.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace {

using vesk::net::RoomState;

std::shared_ptr<zarn::client::RoomHandle> handle_for(std::uint64_t id) {
    auto h = std::make_shared<zarn::client::RoomHandle>();
    h->id = id;
    h->room_id = "fuzz";
    return h;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The next queued item of a stream, if any.
template <class S>
std::optional<typename S::Item> take_ready(S& stream) {
    auto ready = stream.try_take();
    if (!ready) return std::nullopt;
    return std::move(ready->item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (in.empty()) return 0;
    const bool with_cipher = (in[0] & 1) != 0;
    in = in.subspan(1);

    constexpr std::uint64_t kRoom = 7;
    auto [registry, downstream] = vesk::net::new_room_registry();
    auto [datagram_tx, datagrams] = vesk::net::make_stream<vesk::net::DatagramQueueItem>(vesk::net::kDatagramQueueBounds);
    auto [rpc_tx, rpcs] = vesk::net::make_stream<zarn::SharedBytes>(vesk::net::kRpcQueueBounds);
    vesk::net::StateWriter state;
    auto reader = state.subscribe();
    uvo::crypto::SharedRoomCipher cipher;
    if (with_cipher) {
        static const auto master = std::make_shared<const uvo::crypto::MasterKey>();
        cipher = std::make_shared<uvo::crypto::RoomCipher>(master, kRoom);
    }
    registry->register_room(kRoom, vesk::net::RoomEntry{std::move(state), std::move(datagram_tx), std::move(rpc_tx),
                                                        cipher});
    auto room = handle_for(kRoom);
    auto stranger = handle_for(kRoom + 1);

    while (in.size() >= 3) {
        const std::uint8_t kind = in[0];
        const std::size_t n = std::min<std::size_t>(in[1] | (std::size_t{in[2]} << 8), in.size() - 3);
        auto bytes = zarn::SharedBytes::copy_of(in.subspan(3, n));
        in = in.subspan(3 + n);
        const bool unregistered = (kind & 2) != 0;
        const auto& target = unregistered ? stranger : room;
        if (kind & 1) {
            const std::uint16_t media = static_cast<std::uint16_t>(kind >> 2);
            downstream->callback(zarn::client::DatagramItem{media, kind, target, bytes});
            auto queued = take_ready(*datagrams);
            if (unregistered) {
                check(!queued);
            } else if (!with_cipher) {
                check(queued && queued->data == bytes && queued->media_id == media && queued->peer_id == kind &&
                      queued->room_ref == kRoom);
            }
        } else {
            downstream->callback(zarn::client::RpcItem{target, bytes});
            auto queued = take_ready(*rpcs);
            check(unregistered ? !queued : (queued && *queued == bytes));
            const RoomState s = reader.read();
            if (s.kind != RoomState::Kind::Joined) check(s.media_ids.empty() && s.own_peer_id == 0);
        }
        check(!take_ready(*rpcs) && !take_ready(*datagrams));
    }
    registry->unregister_room(kRoom);
    return 0;
}
