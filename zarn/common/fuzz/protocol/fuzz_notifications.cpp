// Every notification and message params reader on arbitrary bytes; whatever decodes must
// survive a write and a second read unchanged. And the decoded cost: what is measured is what
// the buffered reader is charged, and one fails exactly when the other does.
#include "zarn/common/msgpack/value.hpp"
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

// A budget from the first byte, small enough that inputs pass it often.
void cost_agrees(std::span<const std::uint8_t> in) {
    namespace mp = zarn::msgpack;
    const std::size_t budget = in.empty() ? 0 : std::size_t{in[0]} * mp::kElementCost;
    auto measured = mp::decoded_cost(in, budget);
    mp::Reader r(in, mp::kDepthBudget, budget);
    auto value = mp::read_value(r);
    if (measured.ok() != value.ok()) std::abort();
    if (measured.ok() && (*measured != r.cost() || *measured > budget || *measured < mp::kElementCost)) std::abort();
    if (!measured.ok() && !(measured.error() == value.error())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    round_trip(in, decode_room_updated, encode_room_updated);
    round_trip(in, decode_peer_updated, encode_peer_updated);
    round_trip(in, decode_room_status_changed, encode_room_status_changed);
    round_trip(in, decode_message_received, encode_message_received);
    cost_agrees(in);
    return 0;
}
