// Room, peer and media records and property values: reading from buffered values, writing.
#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/room_protocol/records.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;
using zarn::msgpack::Decoded;
using zarn::msgpack::Reader;

namespace {

// Buffers the bytes, then reads them with `decode`.
template <class F>
auto buffered(const Bytes& bytes, F decode) -> decltype(decode(std::declval<const zarn::msgpack::Value&>())) {
    // Reads one whole value into a `zarn::msgpack::Value` first, so the decoders run on the
    // buffered value, not on the byte stream. A read failure is turned into the decoder's own
    // result type through `Err`.
    Reader r(bytes);
    auto v = zarn::msgpack::read_value(r);
    if (!v) return zarn::core::Err{v.error()};
    return decode(*v);
}

// `T` is deduced from both the value and the function pointer, so the value must have exactly the
// encoder's parameter type.
template <class T>
Bytes encoded(const T& value, void (*encode)(const T&, ByteBuf&)) {
    ByteBuf out;
    encode(value, out);
    return out;
}

// Each field's bytes are given separately, so one field can be malformed while the other two stay
// valid.
Bytes media_map(const Bytes& id, const Bytes& props, const Bytes& paused) {
    return Mp().map(3).str("id").add(id).str("properties").add(props).str("paused").add(paused);
}

// Same as `expect_errors`, except that the decoder reads the buffered value.
template <class F>
void expect_buffered_errors(std::initializer_list<Bad> cases, F decode) {
    expect_errors(cases, [&](const Bytes& b) { return buffered(b, decode); });
}

// Tags are optional on input: a map without `tags` or a four-element array leaves them empty. An
// int8 id and a `bin` user id are accepted. Index keys 0 to 4 name id, user_id, user_data, medias
// and tags, and may be written as a fixint, uint8 or uint64. Unknown keys are skipped whatever
// their values hold, an extension included.
TEST(ProtocolRecords, PeerForms) {
    const Peer plain{7, "u", {}, {}, {}};
    Peer tagged = plain;
    tagged.tags = {"a"};
    struct Case {
        const char* name;
        Bytes input;
        Peer expected;
    };
    const Case cases[] = {
        {"map without tags", Mp().map(4).str("id").u(7).str("user_id").str("u").str("user_data").bin("").str("medias").arr(0), plain},
        {"four elements", Mp().arr(4).u(7).str("u").bin("").arr(0), plain},
        {"five elements", Mp().arr(5).u(7).str("u").bin("").arr(0).arr(1).str("a"), tagged},
        {"int8 id", Mp().arr(4).raw("d0 07").str("u").bin("").arr(0), plain},
        {"user_id as bin", Mp().arr(4).u(7).bin("u").bin("").arr(0), plain},
        {"tag as bin", Mp().arr(5).u(7).str("u").bin("").arr(0).arr(1).bin("a"), tagged},
        {"index keys", Mp().map(5).u(0).u(7).raw("cc 01").str("u").raw("cf 00 00 00 00 00 00 00 02").bin("").u(3).arr(0).u(4).arr(1).str("a"), tagged},
        {"unknown keys", Mp().map(6).str("x").map(1).raw("d4 01 00").nil().str("id").u(7).str("user_id").str("u").str("user_data").bin("").str("medias").arr(0).u(9).nil(), plain},
        {"max id", Mp().arr(4).raw("cf ff ff ff ff ff ff ff ff").str("u").bin("").arr(0), Peer{UINT64_MAX, "u", {}, {}, {}}},
    };
    for (const auto& c : cases) {
        auto r = buffered(c.input, decode_peer);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    // Written again, an absent tag list is an empty array.
    EXPECT_EQ(to_hex(encoded(plain, encode_peer)),
              to_hex(Mp().map(5).str("id").u(7).str("user_id").str("u").str("user_data").bin("").str("medias").arr(0).str("tags").arr(0)));
}

// Per these cases, integer keys in uint16 or uint32 form are refused even for 0, where `PeerForms`
// accepts the same keys as a fixint, uint8 or uint64. An array that is too long reports "elements
// in sequence", and one that is too short names the struct. A non-UTF-8 `str` user id is reported
// as a byte array. `user_data` may be an array of u8 values, so 256 fails.
TEST(ProtocolRecords, RecordFailures) {
    expect_buffered_errors(
        {
            {"six elements", Mp().arr(6).u(7).str("u").bin("").arr(0).arr(0).nil(), "invalid length 6, expected 5 elements in sequence"},
            {"three elements", Mp().arr(3).u(7).str("u").bin(""), "invalid length 3, expected struct Peer with 5 elements"},
            {"negative id", Mp().arr(4).i(-1).str("u").bin("").arr(0), "invalid value: integer `-1`, expected u64"},
            {"float id", Mp().arr(4).f64(1).str("u").bin("").arr(0), "invalid type: floating point `1.0`, expected u64"},
            {"user_id bin not utf8", Mp().arr(4).u(1).bin("\xff").bin("").arr(0), "invalid value: byte array, expected a string"},
            {"user_id str not utf8", Mp().arr(4).u(1).raw("a1 ff").bin("").arr(0), "invalid value: byte array, expected a string"},
            {"user_id int", Mp().arr(4).u(1).u(1).bin("").arr(0), "invalid type: integer `1`, expected a string"},
            {"user_data 256", Mp().arr(4).u(1).str("u").arr(1).u(256).arr(0), "invalid value: integer `256`, expected u8"},
            {"user_data element str", Mp().arr(4).u(1).str("u").arr(1).str("a").arr(0), "invalid type: string \"a\", expected u8"},
            {"user_data nil", Mp().arr(4).u(1).str("u").nil().arr(0), "invalid type: unit value, expected byte array"},
            {"tags bin", Mp().arr(5).u(1).str("u").bin("").arr(0).bin(""), "invalid type: byte array, expected a sequence"},
            {"medias map", Mp().arr(4).u(1).str("u").bin("").map(0), "invalid type: map, expected a sequence"},
            {"tag int", Mp().arr(5).u(1).str("u").bin("").arr(0).arr(1).u(3), "invalid type: integer `3`, expected a string"},
            {"uint16 key", Mp().map(1).raw("cd 00 00").u(1), "invalid type: integer `0`, expected field identifier"},
            {"uint32 key", Mp().map(1).raw("ce 00 00 00 00").u(1), "invalid type: integer `0`, expected field identifier"},
            {"missing user_id", Mp().map(1).str("id").u(1), "missing field `user_id`"},
            {"not a record", Mp().str("p"), "invalid type: string \"p\", expected struct Peer"},
            {"bin is no record", Mp().bin("p"), "invalid type: byte array, expected struct Peer"},
            {"bad media", Mp().arr(4).u(1).str("u").bin("").arr(1).arr(1).u(1), "invalid length 1, expected struct Media with 3 elements"},
        },
        decode_peer);
    // All four room fields are required. The missing one reported is the first in field order (id,
    // customer, user_data, peers): `id` when only `peers` is given, `user_data` after id and
    // customer.
    expect_buffered_errors(
        {
            {"five elements", Mp().arr(5).str("r").str("c").bin("").arr(0).nil(), "invalid length 5, expected 4 elements in sequence"},
            {"three elements", Mp().arr(3).str("r").str("c").bin(""), "invalid length 3, expected struct Room with 4 elements"},
            {"only peers", Mp().map(1).str("peers").arr(0), "missing field `id`"},
            {"no user_data", Mp().map(2).str("id").str("r").str("customer").str("c"), "missing field `user_data`"},
            {"peers bin", Mp().arr(4).str("r").str("c").bin("").bin(""), "invalid type: byte array, expected a sequence"},
            {"ext", hex("d4 01 00"), "invalid type: newtype struct, expected struct Room"},
        },
        decode_room);
    // The media id must be an unsigned integer within u16, and `paused` a boolean, with no integer
    // accepted. Key 2 in uint16 form is refused, while the fixint 2 names `paused` in the next
    // test.
    expect_buffered_errors(
        {
            {"two elements", Mp().arr(2).u(1).nil(), "invalid length 2, expected struct Media with 3 elements"},
            {"duplicate id", Mp().map(4).str("id").u(1).str("properties").nil().str("paused").boolean(false).str("id").u(2), "duplicate field `id`"},
            {"id 65536", media_map(Mp().u(65536), Mp().nil(), Mp().boolean(false)), "invalid value: integer `65536`, expected u16"},
            {"id -1", media_map(Mp().i(-1), Mp().nil(), Mp().boolean(false)), "invalid value: integer `-1`, expected u16"},
            {"id 1.0", media_map(Mp().f64(1.0), Mp().nil(), Mp().boolean(false)), "invalid type: floating point `1.0`, expected u16"},
            {"paused 0", media_map(Mp().u(1), Mp().nil(), Mp().u(0)), "invalid type: integer `0`, expected a boolean"},
            {"uint16 key 2", Mp().map(3).str("id").u(1).str("properties").nil().raw("cd 00 02").boolean(true), "invalid type: integer `2`, expected field identifier"},
        },
        decode_media);
}

TEST(ProtocolRecords, MediaKeysAndUserData) {
    // Key 2 as a positive fixint names `paused`; key 7 is skipped.
    auto m = buffered(Mp().map(4).str("id").u(1).str("properties").nil().u(2).boolean(true).u(7).arr(1).u(1), decode_media);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(*m, (Media{1, {}, true}));
    // 65535 is the largest id that still fits u16.
    auto max = buffered(media_map(Mp().u(65535), Mp().nil(), Mp().boolean(false)), decode_media);
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->id, 65535);

    // Room user data accepts a `str`, a `bin` or an array of byte values, and all three decode to
    // the bytes 97, 98.
    for (const Bytes& ud : {Bytes(Mp().str("ab")), Bytes(Mp().bin("ab")), Bytes(Mp().arr(2).u(97).u(98))}) {
        auto r = buffered(Mp().arr(4).str("r").str("c").add(ud).arr(0), decode_room);
        ASSERT_TRUE(r.ok()) << to_hex(ud) << ": " << r.error().display();
        EXPECT_EQ(r->user_data, (ByteBuf{'a', 'b'}));
    }
}

PropertyValue obj(PropertyValue::Object o) { return PropertyValue::object(std::move(o)); }

// Each case is decoded, compared, then re-encoded and compared to the expected bytes. For a
// repeated object key the last value wins, and keys are written sorted, with "a" before "ab".
// Floats become doubles and are written as float64; NaN and infinity become null. Non-negative
// integers become unsigned whatever their input width, so int8 5 is written `05`. Negative ones
// are written in the smallest signed form: -1 as a negative fixint, -33 as int8, -200 as int16,
// INT32_MIN as int32, and one below it as int64.
TEST(ProtocolRecords, PropertyValueNormalisation) {
    struct Case {
        const char* name;
        Bytes input;
        PropertyValue expected;
        Bytes written;
    };
    const Case cases[] = {
        {"repeated key, unsorted", Mp().map(3).str("b").u(1).str("a").u(2).str("b").u(3),
         obj({{"a", PropertyValue::number(std::uint64_t{2})}, {"b", PropertyValue::number(std::uint64_t{3})}}),
         hex("82 a1 61 02 a1 62 03")},
        {"later key as bin", Mp().map(2).str("a").u(1).bin("b").u(2),
         obj({{"a", PropertyValue::number(std::uint64_t{1})}, {"b", PropertyValue::number(std::uint64_t{2})}}),
         hex("82 a1 61 01 a1 62 02")},
        {"prefix key first", Mp().map(2).str("ab").nil().str("a").nil(),
         obj({{"a", {}}, {"ab", {}}}), hex("82 a1 61 c0 a2 61 62 c0")},
        {"float32", Mp().f32(1.5f), PropertyValue::number(1.5), hex("cb 3f f8 00 00 00 00 00 00")},
        {"float64 NaN", Mp().f64(NAN), PropertyValue::null(), hex("c0")},
        {"float32 infinity", Mp().f32(INFINITY), PropertyValue::null(), hex("c0")},
        {"int64 -1", hex("d3 ff ff ff ff ff ff ff ff"), PropertyValue::number(std::int64_t{-1}), hex("ff")},
        {"int8 5 is unsigned", hex("d0 05"), PropertyValue::number(std::uint64_t{5}), hex("05")},
        {"uint8 200", hex("cc c8"), PropertyValue::number(std::uint64_t{200}), hex("cc c8")},
        {"int16 -200", hex("d1 ff 38"), PropertyValue::number(std::int64_t{-200}), hex("d1 ff 38")},
        {"int32 min", hex("d2 80 00 00 00"), PropertyValue::number(std::int64_t{INT32_MIN}), hex("d2 80 00 00 00")},
        {"int64 below int32", hex("d3 ff ff ff ff 7f ff ff ff"), PropertyValue::number(std::int64_t{INT32_MIN} - 1),
         hex("d3 ff ff ff ff 7f ff ff ff")},
        {"-33", hex("d0 df"), PropertyValue::number(std::int64_t{-33}), hex("d0 df")},
        {"nested", Mp().arr(3).boolean(true).str("s").map(0),
         PropertyValue::array({PropertyValue::boolean(true), PropertyValue::string("s"), obj({})}), hex("93 c3 a1 73 80")},
    };
    for (const auto& c : cases) {
        auto r = buffered(c.input, decode_property_value);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
        EXPECT_EQ(to_hex(encoded(*r, encode_property_value)), to_hex(c.written)) << c.name;
    }
    // Only the first object key must be a `str`; later keys may be `bin` holding valid UTF-8.
    // `bin` is refused anywhere else, and a non-UTF-8 `str` is reported as a byte array.
    expect_buffered_errors(
        {
            {"first key bin", Mp().map(1).bin("a").u(1), "invalid type: byte array, expected a string key"},
            {"first key int", Mp().map(1).u(1).u(1), "invalid type: integer `1`, expected a string key"},
            {"later key not utf8", Mp().map(2).str("a").u(1).bin("\xff").u(2), "invalid value: byte array, expected a string"},
            {"later key int", Mp().map(2).str("a").u(1).u(3).u(2), "invalid type: integer `3`, expected a string"},
            {"ext inside", Mp().arr(2).u(1).raw("d4 01 00"), "invalid type: newtype struct, expected any valid JSON value"},
            {"bin as element", Mp().arr(1).bin("x"), "invalid type: byte array, expected any valid JSON value"},
            {"bin as entry value", Mp().map(1).str("a").bin("x"), "invalid type: byte array, expected any valid JSON value"},
            {"str not utf8", hex("a1 ff"), "invalid type: byte array, expected any valid JSON value"},
        },
        decode_property_value);
}

// Media size: header 1 + "id" 3 + `cd 01 2c` 3 + "properties" 11 + `c0` 1 + "paused" 7 + `c2` 1 =
// 27 bytes. Every record is written in map form; user data uses `c4`. Peer id 128 is one past the
// positive fixint range, so it is written as uint8 `cc 80`.
TEST(ProtocolRecords, WriterGoldenBytes) {
    EXPECT_EQ(to_hex(encoded(Media{300, {}, false}, encode_media)),
              to_hex(Mp().raw("83").str("id").raw("cd 01 2c").str("properties").raw("c0").str("paused").raw("c2")));
    EXPECT_EQ(encoded(Media{300, {}, false}, encode_media).size(), 27u);
    const Room room{"r", "c", {1, 2}, {Peer{128, "u", {}, {Media{1, PropertyValue::string("x"), true}}, {"t"}}}};
    const Bytes expected = Mp()
                               .raw("84").str("id").str("r").str("customer").str("c").str("user_data").raw("c4 02 01 02").str("peers").raw("91")
                               .raw("85").str("id").raw("cc 80").str("user_id").str("u").str("user_data").raw("c4 00").str("medias").raw("91")
                               .raw("83").str("id").raw("01").str("properties").str("x").str("paused").raw("c3")
                               .str("tags").raw("91").str("t");
    EXPECT_EQ(to_hex(encoded(room, encode_room)), to_hex(expected));
}

// The second room pushes lengths past 16-bit limits: a 70000-character user id and 70000 bytes of
// user data. It also has 17 tags, beyond a fixarray, and properties that mix unsigned, signed and
// float numbers. The default `Room{}` checks that empty fields survive the round trip too.
TEST(ProtocolRecords, RoundTrips) {
    PropertyValue props = obj({{"codec", PropertyValue::string("opus")},
                               {"rate", PropertyValue::number(std::uint64_t{48000})},
                               {"gain", PropertyValue::number(-0.25)},
                               {"offset", PropertyValue::number(std::int64_t{-70000})},
                               {"list", PropertyValue::array({PropertyValue::null(), PropertyValue::boolean(false)})}});
    std::string long_text(70000, 'x');
    const Room rooms[] = {
        Room{},
        Room{"room", "customer", ByteBuf(300, 7), {Peer{1, "a", {}, {}, {}}, Peer{UINT64_MAX, long_text, ByteBuf(70000, 1),
             {Media{0, props, false}, Media{65535, {}, true}}, std::vector<std::string>(17, "tag")}}},
    };
    for (const Room& room : rooms) {
        const Bytes bytes = encoded(room, encode_room);
        auto back = buffered(bytes, decode_room);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, room);
    }
}

}  // namespace
