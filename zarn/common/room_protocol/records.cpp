/*
 * Decodes rooms, peers and media from already buffered MessagePack Values and encodes them back,
 * together with PropertyValue, the tree type used for properties. Record decoding goes through
 * read_buffered_record with a static BufferedShape, whose callback gets the index of each field
 * name, so the switch cases follow the order of the name arrays. PropertyValue decoding maps
 * scalars directly and walks nested arrays and maps iteratively. It normalises each object to
 * sorted, unique keys, as PropertyValue::object does. Encoders write every field in a fixed order
 * under a fixmap header.
 */
#include "zarn/common/room_protocol/records.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace zarn::room_protocol {

using msgpack::BufferedShape;
using msgpack::Value;
namespace expect = msgpack::expect;

namespace {

// Each array's order is the field index handed to the callbacks below; for instance "peers", index
// 3 of kRoomFields, is decode_room's default case.
constexpr std::string_view kRoomFields[] = {"id", "customer", "user_data", "peers"};
constexpr std::string_view kPeerFields[] = {"id", "user_id", "user_data", "medias", "tags"};
constexpr std::string_view kMediaFields[] = {"id", "properties", "paused"};

const BufferedShape kRoomShape{"struct Room", kRoomFields};
// The third argument sets bit 4, the position of "tags" in kPeerFields.
const BufferedShape kPeerShape{"struct Peer", kPeerFields, 1u << 4};
const BufferedShape kMediaShape{"struct Media", kMediaFields};

// Puts the entries of an object in ascending key order, the last value of a repeated key winning.
void normalise_object(PropertyValue::Object& entries) {
    // stable_sort keeps repeated keys in input order, so the loop can keep the last of each run.
    // For example, [b:1, a:2, b:3] sorts to [a:2, b:1, b:3]; b:1 is skipped because the next key
    // is equal, leaving [a:2, b:3].
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
        // Compacts over skipped slots; kept never passes i, so nothing unread is overwritten.
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
    }
    entries.resize(kept);
}

}  // namespace

PropertyValue PropertyValue::number(double d) {
    // NaN and the infinities become null, as decoded floats do in property_start.
    if (!std::isfinite(d)) return null();
    return make(d);
}

PropertyValue PropertyValue::object(Object entries) {
    normalise_object(entries);
    return make(std::move(entries));
}

Decoded<std::vector<std::string>> decode_text_list(const Value& value) {
    return msgpack::value_list<std::string>(value, [](const Value& v) { return msgpack::value_text(v); });
}

Decoded<Media> decode_media(const Value& value) {
    Media m;
    ZARN_TRY(msgpack::read_buffered_record(value, kMediaShape, [&](std::size_t f, const Value& v) -> Decoded<void> {
        switch (f) {
            case 0: {
                // Bounded to 0xffff so the cast to the uint16 id is lossless.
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

namespace {

// Converts a scalar into `out`; a list or map only gets its empty container, and true is
// returned so that the caller goes on with its elements.
Decoded<bool> property_start(const Value& v, PropertyValue& out) {
    auto& x = out.v;
    switch (v.kind) {
        case Value::Kind::Nil: x.emplace<std::monostate>(); return false;
        case Value::Kind::Bool: x.emplace<bool>(v.boolean); return false;
        case Value::Kind::U8:
        case Value::Kind::U16:
        case Value::Kind::U32:
        case Value::Kind::U64: x.emplace<std::uint64_t>(v.uint); return false;
        case Value::Kind::I8:
        case Value::Kind::I16:
        case Value::Kind::I32:
        case Value::Kind::I64:
            // Non-negative signed values are stored as uint64, so 5 sent as an int8 and 5 sent as
            // a uint8 decode to equal PropertyValues; only negatives stay int64.
            if (v.sint >= 0) {
                x.emplace<std::uint64_t>(static_cast<std::uint64_t>(v.sint));
            } else {
                x.emplace<std::int64_t>(v.sint);
            }
            return false;
        case Value::Kind::F32:
        case Value::Kind::F64:
            // NaN and the infinities are no number.
            if (std::isfinite(v.real)) {
                x.emplace<double>(v.real);
            } else {
                x.emplace<std::monostate>();
            }
            return false;
        case Value::Kind::Str: x.emplace<std::string>(v.text()); return false;
        case Value::Kind::Bin:
        // Raw bytes and extension values have no property form and fail the whole decode.
        case Value::Kind::Ext: return core::Err{msgpack::invalid_type(msgpack::describe(v), expect::kJsonValue)};
        case Value::Kind::Array: x.emplace<PropertyValue::Array>(); return true;
        case Value::Kind::Map: x.emplace<PropertyValue::Object>(); return true;
    }
    return false;
}

}  // namespace

// Walks the value with an explicit stack, so that deep nesting costs heap, not call stack.
Decoded<PropertyValue> decode_property_value(const Value& root) {
    // A frame is a container whose children are still being filled: the source Value, the
    // PropertyValue it fills and the index of the next item to read.
    struct Frame {
        const Value* value;
        PropertyValue* out;
        std::size_t next = 0;  // the next element (list) or key (map) index
    };
    PropertyValue result;
    ZARN_TRY_ASSIGN(const bool nested, property_start(root, result));
    if (!nested) return result;
    std::vector<Frame> stack{{&root, &result}};
    while (!stack.empty()) {
        // f refers into the stack vector and is not used after the push_back at the end of the
        // iteration, which may reallocate the vector.
        Frame& f = stack.back();
        const auto& items = f.value->items;
        if (f.next >= items.size()) {
            // An object is normalised only once all its children are complete, so moving its
            // entries cannot strand a pointer held by a live frame.
            if (auto* obj = std::get_if<PropertyValue::Object>(&f.out->v)) normalise_object(*obj);
            stack.pop_back();
            continue;
        }
        PropertyValue* child = nullptr;
        const Value* child_value = nullptr;
        if (auto* arr = std::get_if<PropertyValue::Array>(&f.out->v)) {
            child_value = &items[f.next];
            f.next += 1;
            // child points into the parent's vector. A later emplace_back may move it, but only
            // after the child's frame has been popped, since the stack finishes each child before
            // its parent continues.
            child = &arr->emplace_back();
        } else {
            auto& obj = std::get<PropertyValue::Object>(f.out->v);
            // Map items hold keys and values alternately, so the key is at next and its value at
            // next + 1.
            const Value& key = items[f.next];
            std::string k;
            if (key.kind == Value::Kind::Str) {
                k = std::string(key.text());
            } else if (f.next == 0) {
                // The first key decides that this is an object: only a text will do.
                return core::Err{msgpack::invalid_type(msgpack::describe(key), expect::kStringKey)};
            } else {
                // Later non-str keys go through value_text, which decides whether they are
                // accepted.
                ZARN_TRY_ASSIGN(k, msgpack::value_text(key));
            }
            child_value = &items[f.next + 1];
            f.next += 2;
            child = &obj.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)), std::forward_as_tuple()).second;
        }
        ZARN_TRY_ASSIGN(const bool child_nested, property_start(*child_value, *child));
        // Only containers get a frame; a scalar child is complete after property_start.
        if (child_nested) stack.push_back({child_value, child});
    }
    return result;
}

// Recurses as deep as the value nests, unlike the iterative decoder. Object entries go out in
// stored order, which is sorted when built through object() or decoding.
void encode_property_value(const PropertyValue& value, ByteBuf& out) {
    struct Visit {
        ByteBuf& out;
        void operator()(std::monostate) const { msgpack::write_nil(out); }
        void operator()(bool b) const { msgpack::write_bool(out, b); }
        void operator()(std::uint64_t n) const { msgpack::write_uint(out, n); }
        void operator()(std::int64_t n) const { msgpack::write_int(out, n); }
        // Doubles are always written as float64, whatever width they were read from.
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
    // 0x83 here, and 0x85 and 0x84 below, are fixmap headers for the 3, 5 and 4 fields each
    // encoder always writes.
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
