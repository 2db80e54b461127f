// Room, peer and media records and the free-form property value, with their MessagePack
// readers (from buffered values) and writers.
#pragma once

#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/msgpack/writer.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::room_protocol {

using msgpack::ByteBuf;
using msgpack::Decoded;

// A JSON-like value. Numbers are held as unsigned (0 or more), negative or finite float; an
// object keeps unique keys in ascending byte order.
struct PropertyValue {
    using Array = std::vector<PropertyValue>;
    using Object = std::vector<std::pair<std::string, PropertyValue>>;
    using Variant = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Variant v;

    PropertyValue() = default;
    static PropertyValue null() { return {}; }
    static PropertyValue boolean(bool b) { return make(b); }
    static PropertyValue number(std::uint64_t n) { return make(n); }
    // Values of 0 or more are held as unsigned.
    static PropertyValue number(std::int64_t n) {
        return n >= 0 ? make(static_cast<std::uint64_t>(n)) : make(n);
    }
    // NaN and the infinities are no number: they give null.
    static PropertyValue number(double d);
    static PropertyValue string(std::string s) { return make(std::move(s)); }
    static PropertyValue array(Array a) { return make(std::move(a)); }
    // Sorts the entries by key; of a repeated key the last value stays.
    static PropertyValue object(Object entries);

    friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

private:
    template <class T>
    static PropertyValue make(T&& x) {
        PropertyValue p;
        p.v = std::forward<T>(x);
        return p;
    }
};

struct Media {
    std::uint16_t id = 0;
    PropertyValue properties;
    bool paused = false;
    friend bool operator==(const Media&, const Media&) = default;
};

struct Peer {
    std::uint64_t id = 0;
    std::string user_id;
    ByteBuf user_data;
    std::vector<Media> medias;
    std::vector<std::string> tags;  // empty when absent on the wire
    friend bool operator==(const Peer&, const Peer&) = default;
};

struct Room {
    std::string id;
    std::string customer;
    ByteBuf user_data;
    std::vector<Peer> peers;
    friend bool operator==(const Room&, const Room&) = default;
};

Decoded<Room> decode_room(const msgpack::Value& value);
Decoded<Peer> decode_peer(const msgpack::Value& value);
Decoded<Media> decode_media(const msgpack::Value& value);
Decoded<PropertyValue> decode_property_value(const msgpack::Value& value);
// A list of texts from a buffered value (each a text or bytes holding UTF-8).
Decoded<std::vector<std::string>> decode_text_list(const msgpack::Value& value);

void encode_room(const Room& room, ByteBuf& out);
void encode_peer(const Peer& peer, ByteBuf& out);
void encode_media(const Media& media, ByteBuf& out);
void encode_property_value(const PropertyValue& value, ByteBuf& out);

}  // namespace zarn::room_protocol
