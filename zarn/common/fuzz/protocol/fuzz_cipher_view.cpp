// The cipher's view of a message, and the value skipper. When the full reader accepts a
// "RoomUpdated", the view must report exactly its PeerLeft updates.
#include "zarn/common/room_protocol/cipher_view.hpp"
#include "zarn/common/room_protocol/notifications.hpp"

#include <cstdlib>

using namespace zarn::room_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    (void)peer_events_from_rpc(in);

    // The input as the params of a "RoomUpdated" notification.
    ByteBuf message = {0x93, 0x02, 0xab, 'R', 'o', 'o', 'm', 'U', 'p', 'd', 'a', 't', 'e', 'd'};
    message.insert(message.end(), in.begin(), in.end());
    auto events = peer_events_from_rpc(message);
    if (!events) std::abort();
    if (auto full = decode_room_updated(in)) {
        std::vector<PeerEvent> expected;
        for (const auto& u : full->updates) {
            if (const auto* left = std::get_if<RoomUpdate::PeerLeft>(&u.v)) expected.push_back(PeerEvent{PeerEvent::PeerLeft{left->peer_id}});
        }
        if (!(*events == expected)) std::abort();
    }

    if (size > 0) {
        SkipReader reader{in.subspan(1), 0};
        auto r = skip_msgpack_values(reader, data[0]);
        if (r.ok() && reader.position > size - 1) std::abort();
    }
    return 0;
}
