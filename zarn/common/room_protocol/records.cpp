#include "zarn/common/room_protocol/records.hpp"

#include <algorithm>
#include <cmath>

namespace zarn::room_protocol {

using msgpack::BufferedShape;
using msgpack::Value;
namespace expect = msgpack::expect;

namespace {

constexpr std::string_view kRoomFields[] = {"id", "customer", "user_data", "peers"};
constexpr std::string_view kPeerFields[] = {"id", "user_id", "user_data", "medias", "tags"};
constexpr std::string_view kMediaFields[] = {"id", "properties", "paused"};

const BufferedShape kRoomShape{"struct Room", kRoomFields};
const BufferedShape kPeerShape{"struct Peer", kPeerFields, 1u << 4};
const BufferedShape kMediaShape{"struct Media", kMediaFields};

// Inserts keeping ascending key order; a repeated key takes the new value.
void object_insert(PropertyValue::Object& obj, std::string key, PropertyValue value) {
    auto it = std::lower_bound(obj.begin(), obj.end(), key,
                               [](const auto& entry, const std::string& k) { return entry.first < k; });
    if (it != obj.end() && it->first == key) {
        it->second = std::move(value);
    } else {
        obj.emplace(it, std::move(key), std::move(value));
    }
}

}  // namespace

PropertyValue PropertyValue::number(double d) {
    if (!std::isfinite(d)) return null();
    return make(d);
}

PropertyValue PropertyValue::object(Object entries) {
    Object sorted;
    for (auto& [k, val] : entries) object_insert(sorted, std::move(k), std::move(val));
    return make(std::move(sorted));
}

Decoded<std::vector<std::string>> decode_text_list(const Value& value) {
    return msgpack::value_list<std::string>(value, [](const Value& v) { return msgpack::value_text(v); });
}

Decoded<Media> decode_media(const Value& value) {
    Media m;
    ZARN_TRY(msgpack::read_buffered_record(value, kMediaShape, [&](std::size_t f, const Value& v) -> Decoded<void> {
        switch (f) {
            case 0: {
                ZARN_TRY_ASSIGN(const std::uint64_t id, msgpack::value_uint(v, 0xffff, expect::kU16));
                m.id = static_cast<std::uint16_t>(id);
                return {};
            }
            case 1: {
                ZARN_TRY_ASSIGN(m.properties, decode_property_value(v));
                return {};
            }
            default: {
                ZARN_TRY_ASSIGN(m.paused, msgpack::value_bool(v));
                return {};
            }
        }
    }));
    return m;
}

Decoded<Peer> decode_peer(const Value& value) {
    Peer p;
    ZARN_TRY(msgpack::read_buffered_record(value, kPeerShape, [&](std::size_t f, const Value& v) -> Decoded<void> {
        switch (f) {
            case 0: {
                ZARN_TRY_ASSIGN(p.id, msgpack::value_uint(v, UINT64_MAX, expect::kU64));
                return {};
            }
            case 1: {
                ZARN_TRY_ASSIGN(p.user_id, msgpack::value_text(v));
                return {};
            }
            case 2: {
                ZARN_TRY_ASSIGN(p.user_data, msgpack::value_byte_string(v));
                return {};
            }
            case 3: {
                ZARN_TRY_ASSIGN(p.medias, msgpack::value_list<Media>(v, decode_media));
                return {};
            }
            default: {
                ZARN_TRY_ASSIGN(p.tags, decode_text_list(v));
                return {};
            }
        }
    }));
    return p;
}

Decoded<Room> decode_room(const Value& value) {
    Room room;
    ZARN_TRY(msgpack::read_buffered_record(value, kRoomShape, [&](std::size_t f, const Value& v) -> Decoded<void> {
        switch (f) {
            case 0: {
                ZARN_TRY_ASSIGN(room.id, msgpack::value_text(v));
                return {};
            }
            case 1: {
                ZARN_TRY_ASSIGN(room.customer, msgpack::value_text(v));
                return {};
            }
            case 2: {
                ZARN_TRY_ASSIGN(room.user_data, msgpack::value_byte_string(v));
                return {};
            }
            default: {
                ZARN_TRY_ASSIGN(room.peers, msgpack::value_list<Peer>(v, decode_peer));
                return {};
            }
        }
    }));
    return room;
}

Decoded<PropertyValue> decode_property_value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil: return PropertyValue::null();
        case Value::Kind::Bool: return PropertyValue::boolean(v.boolean);
        case Value::Kind::U8:
        case Value::Kind::U16:
        case Value::Kind::U32:
        case Value::Kind::U64: return PropertyValue::number(v.uint);
        case Value::Kind::I8:
        case Value::Kind::I16:
        case Value::Kind::I32:
        case Value::Kind::I64: return PropertyValue::number(v.sint);
        case Value::Kind::F32:
        case Value::Kind::F64: return PropertyValue::number(v.real);
        case Value::Kind::Str: return PropertyValue::string(std::string(v.text()));
        case Value::Kind::Bin:
        case Value::Kind::Ext: return core::Err{msgpack::invalid_type(msgpack::describe(v), expect::kJsonValue)};
        case Value::Kind::Array: {
            PropertyValue::Array arr;
            for (const Value& item : v.items) {
                auto x = decode_property_value(item);
                if (!x) return core::Err{std::move(x).error()};
                arr.push_back(std::move(x).value());
            }
            return PropertyValue::array(std::move(arr));
        }
        case Value::Kind::Map: break;
    }
    PropertyValue::Object obj;
    for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
        const Value& key = v.items[i];
        std::string k;
        if (key.kind == Value::Kind::Str) {
            k = std::string(key.text());
        } else if (i == 0) {
            // The first key decides that this is an object: only a text will do.
            return core::Err{msgpack::invalid_type(msgpack::describe(key), expect::kStringKey)};
        } else {
            ZARN_TRY_ASSIGN(k, msgpack::value_text(key));
        }
        auto x = decode_property_value(v.items[i + 1]);
        if (!x) return core::Err{std::move(x).error()};
        object_insert(obj, std::move(k), std::move(x).value());
    }
    PropertyValue out;
    out.v = std::move(obj);
    return out;
}

void encode_property_value(const PropertyValue& value, ByteBuf& out) {
    struct Visit {
        ByteBuf& out;
        void operator()(std::monostate) const { msgpack::write_nil(out); }
        void operator()(bool b) const { msgpack::write_bool(out, b); }
        void operator()(std::uint64_t n) const { msgpack::write_uint(out, n); }
        void operator()(std::int64_t n) const { msgpack::write_int(out, n); }
        void operator()(double d) const { msgpack::write_f64(out, d); }
        void operator()(const std::string& s) const { msgpack::write_str(out, s); }
        void operator()(const PropertyValue::Array& a) const {
            msgpack::write_array_header(out, a.size());
            for (const auto& x : a) encode_property_value(x, out);
        }
        void operator()(const PropertyValue::Object& o) const {
            msgpack::write_map_header(out, o.size());
            for (const auto& [k, x] : o) {
                msgpack::write_str(out, k);
                encode_property_value(x, out);
            }
        }
    };
    std::visit(Visit{out}, value.v);
}

void encode_media(const Media& media, ByteBuf& out) {
    out.push_back(0x83);
    msgpack::write_str(out, "id");
    msgpack::write_uint(out, media.id);
    msgpack::write_str(out, "properties");
    encode_property_value(media.properties, out);
    msgpack::write_str(out, "paused");
    msgpack::write_bool(out, media.paused);
}

void encode_peer(const Peer& peer, ByteBuf& out) {
    out.push_back(0x85);
    msgpack::write_str(out, "id");
    msgpack::write_uint(out, peer.id);
    msgpack::write_str(out, "user_id");
    msgpack::write_str(out, peer.user_id);
    msgpack::write_str(out, "user_data");
    msgpack::write_bin(out, peer.user_data);
    msgpack::write_str(out, "medias");
    msgpack::write_array_header(out, peer.medias.size());
    for (const Media& m : peer.medias) encode_media(m, out);
    msgpack::write_str(out, "tags");
    msgpack::write_array_header(out, peer.tags.size());
    for (const std::string& t : peer.tags) msgpack::write_str(out, t);
}

void encode_room(const Room& room, ByteBuf& out) {
    out.push_back(0x84);
    msgpack::write_str(out, "id");
    msgpack::write_str(out, room.id);
    msgpack::write_str(out, "customer");
    msgpack::write_str(out, room.customer);
    msgpack::write_str(out, "user_data");
    msgpack::write_bin(out, room.user_data);
    msgpack::write_str(out, "peers");
    msgpack::write_array_header(out, room.peers.size());
    for (const Peer& p : room.peers) encode_peer(p, out);
}

}  // namespace zarn::room_protocol
