/*
 * Decodes the inputs the testbed receives: datagram headers, msgpack request parameters, stream
 * hello maps, the HTTP/3 CONNECT request frame and HTTP/1 request heads. Malformed input gives an
 * empty optional or a decode error rather than an exception. The functions are independent and
 * keep no state between calls.
 */
#include "testbed/wire.hpp"

#include "testbed/h3_server.hpp"
#include "zarn/common/msgpack/value.hpp"

#include <array>
#include <cctype>

namespace testbed {

namespace msgpack = zarn::msgpack;
namespace rp = zarn::room_protocol;

std::optional<std::vector<std::uint16_t>> datagram_media_ids(ByteSpan d) {
    if (d.empty()) return std::nullopt;
    // The top two bits of the first byte give the prefix length as 1, 2, 4 or 8 bytes. For
    // example, 0x40 gives 2 bytes: the low six bits followed by the next byte.
    const size_t varint_len = size_t{1} << (d[0] >> 6);
    if (d.size() < varint_len) return std::nullopt;
    uint64_t session = d[0] & 0x3f;
    for (size_t i = 1; i < varint_len; ++i) session = session << 8 | d[i];
    // Only datagrams on session 0 are accepted.
    if (session != 0) return std::nullopt;
    msgpack::Reader r(d.subspan(varint_len));
    auto array = r.read_token();
    // The body must be an array of at least two elements: a u8 kind, then an array of at most four
    // u16 ids. Any elements after these are not read.
    if (!array || array->kind != msgpack::Token::Kind::Array || array->uint < 2) return std::nullopt;
    auto kind = msgpack::read_uint(r, 255, "u8");
    if (!kind) return std::nullopt;
    auto ids = r.read_token();
    if (!ids || ids->kind != msgpack::Token::Kind::Array || ids->uint > 4) return std::nullopt;
    std::vector<uint16_t> out;
    for (uint64_t i = 0; i < ids->uint; ++i) {
        auto id = msgpack::read_uint(r, 65535, "u16");
        if (!id) return std::nullopt;
        out.push_back(static_cast<uint16_t>(*id));
    }
    return out;
}

namespace {
constexpr std::array<std::string_view, 4> kJoinFields = {"token", "room_id", "user_data", "position"};
const msgpack::RecordShape kJoinShape{"JoinRoomParams", kJoinFields, 0b0001};
constexpr std::array<std::string_view, 1> kReconnectFields = {"peer_id"};
const msgpack::RecordShape kReconnectShape{"RequestReconnectTokenParams", kReconnectFields, 0b1};
}  // namespace

msgpack::Decoded<JoinParams> decode_join_params(ByteSpan bytes) {
    msgpack::Reader r(bytes);
    JoinParams out;
    // The token may be nil, leaving it unset. The default branch handles index 3, the position.
    ZARN_TRY(msgpack::read_record(r, kJoinShape, [&](std::size_t idx, msgpack::Reader& src) -> msgpack::Decoded<void> {
        switch (idx) {
            case 0: {
                if (src.take_nil()) return {};
                ZARN_TRY_ASSIGN(out.token, msgpack::read_text(src));
                return {};
            }
            case 1: {
                ZARN_TRY_ASSIGN(out.room_id, msgpack::read_text(src));
                return {};
            }
            case 2: {
                ZARN_TRY_ASSIGN(out.user_data, msgpack::read_byte_string(src));
                return {};
            }
            default: {
                ZARN_TRY_ASSIGN(out.position, rp::decode_position(src));
                return {};
            }
        }
    }));
    return out;
}

msgpack::Decoded<std::optional<uint64_t>> decode_reconnect_params(ByteSpan bytes) {
    msgpack::Reader r(bytes);
    std::optional<uint64_t> out;
    ZARN_TRY(msgpack::read_record(r, kReconnectShape, [&](std::size_t, msgpack::Reader& src) -> msgpack::Decoded<void> {
        // A nil peer_id yields an empty optional rather than an error.
        if (src.take_nil()) return {};
        ZARN_TRY_ASSIGN(out, msgpack::read_uint(src, UINT64_MAX, "u64"));
        return {};
    }));
    return out;
}

std::optional<std::string> hello_stream_kind(ByteSpan bytes) {
    msgpack::Reader r(bytes);
    auto v = msgpack::read_value(r);
    if (!v || v->kind != msgpack::Value::Kind::Map) return std::nullopt;
    // Map items alternate key and value. Pairs whose key or value is not text or bytes are
    // skipped, and the first "stream" key found wins.
    for (size_t i = 0; i + 1 < v->items.size(); i += 2) {
        if (v->items[i].is_text_or_bytes() && v->items[i].text() == "stream" && v->items[i + 1].is_text_or_bytes())
            return std::string(v->items[i + 1].text());
    }
    return std::nullopt;
}

std::optional<std::string> connect_request_path(ByteSpan frame) {
    // Type 0x01, a length of one or two bytes, then the section prefix, :method, :scheme,
    // :authority "." and :path as a literal shorter than 127 bytes.
    if (frame.size() < 2 || frame[0] != 0x01) return std::nullopt;
    // If the top two bits of the length byte are 00, the length takes one byte and the header two;
    // if they are 01, the header takes three. Longer length forms are rejected.
    const size_t header_len = (frame[1] & 0xc0) == 0 ? 2 : (frame[1] & 0xc0) == 0x40 ? 3 : 0;
    if (header_len == 0 || frame.size() < header_len) return std::nullopt;
    ByteSpan p = frame.subspan(header_len);
    // Byte 8 is taken as the path length, which must fit the single-byte literal form, and the
    // payload must hold that many bytes after it.
    if (p.size() < 9 || p[7] != 0x51 || p[8] >= 0x7f || p.size() < 9 + size_t{p[8]}) return std::nullopt;
    std::string path(p.begin() + 9, p.begin() + 9 + p[8]);
    const Bytes expected = expected_connect_request(path);
    // The whole frame must equal the canonical request rebuilt from the path, so any other header
    // or trailing byte rejects it.
    if (!std::equal(frame.begin(), frame.end(), expected.begin(), expected.end())) return std::nullopt;
    return path;
}

namespace {

// Comparison is ASCII case-insensitive; casting to unsigned char keeps tolower defined for high
// bytes.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// The first matching header wins, and the pointer stays valid only while the headers are not
// changed.
const std::string* HttpHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return &v;
    return nullptr;
}

std::optional<HttpHead> parse_http_head(std::string_view head) {
    HttpHead out;
    // Without a CRLF, the whole text is the request line and no headers are parsed.
    size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    out.method = std::string(line.substr(0, sp1));
    out.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // The version is everything after the second space, so a path containing a space fails the
    // version check.
    out.version = std::string(line.substr(sp2 + 1));
    if (out.version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    while (eol != std::string_view::npos) {
        const size_t start = eol + 2;
        eol = head.find("\r\n", start);
        const std::string_view h =
            head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
        // Empty lines, including the blank line that ends the head, are skipped.
        if (h.empty()) continue;
        const size_t colon = h.find(':');
        // A line with no colon, or one that starts with a colon, rejects the whole head.
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    }
    return out;
}

}  // namespace testbed
