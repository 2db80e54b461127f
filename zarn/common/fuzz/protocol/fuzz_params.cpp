// The readers of the params that the client sends and the answers it receives.
#include "zarn/common/room_protocol/session.hpp"

#include <cstdlib>

using namespace zarn::room_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    if (auto m = decode_send_message(in)) {
        ByteBuf out;
        encode_send_message(*m, out);
        auto again = decode_send_message(out);
        if (!again || !(*again == *m)) std::abort();
    }
    if (auto u = decode_update_peer(in)) {
        for (auto form : {RecordForm::Map, RecordForm::Positional}) {
            ByteBuf out;
            encode_update_peer(*u, out, form);
            auto again = decode_update_peer(out);
            if (!again || !(*again == *u)) std::abort();
        }
    }
    if (auto p = decode_set_peer_position(in)) {
        ByteBuf out;
        encode_set_peer_position(*p, out);
        auto again = decode_set_peer_position(out);
        // NaN coordinates do not compare equal to themselves; the bytes must still read.
        if (!again) std::abort();
    }
    (void)decode_join_room_response(in);
    (void)decode_unit_result(in);
    (void)decode_owned_string(in);
    return 0;
}
