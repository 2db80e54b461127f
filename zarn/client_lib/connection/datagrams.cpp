/*
 * Parses just enough of a media datagram to route it, then hands it to the receivers of its media
 * ids. receive_datagrams reads each datagram of one connection and passes it to route_datagram.
 * route_datagram calls parse_media_datagram and looks up each media id in the connection's shared
 * state.
 */
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/msgpack/reader.hpp"

namespace zarn::client {

namespace {
constexpr const char* kTarget = "zarn_client_lib::connection::worker";

using Header = core::Result<MediaIds, std::string>;

// Reads one msgpack token and returns its element count when it is an array; any other token, or a
// reader fault, becomes a displayed error.
core::Result<std::uint64_t, std::string> read_array_header(msgpack::Reader& r) {
    msgpack::Token t;
    if (auto fault = r.next_token(t); fault != msgpack::Reader::Fault::None) {
        return core::Err{msgpack::Reader::fault_error(fault).display()};
    }
    if (t.kind != msgpack::Token::Kind::Array) {
        return core::Err{msgpack::MsgpackDecodeError::wrong_marker(msgpack::marker_name(t.marker)).display()};
    }
    return t.uint;
}
}  // namespace

Header parse_media_datagram(std::span<const std::uint8_t> bytes) {
    static const std::string kNotSessionZero = "datagram not addressed to session 0";
    if (bytes.empty()) return core::Err{kNotSessionZero};
    // The top two bits of the first byte give the id length: 0 to 3 map to 1, 2, 4 or 8 bytes. For
    // example, 0x40 gives 2 bytes, so the session is (0x40 & 0x3f) << 8 | bytes[1], which equals
    // bytes[1].
    const std::size_t id_len = std::size_t{1} << (bytes[0] >> 6);
    if (bytes.size() < id_len) return core::Err{kNotSessionZero};
    std::uint64_t session = bytes[0] & 0x3f;
    for (std::size_t i = 1; i < id_len; ++i) session = (session << 8) | bytes[i];
    // A buffer too short for its id and a nonzero session share one error text.
    if (session != 0) return core::Err{kNotSessionZero};

    msgpack::Reader r(bytes.subspan(id_len));
    auto fields = read_array_header(r);
    if (!fields) return core::Err{std::move(fields).error()};
    // Only the first two fields are read; any further fields are left unread.
    if (*fields < 2) return core::Err{std::string("datagram contains too few fields")};
    auto kind = msgpack::read_uint(r, 0xff, "u8");
    if (!kind) return core::Err{kind.error().display()};
    auto count = read_array_header(r);
    if (!count) return core::Err{std::move(count).error()};
    // Checking the count against kMax before the loop keeps ids.count within the array.
    if (*count > MediaIds::kMax) return core::Err{std::string("too many media ids")};
    MediaIds ids;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto id = msgpack::read_uint(r, 0xffff, "u16");
        if (!id) return core::Err{id.error().display()};
        ids.ids[ids.count++] = static_cast<std::uint16_t>(*id);
    }
    return ids;
}

void route_datagram(const Downstream& downstream, ConnectionShared& shared, const SharedBytes& datagram) {
    auto header = parse_media_datagram(datagram.span());
    if (!header) {
        ZARN_WARN(kTarget, "received datagram with invalid header fragment");
        return;
    }
    // A failed lookup skips only that id; the other ids still get their delivery.
    for (std::uint16_t media_id : header->span()) {
        auto found = find_downstream(shared, media_id);
        if (!found) {
            ZARN_WARN(kTarget, "no media source for media_id {}", media_id);
            continue;
        }
        deliver(downstream, DatagramItem{media_id, found->second, std::move(found->first), datagram});
    }
}

asio::awaitable<void> receive_datagrams(std::shared_ptr<Downstream> downstream, std::shared_ptr<ConnectionShared> shared,
                                        std::shared_ptr<quic::Connection> conn) {
    for (;;) {
        auto read = co_await conn->read_datagram();
        // A failed read ends the task quietly, without a log.
        if (!read) co_return;
        route_datagram(*downstream, *shared, SharedBytes::from_vector(std::move(read).value()));
    }
}

}  // namespace zarn::client
