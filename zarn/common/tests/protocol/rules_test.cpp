// The generic reading rules, shown through the direct records: truncation, reserved marker,
// nesting, keys, integers, texts, byte strings, lists and unit enumerations.
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

using namespace zarn::room_protocol;
using zarn::msgpack::MsgpackDecodeError;
using namespace zarn::protocol_test;

namespace {

Bytes msg(std::uint64_t id, std::string_view message) {
    return Mp().map(2).str("sender_peer_id").u(id).str("message").bin(message);
}

// An unknown entry whose value nests `arrays` arrays, in a MessageReceived map.
Bytes with_deep_unknown(std::size_t arrays, std::string_view innermost = "") {
    Mp m;
    m.map(3).str("sender_peer_id").u(1).str("message").bin("x").str("extra");
    Bytes deep(arrays, 0x91);
    if (innermost.empty()) {
        deep.back() = 0x90;
    } else {
        deep.pop_back();
        m.add(deep).raw(innermost);
        return m;
    }
    return m.add(deep);
}

struct Ok {
    const char* name;
    Bytes input;
    MessageReceived expected;
};

TEST(ProtocolRules, MessageReceivedForms) {
    const MessageReceived hi{5, {0x68, 0x69}};
    const Ok cases[] = {
        {"declaration order", msg(5, "hi"), hi},
        {"keys reversed", Mp().map(2).str("message").bin("hi").str("sender_peer_id").u(5), hi},
        {"integer keys", Mp().map(2).u(0).u(5).u(1).bin("hi"), hi},
        {"uint8 and uint64 keys", Mp().map(2).raw("cc 00").u(5).raw("cf 00 00 00 00 00 00 00 01").bin("hi"), hi},
        {"uint16 and uint32 keys", Mp().map(2).raw("cd 00 00").u(5).raw("ce 00 00 00 01").bin("hi"), hi},
        {"bin key", Mp().map(2).raw("c4 0e").raw("73656e6465725f706565725f6964").u(5).str("message").bin("hi"), hi},
        {"array form", Mp().arr(2).u(5).bin("hi"), hi},
        {"unknown key skipped", Mp().map(3).str("x").raw("92 c7 01 05 ff a1 ff").str("sender_peer_id").u(5).str("message").bin("hi"), hi},
        {"unknown index skipped", Mp().map(3).u(2).str("y").str("sender_peer_id").u(5).str("message").bin("hi"), hi},
        {"message as str", Mp().map(2).str("sender_peer_id").u(5).str("message").str("hi"), hi},
        {"message as array", Mp().map(2).str("sender_peer_id").u(5).str("message").arr(2).u(104).u(105), hi},
        {"message as str not utf8", Mp().map(2).str("sender_peer_id").u(5).str("message").raw("a1 ff"), {5, {0xff}}},
        {"peer id uint16", Mp().arr(2).raw("cd 01 2c").bin("hi"), {300, {0x68, 0x69}}},
        {"peer id int8", Mp().arr(2).raw("d0 05").bin("hi"), hi},
        {"peer id int64", Mp().arr(2).raw("d3 00 00 00 00 00 00 00 05").bin("hi"), hi},
        {"peer id max", Mp().arr(2).raw("cf ff ff ff ff ff ff ff ff").bin(""), {UINT64_MAX, {}}},
        {"nesting 1023 in an unknown entry", with_deep_unknown(1022), {1, {'x'}}},
        {"nesting 1023 ending in an ext", with_deep_unknown(1022, "d4 01 00"), {1, {'x'}}},
        {"nesting 1023 ending in an empty map", with_deep_unknown(1022, "80"), {1, {'x'}}},
        {"trailing bytes ignored", Mp().add(msg(5, "hi")).raw("c1 c1"), hi},
    };
    for (const auto& c : cases) {
        auto r = decode_message_received(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

TEST(ProtocolRules, MessageReceivedFailures) {
    const std::string eof_marker = "IO error while reading marker: failed to fill whole buffer";
    const std::string eof_data = "IO error while reading data: failed to fill whole buffer";
    const std::string eof_payload = "IO error while reading data: unexpected end of file";
    const Bad cases[] = {
        // Truncation classes.
        {"empty input", {}, eof_marker},
        {"map ends early", Mp().map(2).str("sender_peer_id").u(5), eof_marker},
        {"array ends early", Mp().arr(2).u(5), eof_marker},
        {"fixed payload cut", Mp().map(1).str("sender_peer_id").raw("cd 01"), eof_data},
        {"length field cut", Mp().map(2).str("sender_peer_id").u(5).str("message").raw("c5 00"), eof_data},
        {"map16 count cut", hex("de 00"), eof_data},
        {"bin runs past the end", Mp().map(2).str("sender_peer_id").u(5).str("message").raw("c4 0a 01 02 03"), eof_payload},
        {"str key runs past the end", hex("81 a5 61 62"), eof_payload},
        {"ext in an unknown entry cut", Mp().map(1).str("x").raw("c8 00 05 01 02"), eof_payload},
        {"skipped str cut", Mp().map(1).str("x").raw("db 00 00 00 09 61"), eof_payload},
        {"reserved marker", hex("c1"), "wrong msgpack marker Reserved"},
        {"reserved marker as a value", Mp().map(1).str("sender_peer_id").raw("c1"), "wrong msgpack marker Reserved"},
        {"reserved marker while skipping", Mp().map(1).str("x").raw("91 c1"), "wrong msgpack marker Reserved"},
        // Shapes.
        {"short array", Mp().arr(1).u(5), "invalid length 1, expected struct MessageReceived with 2 elements"},
        {"empty array", Mp().arr(0), "invalid length 0, expected struct MessageReceived with 2 elements"},
        {"long array", Mp().arr(3).u(5).bin("hi").nil(), "array had incorrect length, expected 2"},
        {"long array with a bad field", Mp().arr(3).i(-5).bin("hi").nil(), "invalid value: integer `-5`, expected u64"},
        {"bin form", Mp().bin(std::string("\x05\x06", 2)), "invalid type: integer `6`, expected byte array"},
        {"short bin form", Mp().bin(std::string("\x05", 1)), "invalid length 1, expected struct MessageReceived with 2 elements"},
        {"str", Mp().str("x\"y"), "invalid type: string \"x\\\"y\", expected struct MessageReceived"},
        {"str not utf8", hex("a2 61 ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"str cut utf8", hex("a2 61 e2"), "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"nil", hex("c0"), "invalid type: unit value, expected struct MessageReceived"},
        {"ext", hex("d4 01 00"), "invalid type: newtype struct, expected struct MessageReceived"},
        {"bool", hex("c3"), "invalid type: boolean `true`, expected struct MessageReceived"},
        // Keys.
        {"int8 key", Mp().map(1).raw("d0 00").u(5), "invalid type: integer `0`, expected field identifier"},
        {"negative key", Mp().map(1).i(-1).u(5), "invalid type: integer `-1`, expected field identifier"},
        {"nil key", Mp().map(1).nil().u(5), "invalid type: unit value, expected field identifier"},
        {"float key", Mp().map(1).f64(1.5).u(5), "invalid type: floating point `1.5`, expected field identifier"},
        {"array key", Mp().map(1).arr(0).u(5), "invalid type: sequence, expected field identifier"},
        {"duplicate field", Mp().map(3).str("sender_peer_id").u(1).str("sender_peer_id").u(1).str("message").bin(""),
         "duplicate field `sender_peer_id`"},
        {"duplicate by index", Mp().map(2).str("message").bin("").u(1).bin(""), "duplicate field `message`"},
        {"missing both", Mp().map(0), "missing field `sender_peer_id`"},
        {"missing message", Mp().map(1).str("sender_peer_id").u(1), "missing field `message`"},
        {"name case matters", Mp().map(2).str("Sender_peer_id").u(1).str("message").bin(""), "missing field `sender_peer_id`"},
        // Values.
        {"negative peer id", Mp().arr(2).i(-1).bin(""), "invalid value: integer `-1`, expected u64"},
        {"float peer id", Mp().arr(2).f64(1.0).bin(""), "invalid type: floating point `1.0`, expected u64"},
        {"float32 peer id", Mp().arr(2).f32(2.5f).bin(""), "invalid type: floating point `2.5`, expected u64"},
        // Floats are described in plain decimal form, never with an exponent.
        {"large float peer id", Mp().arr(2).f64(1e20).bin(""), "invalid type: floating point `100000000000000000000.0`, expected u64"},
        {"negative large float peer id", Mp().arr(2).f64(-1.5e16).bin(""), "invalid type: floating point `-15000000000000000.0`, expected u64"},
        {"small float peer id", Mp().arr(2).f64(1.25e-7).bin(""), "invalid type: floating point `0.000000125`, expected u64"},
        {"str peer id", Mp().arr(2).str("5").bin(""), "invalid type: string \"5\", expected u64"},
        {"bin peer id", Mp().arr(2).bin("5").bin(""), "invalid type: byte array, expected u64"},
        {"message 256", Mp().arr(2).u(1).arr(1).u(256), "invalid value: integer `256`, expected u8"},
        {"message -1", Mp().arr(2).u(1).arr(1).i(-1), "invalid value: integer `-1`, expected u8"},
        {"message element str", Mp().arr(2).u(1).arr(1).str("a"), "invalid type: string \"a\", expected u8"},
        {"message map", Mp().arr(2).u(1).map(0), "invalid type: map, expected byte array"},
        {"message nil", Mp().arr(2).u(1).nil(), "invalid type: unit value, expected byte array"},
        {"message ext", Mp().arr(2).u(1).raw("d5 01 00 00"), "invalid type: newtype struct, expected byte array"},
        // Nesting.
        {"nesting 1024 in an unknown entry", with_deep_unknown(1023), "depth limit exceeded"},
        {"nesting 1024 ending in an ext", with_deep_unknown(1023, "d4 01 00"), "depth limit exceeded"},
        {"nesting 1024 ending in an empty map", with_deep_unknown(1023, "80"), "depth limit exceeded"},
    };
    expect_errors(cases, [](const Bytes& b) { return decode_message_received(b); });
}

TEST(ProtocolRules, ErrorKinds) {
    EXPECT_EQ(decode_message_received({}).error().kind(), MsgpackDecodeError::Kind::MarkerRead);
    EXPECT_EQ(decode_message_received(hex("cd 01")).error().kind(), MsgpackDecodeError::Kind::DataRead);
    EXPECT_EQ(decode_message_received(hex("c1")).error().kind(), MsgpackDecodeError::Kind::WrongMarker);
    EXPECT_EQ(decode_message_received(with_deep_unknown(1023)).error().kind(), MsgpackDecodeError::Kind::TooDeep);
    EXPECT_EQ(decode_message_received(hex("93 01 c4 00 c0")).error().kind(), MsgpackDecodeError::Kind::WrongLength);
    EXPECT_EQ(decode_message_received(hex("a1 ff")).error().kind(), MsgpackDecodeError::Kind::InvalidUtf8);
    EXPECT_EQ(decode_message_received(hex("c0")).error().kind(), MsgpackDecodeError::Kind::Refused);
}

Bytes status(const Bytes& value) { return Mp().map(1).str("status").add(value); }

TEST(ProtocolRules, UnitEnumerationReadDirectly) {
    struct Case {
        const char* name;
        Bytes status;
        RoomStatus expected;
    };
    const Case ok[] = {
        {"index", hex("01"), RoomStatus::Joined},
        {"index uint16", hex("cd 00 02"), RoomStatus::Closed},
        {"index uint64", hex("cf 00 00 00 00 00 00 00 00"), RoomStatus::Joining},
        {"name", Mp().str("Closed"), RoomStatus::Closed},
        {"name as bin", Mp().bin("Joined"), RoomStatus::Joined},
        {"map from name", Mp().map(1).str("Closed").nil(), RoomStatus::Closed},
        {"map from index", Mp().map(1).u(2).nil(), RoomStatus::Closed},
    };
    for (const auto& c : ok) {
        auto r = decode_room_status_changed(status(c.status));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->status, c.expected) << c.name;
        EXPECT_FALSE(r->message) << c.name;
    }
    const Bad bad[] = {
        {"index 3", status(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"lower case", status(Mp().str("joined")), "unknown variant `joined`, expected one of `Joining`, `Joined`, `Closed`"},
        {"bin not utf8", status(Mp().bin("\xff")), "unknown variant `\xEF\xBF\xBD`, expected one of `Joining`, `Joined`, `Closed`"},
        {"map value 1", status(Mp().map(1).str("Closed").u(1)), "wrong msgpack marker FixPos(1)"},
        {"map value map", status(Mp().map(1).str("Closed").map(0)), "wrong msgpack marker FixMap(0)"},
        {"empty map", status(Mp().map(0)), "array had incorrect length, expected 0"},
        {"two-entry map", status(Mp().map(2).str("Closed").nil().str("Joined").nil()), "array had incorrect length, expected 2"},
        {"map key int8", status(Mp().map(1).raw("d0 01").nil()), "invalid type: integer `1`, expected variant identifier"},
        {"int8", status(hex("d0 01")), "invalid type: integer `1`, expected variant identifier"},
        {"nil", status(hex("c0")), "invalid type: unit value, expected variant identifier"},
        {"bool", status(hex("c2")), "invalid type: boolean `false`, expected variant identifier"},
        {"array", status(hex("91 01")), "invalid type: sequence, expected variant identifier"},
    };
    expect_errors(bad, [](const Bytes& b) { return decode_room_status_changed(b); });
}

TEST(ProtocolRules, ListsOfPeerIds) {
    struct Case {
        const char* name;
        Bytes targets;
        std::optional<std::vector<std::uint64_t>> expected;
    };
    const Case ok[] = {
        {"array", Mp().arr(3).u(1).raw("cd 01 2c").raw("d0 07"), std::vector<std::uint64_t>{1, 300, 7}},
        {"bin", Mp().bin("\x01\x02"), std::vector<std::uint64_t>{1, 2}},
        {"bin with high bytes", Mp().bin("\xff"), std::vector<std::uint64_t>{255}},
        {"empty array", Mp().arr(0), std::vector<std::uint64_t>{}},
        {"nil", Mp().nil(), std::nullopt},
    };
    for (const auto& c : ok) {
        auto r = decode_send_message(Bytes(Mp().map(2).str("target_peer_ids").add(c.targets).str("message").bin("m")));
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->target_peer_ids, c.expected) << c.name;
    }
    const Bad bad[] = {
        {"map", Mp().map(2).str("target_peer_ids").map(0).str("message").bin(""), "invalid type: map, expected a sequence"},
        {"scalar", Mp().map(2).str("target_peer_ids").u(1).str("message").bin(""), "invalid type: integer `1`, expected a sequence"},
        {"bad element", Mp().map(2).str("target_peer_ids").arr(2).u(1).i(-2).str("message").bin(""),
         "invalid value: integer `-2`, expected u64"},
        {"positional needs both", Mp().arr(1).nil(), "invalid length 1, expected struct SendMessage with 2 elements"},
    };
    expect_errors(bad, [](const Bytes& b) { return decode_send_message(b); });
}

TEST(ProtocolRules, ReservationIsBoundedByDeclaredCountAndInput) {
    using zarn::msgpack::reserve_count;
    EXPECT_EQ(reserve_count(0xffffffffu, SIZE_MAX, 8), 131072u);  // 1 MiB of peer ids
    EXPECT_EQ(reserve_count(10, SIZE_MAX, 8), 10u);
    EXPECT_EQ(reserve_count(0xffffffffu, 4, 8), 4u);
    EXPECT_EQ(reserve_count(0xffffffffu, SIZE_MAX, 1, zarn::msgpack::kByteArrayReserve), 4096u);
    zarn::msgpack::Reader r(hex("00 00 00 00 00"));
    EXPECT_EQ(r.reservation(3, 8), 3u);
    EXPECT_EQ(r.reservation(100, 8), 2u);  // the rest of the decode's allowance
    EXPECT_EQ(r.reservation(100, 8), 0u);
}

}  // namespace
