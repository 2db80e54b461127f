// Every notification and message params reader on arbitrary bytes; whatever decodes must
// survive a write and a second read unchanged.
#include "zarn/common/room_protocol/session.hpp"

#include <cstdlib>

using namespace zarn::room_protocol;

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> in, Decode decode, Encode encode) {
    auto first = decode(in);
    if (!first) return;
    ByteBuf out;
    encode(*first, out);
    auto second = decode(out);
    if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    round_trip(in, decode_room_updated, encode_room_updated);
    round_trip(in, decode_peer_updated, encode_peer_updated);
    round_trip(in, decode_room_status_changed, encode_room_status_changed);
    round_trip(in, decode_message_received, encode_message_received);
    return 0;
}
