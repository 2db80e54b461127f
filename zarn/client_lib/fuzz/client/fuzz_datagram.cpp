// The header check of received datagrams and their routing: any bytes give the media ids
// or a refusal, never a read past the input, and every id the check gives is delivered or
// warned about.
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/token/uri.hpp"

#include <cstdlib>

using namespace zarn;
using namespace zarn::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::shared_ptr<RoomHandle> room = std::make_shared<RoomHandle>();
    static std::shared_ptr<ConnectionShared> shared = [] {
        auto s = std::make_shared<ConnectionShared>("cid", *token::parse_http_uri("https://127.0.0.1:1/"),
                                                    std::weak_ptr<PoolShared>());
        for (std::uint16_t m = 0; m < 16; ++m) s->downstreams.emplace(m, DownstreamEntry{room, m});
        return s;
    }();
    std::size_t delivered = 0;
    Downstream downstream{[&](DownstreamItem item) {
        const auto& d = std::get<DatagramItem>(item);
        if (d.datagram.size() != size || d.media_id >= 16) std::abort();
        ++delivered;
    }};
    std::vector<std::uint8_t> bytes(data, data + size);
    auto ids = parse_media_datagram(bytes);
    if (ids && ids->count > MediaIds::kMax) std::abort();
    route_datagram(downstream, *shared, SharedBytes::from_vector(std::move(bytes)));
    std::size_t expected = 0;
    if (ids)
        for (std::uint16_t id : ids->span()) expected += id < 16;
    if (delivered != expected) std::abort();
    return 0;
}
