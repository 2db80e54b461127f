/*
 * Picks peer events out of a msgpack RPC message without building the whole message. The envelope
 * must be an array whose type is 0 with four items (an id before the method) or 2 with three
 * items. Other types give no events, while faults in the envelope are returned as decode errors.
 * For RoomStatusChanged and RoomUpdated the params are read by helpers whose failures all become
 * Refused and then yield no events. skip_msgpack_values walks raw bytes by their markers to pass
 * over a count of values.
 */
#include "zarn/common/room_protocol/cipher_view.hpp"

#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/value.hpp"

namespace zarn::room_protocol {

using msgpack::Decoded;
using msgpack::MsgpackDecodeError;
using msgpack::Reader;
using msgpack::Token;
using msgpack::Value;

namespace {

// The index of "PeerLeft" among the kinds of room update (Joined, Left, UserDataChanged,
// PeerJoined, PeerLeft).
constexpr std::uint64_t kPeerLeftIndex = 4;
// The number of update kinds; kUpdateNames lists them in index order, so a name's position is its
// index.
constexpr std::uint64_t kUpdateKinds = 5;
constexpr std::string_view kUpdateNames[] = {"Joined", "Left", "UserDataChanged", "PeerJoined", "PeerLeft"};

// Any failure of the view's params reading; its details are never reported.
struct Refused {};
// Results of the params readers; every failure is the same Refused.
template <class T>
using Viewed = core::Result<T, Refused>;

std::string_view text_of(msgpack::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reader failures become Refused and lose their detail; skip and value do the same.
Viewed<Token> token(Reader& r) {
    auto t = r.read_token();
    if (!t) return core::Err{Refused{}};
    return *t;
}

Viewed<void> skip(Reader& r) {
    if (!r.skip_value()) return core::Err{Refused{}};
    return {};
}

Viewed<Value> value(Reader& r) {
    auto v = msgpack::read_value(r);
    if (!v) return core::Err{Refused{}};
    return std::move(v).value();
}

// A map key of the view: a str, a bin or an unsigned integer.
bool is_view_key(const Token& k) {
    return k.kind == Token::Kind::Str || k.kind == Token::Kind::Bin || k.kind == Token::Kind::Uint;
}

// The kind of an update from its tag value: a known name or index. Returns whether it is PeerLeft.
Viewed<bool> tag_is_peer_left(const Value& tag) {
    // A tag is a name or an index below 5: "PeerLeft" or 4 gives true, "Joined" or 0 gives false,
    // and an unknown name or 5 is refused.
    if (tag.is_text_or_bytes()) {
        for (std::size_t i = 0; i < kUpdateKinds; ++i) {
            if (tag.text() == kUpdateNames[i]) return i == kPeerLeftIndex;
        }
        return core::Err{Refused{}};
    }
    if (tag.is_unsigned() && tag.uint < kUpdateKinds) return tag.uint == kPeerLeftIndex;
    return core::Err{Refused{}};
}

Viewed<std::uint64_t> peer_id_of(const Value& v) {
    if (v.is_unsigned()) return v.uint;
    // A non-negative signed integer is accepted as well; negative values are refused.
    if (v.is_signed() && v.sint >= 0) return static_cast<std::uint64_t>(v.sint);
    return core::Err{Refused{}};
}

// One update: absent when it is of another kind than PeerLeft, else the peer id.
Viewed<std::optional<std::uint64_t>> read_update(Reader& r) {
    ZARN_TRY_ASSIGN(const Value u, value(r));
    // Array form [tag, id]: other kinds pass with any items after the tag, while PeerLeft needs
    // exactly two items.
    if (u.kind == Value::Kind::Array) {
        if (u.items.empty()) return core::Err{Refused{}};
        ZARN_TRY_ASSIGN(const bool peer_left, tag_is_peer_left(u.items[0]));
        if (!peer_left) return std::optional<std::uint64_t>{};
        if (u.items.size() != 2) return core::Err{Refused{}};
        ZARN_TRY_ASSIGN(const std::uint64_t id, peer_id_of(u.items[1]));
        return std::optional<std::uint64_t>{id};
    }
    if (u.kind != Value::Kind::Map) return core::Err{Refused{}};
    std::optional<bool> peer_left;
    // Map form, first pass: finds the single "kind" entry; a second one, or none, is refused, and
    // an odd last item is ignored.
    for (std::size_t i = 0; i + 1 < u.items.size(); i += 2) {
        const Value& key = u.items[i];
        if (key.is_text_or_bytes() && key.text() == "kind") {
            if (peer_left) return core::Err{Refused{}};
            ZARN_TRY_ASSIGN(peer_left, tag_is_peer_left(u.items[i + 1]));
        }
    }
    if (!peer_left) return core::Err{Refused{}};
    if (!*peer_left) return std::optional<std::uint64_t>{};
    std::optional<std::uint64_t> id;
    // Second pass: the id is under "peer_id" or index key 0. Other text keys are passed over,
    // other key kinds are refused, and so is a second id. {"kind":"PeerLeft","peer_id":7} gives 7.
    for (std::size_t i = 0; i + 1 < u.items.size(); i += 2) {
        const Value& key = u.items[i];
        bool is_field = false;
        if (key.is_text_or_bytes()) {
            if (key.text() == "kind") continue;
            is_field = key.text() == "peer_id";
        } else if (key.is_index()) {
            is_field = key.uint == 0;
        } else {
            return core::Err{Refused{}};
        }
        if (!is_field) continue;
        if (id) return core::Err{Refused{}};
        ZARN_TRY_ASSIGN(id, peer_id_of(u.items[i + 1]));
    }
    if (!id) return core::Err{Refused{}};
    return id;
}

Viewed<std::vector<std::uint64_t>> read_updates(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, token(r));
    std::vector<std::uint64_t> left;
    // An empty bin stands for no updates; a non-empty one is refused.
    if (t.kind == Token::Kind::Bin) {
        if (!t.data.empty()) return core::Err{Refused{}};
        return left;
    }
    if (t.kind != Token::Kind::Array) return core::Err{Refused{}};
    // The amount to reserve is asked of the reader with the declared count, not taken from that
    // count directly.
    left.reserve(r.reservation(t.uint, sizeof(std::uint64_t)));
    for (std::uint64_t i = 0; i < t.uint; ++i) {
        ZARN_TRY_ASSIGN(const auto id, read_update(r));
        if (id) left.push_back(*id);
    }
    r.leave();
    return left;
}

Viewed<std::vector<std::uint64_t>> read_room_updated(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, token(r));
    // The array form holds exactly one item, the updates.
    if (t.kind == Token::Kind::Array) {
        if (t.uint != 1) return core::Err{Refused{}};
        return read_updates(r);
    }
    if (t.kind != Token::Kind::Map) return core::Err{Refused{}};
    std::optional<std::vector<std::uint64_t>> updates;
    for (std::uint64_t i = 0; i < t.uint; ++i) {
        ZARN_TRY_ASSIGN(const Token k, token(r));
        if (!is_view_key(k)) return core::Err{Refused{}};
        // Key 0 or "updates" selects the list; any other entry is skipped whole.
        const bool selects = k.kind == Token::Kind::Uint ? k.uint == 0 : text_of(k.data) == "updates";
        if (!selects) {
            ZARN_TRY(skip(r));
            continue;
        }
        // A repeated or missing updates entry refuses the params.
        if (updates) return core::Err{Refused{}};
        ZARN_TRY_ASSIGN(updates, read_updates(r));
    }
    if (!updates) return core::Err{Refused{}};
    return std::move(*updates);
}

Viewed<void> read_room_status_changed(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, token(r));
    // An empty array or any map is accepted; only the map's keys are checked, and its values are
    // skipped.
    if (t.kind == Token::Kind::Array && t.uint == 0) return {};
    if (t.kind != Token::Kind::Map) return core::Err{Refused{}};
    for (std::uint64_t i = 0; i < t.uint; ++i) {
        ZARN_TRY_ASSIGN(const Token k, token(r));
        if (!is_view_key(k)) return core::Err{Refused{}};
        ZARN_TRY(skip(r));
    }
    return {};
}

// The envelope's integers: any integer form within 0..max.
Decoded<std::uint64_t> envelope_uint(Reader& r, std::uint64_t max) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    // Example with max 0xff: Uint 300 or Int -1 gives out_of_range, while Uint 2 or Int 2 gives 2.
    if (t.kind == Token::Kind::Uint) {
        if (t.uint > max) return core::Err{MsgpackDecodeError::out_of_range()};
        return t.uint;
    }
    if (t.kind == Token::Kind::Int) {
        if (t.sint < 0 || static_cast<std::uint64_t>(t.sint) > max) return core::Err{MsgpackDecodeError::out_of_range()};
        return static_cast<std::uint64_t>(t.sint);
    }
    return core::Err{MsgpackDecodeError::wrong_marker(msgpack::marker_name(t.marker))};
}

}  // namespace

core::Result<std::vector<PeerEvent>, MsgpackDecodeError> peer_events_from_rpc(std::span<const std::uint8_t> message) {
    using Events = std::vector<PeerEvent>;
    Reader r(message);
    ZARN_TRY_ASSIGN(const Token head, r.read_token());
    if (head.kind != Token::Kind::Array) return core::Err{MsgpackDecodeError::wrong_marker(msgpack::marker_name(head.marker))};
    ZARN_TRY_ASSIGN(const std::uint64_t type, envelope_uint(r, 0xff));
    // A four-item type 0 carries an id of up to 32 bits, which is read and dropped; anything other
    // than that or a three-item type 2 gives no events.
    if (type == 0 && head.uint == 4) {
        ZARN_TRY(envelope_uint(r, 0xffffffffu));
    } else if (!(type == 2 && head.uint == 3)) {
        return Events{};
    }
    ZARN_TRY_ASSIGN(const Token method, r.read_token());
    // Unlike the params, a method that is not a str or not UTF-8 is returned as an error.
    if (method.kind != Token::Kind::Str) return core::Err{MsgpackDecodeError::wrong_marker(msgpack::marker_name(method.marker))};
    if (!msgpack::is_utf8(method.data)) return core::Err{msgpack::invalid_utf8(method.data)};

    const std::string_view name = text_of(method.data);
    // The params get their own reader from the current offset; nothing after them is checked.
    Reader params(message.subspan(r.position()));
    if (name == "RoomStatusChanged") {
        // Params that do not fit give no events, not an error.
        if (!read_room_status_changed(params)) return Events{};
        return Events{PeerEvent{PeerEvent::Reset{}}};
    }
    if (name == "RoomUpdated") {
        auto left = read_room_updated(params);
        if (!left) return Events{};
        Events out;
        out.reserve(left->size());
        // One PeerLeft event per listed id, in message order; updates of other kinds were already
        // dropped.
        for (std::uint64_t id : *left) out.push_back(PeerEvent{PeerEvent::PeerLeft{id}});
        return out;
    }
    return Events{};
}

// Skips n values: n counts the values still owed, each container adds its children to it, and pos
// ends just after the last one. On short input pos is set to the end and an eof error naming what
// was cut off is returned.
core::Result<void, MsgpackDecodeError> skip_msgpack_values(SkipReader& reader, std::uint64_t n) {
    const std::uint64_t end = reader.bytes.size();
    std::uint64_t& pos = reader.position;
    // Reads a len-byte big-endian length or count: the bytes 0x01 0x2c give 300.
    auto be = [&](unsigned len) -> Decoded<std::uint64_t> {
        if (pos > end || end - pos < len) {
            pos = end;
            return core::Err{msgpack::data_eof()};
        }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < len; ++i) v = (v << 8) | reader.bytes[static_cast<std::size_t>(pos + i)];
        pos += len;
        return v;
    };
    // Payload bytes are passed over without being read, but they must all be there.
    auto pass = [&](std::uint64_t len) -> Decoded<void> {
        if (pos > end || end - pos < len) {
            pos = end;
            return core::Err{msgpack::payload_eof()};
        }
        pos += len;
        return {};
    };
    // Adds c to the owed count, saturating at UINT64_MAX so that a huge declared count cannot wrap
    // n to a small value.
    auto more = [&](std::uint64_t c) { n = UINT64_MAX - n < c ? UINT64_MAX : n + c; };
    while (n > 0) {
        if (pos >= end) {
            pos = end;
            return core::Err{msgpack::marker_eof()};
        }
        const std::uint8_t m = reader.bytes[static_cast<std::size_t>(pos++)];
        --n;
        // One-byte values: positive and negative fixint, nil, false and true.
        if (m <= 0x7f || m >= 0xe0 || (m >= 0xc0 && m <= 0xc3 && m != 0xc1)) continue;
        // Fixmap: a key and a value per entry, so 0x82 adds four values.
        if (m <= 0x8f) {
            more(2u * (m & 0x0f));
            continue;
        }
        if (m <= 0x9f) {
            more(m & 0x0f);
            continue;
        }
        if (m <= 0xbf) {
            ZARN_TRY(pass(m & 0x1f));
            continue;
        }
        switch (m) {
            // 0xc1 is never used by msgpack, so it is invalid data.
            case 0xc1: return core::Err{MsgpackDecodeError::data_read(MsgpackDecodeError::kInvalidData)};
            case 0xc4:
            case 0xd9: {
                ZARN_TRY_ASSIGN(const std::uint64_t len, be(1));
                ZARN_TRY(pass(len));
                break;
            }
            case 0xc5:
            case 0xda: {
                ZARN_TRY_ASSIGN(const std::uint64_t len, be(2));
                ZARN_TRY(pass(len));
                break;
            }
            case 0xc6:
            case 0xdb: {
                ZARN_TRY_ASSIGN(const std::uint64_t len, be(4));
                ZARN_TRY(pass(len));
                break;
            }
            case 0xc7:
            case 0xc8:
            case 0xc9: {
                ZARN_TRY_ASSIGN(const std::uint64_t len, be(m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4));
                // Ext: the length does not count the type byte, hence the extra one.
                ZARN_TRY(pass(len + 1));
                break;
            }
            case 0xcc:
            case 0xd0: ZARN_TRY(pass(1)); break;
            case 0xcd:
            case 0xd1: ZARN_TRY(pass(2)); break;
            case 0xca:
            case 0xce:
            case 0xd2: ZARN_TRY(pass(4)); break;
            case 0xcb:
            case 0xcf:
            case 0xd3: ZARN_TRY(pass(8)); break;
            // Fixext: one type byte plus 1, 2, 4, 8 or 16 data bytes.
            case 0xd4: ZARN_TRY(pass(2)); break;
            case 0xd5: ZARN_TRY(pass(3)); break;
            case 0xd6: ZARN_TRY(pass(5)); break;
            case 0xd7: ZARN_TRY(pass(9)); break;
            case 0xd8: ZARN_TRY(pass(17)); break;
            // Array 16 and array 32 add their item count to the owed values.
            case 0xdc: {
                ZARN_TRY_ASSIGN(const std::uint64_t c, be(2));
                more(c);
                break;
            }
            case 0xdd: {
                ZARN_TRY_ASSIGN(const std::uint64_t c, be(4));
                more(c);
                break;
            }
            // Map 16 and map 32 owe two values per entry.
            case 0xde: {
                ZARN_TRY_ASSIGN(const std::uint64_t c, be(2));
                more(2 * c);
                break;
            }
            // Only 0xdf reaches here, since every other marker from 0xc0 up is handled above.
            default: {  // 0xdf
                ZARN_TRY_ASSIGN(const std::uint64_t c, be(4));
                more(2 * c);
                break;
            }
        }
    }
    return {};
}

}  // namespace zarn::room_protocol
