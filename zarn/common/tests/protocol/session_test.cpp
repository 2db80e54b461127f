// Session requests and answers: framing, params writers, positions, the join answer.
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;

namespace {

std::string hex_of(const zarn::SharedBytes& b) { return to_hex(b.to_vector()); }

TEST(ProtocolSession, FramedMessagesGoldenBytes) {
    EXPECT_EQ(hex_of(encode_rpc_message(std::nullopt, UpdatePeer{{1, 2}})),
              "9302aa5570646174655065657281a9757365725f64617461c4020102");
    EXPECT_EQ(hex_of(encode_rpc_message(kHelloMsgid, HelloParams{})),
              to_hex(Mp().raw("94 00 ce 06 86 56 c6").str("Hello").raw("81").str("stream").str("main")));
    EXPECT_EQ(hex_of(encode_rpc_message(std::nullopt, RoomStatusChanged{RoomStatus::Closed, "bye"})),
              to_hex(Mp().raw("93 02").str("RoomStatusChanged").raw("82").str("status").str("Closed").str("message").str("bye")));
    EXPECT_EQ(hex_of(encode_rpc_message(200, RequestReconnectTokenParams{})),
              to_hex(Mp().raw("94 00 cc c8").str("RequestReconnectToken").raw("81").str("peer_id").raw("c0")));
    const auto join = encode_rpc_message(3, JoinRoomParams{std::nullopt, "r", {}, Position{1.5f, -2.0f, std::nullopt}});
    EXPECT_EQ(hex_of(join), to_hex(Mp().raw("94 00 03").str("JoinRoom").raw("83").str("room_id").raw("a1 72").str("user_data").raw("c4 00")
                                       .str("position").raw("92 ca 3f c0 00 00 ca c0 00 00 00")));
}

TEST(ProtocolSession, ParamsGoldenBytes) {
    struct Case {
        const char* name;
        ByteBuf written;
        Bytes expected;
    };
    auto w = [](auto encode, const auto& value) {
        ByteBuf out;
        encode(value, out);
        return out;
    };
    const Case cases[] = {
        {"join with token", w(encode_join_room_params, JoinRoomParams{"t", "r", {9}, Position{0, 0, 1.0f}}),
         Mp().raw("84").str("token").str("t").str("room_id").str("r").str("user_data").raw("c4 01 09").str("position")
             .raw("93 ca 00 00 00 00 ca 00 00 00 00 ca 3f 80 00 00")},
        {"room hello", w(encode_hello_params, HelloParams{HelloParams::Room{"t", "r", {}, Position{}}}),
         Mp().raw("85").str("stream").str("room").str("token").str("t").str("room_id").str("r").str("user_data").raw("c4 00")
             .str("position").raw("92 ca 00 00 00 00 ca 00 00 00 00")},
        {"reconnect 300", w(encode_request_reconnect_token_params, RequestReconnectTokenParams{300}), Mp().raw("81").str("peer_id").raw("cd 01 2c")},
        {"reconnect 2^32", w(encode_request_reconnect_token_params, RequestReconnectTokenParams{1ull << 32}),
         Mp().raw("81").str("peer_id").raw("cf 00 00 00 01 00 00 00 00")},
        {"set position", w(encode_set_peer_position, SetPeerPosition{Position{1, 2, std::nullopt}}),
         Mp().raw("81").str("position").raw("92 ca 3f 80 00 00 ca 40 00 00 00")},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(c.written), to_hex(c.expected)) << c.name;
}

TEST(ProtocolSession, Positions) {
    struct Case {
        const char* name;
        Bytes input;
        Position expected;
    };
    const Case ok[] = {
        {"integers", Mp().map(1).str("position").arr(2).u(1).u(2), {1, 2, std::nullopt}},
        {"three floats", Mp().map(1).str("position").arr(3).f64(1.5).f32(2.5f).f64(3.5), {1.5f, 2.5f, 3.5f}},
        {"negative and wide", Mp().map(1).str("position").arr(2).i(-3).raw("cf 00 00 00 00 00 00 00 07"), {-3, 7, std::nullopt}},
        {"unknown entry", Mp().map(2).str("position").arr(2).u(0).u(0).str("extra").map(1).str("a").u(1), {0, 0, std::nullopt}},
        {"index key", Mp().map(1).u(0).arr(2).u(1).u(2), {1, 2, std::nullopt}},
        {"array form", Mp().arr(1).arr(2).u(1).u(2), {1, 2, std::nullopt}},
    };
    for (const auto& c : ok) {
        auto r = decode_set_peer_position(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->position, c.expected) << c.name;
    }
    const std::string no_match = "data did not match any variant of untagged enum Position";
    const Bad bad[] = {
        {"four numbers", Mp().map(1).str("position").arr(4).u(1).u(2).u(3).u(4), no_match},
        {"text element", Mp().map(1).str("position").arr(2).u(1).str("2"), no_match},
        {"empty", Mp().map(1).str("position").arr(0), no_match},
        {"map", Mp().map(1).str("position").map(2).str("x").u(1).str("y").u(2), no_match},
        {"nil", Mp().map(1).str("position").nil(), no_match},
        {"empty params array", Mp().arr(0), "invalid length 0, expected struct SetPeerPosition with 1 element"},
        {"two positions", Mp().arr(2).arr(2).u(1).u(2).arr(2).u(3).u(4), "array had incorrect length, expected 1"},
        {"no position", Mp().map(0), "missing field `position`"},
        {"two position entries", Mp().map(2).str("position").arr(2).u(1).u(2).str("position").arr(2).u(1).u(2), "duplicate field `position`"},
        {"empty bin params", Mp().bin(""), "invalid length 0, expected struct SetPeerPosition with 1 element"},
        {"bin params", Mp().bin("\x01"), no_match},
        {"truncated position", Mp().map(1).str("position").raw("92 ca 00"), "IO error while reading data: failed to fill whole buffer"},
        {"position too deep", Mp().map(1).str("position").add(nested_arrays(1023)), "depth limit exceeded"},
    };
    expect_errors(bad, [](const Bytes& b) { return decode_set_peer_position(ByteView(b)); });
}

TEST(ProtocolSession, JoinRoomResponse) {
    using Native = JoinRoomResponse::Native;
    using Web = JoinRoomResponse::Web;
    struct Case {
        const char* name;
        Bytes input;
        JoinRoomResponse expected;
    };
    const Case ok[] = {
        {"native", Mp().map(2).str("peer_id").u(7).str("stream_id").u(4), {Native{7, 4}}},
        {"native beats web", Mp().map(3).str("stream_id").u(4).str("token").str("t").str("peer_id").u(7), {Native{7, 4}}},
        {"web", Mp().map(2).str("peer_id").u(7).str("token").str("t"), {Web{7, "t"}}},
        {"index keys", Mp().map(2).u(0).u(7).raw("cf 00 00 00 00 00 00 00 01").raw("d0 04"), {Native{7, 4}}},
        {"bin token", Mp().map(2).bin("peer_id").u(7).bin("token").bin("t"), {Web{7, "t"}}},
    };
    for (const auto& c : ok) {
        auto r = decode_join_room_response(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    const std::string no_match = "data did not match any variant of untagged enum JoinRoomResponse";
    const Bad bad[] = {
        {"array", Mp().arr(2).u(7).u(4), no_match},
        {"negative", Mp().map(2).str("peer_id").i(-1).str("stream_id").u(4), no_match},
        {"peer id only", Mp().map(1).str("peer_id").u(7), no_match},
        {"uint16 key", Mp().map(2).raw("cd 00 00").u(7).str("stream_id").u(4), no_match},
        {"twice", Mp().map(3).str("peer_id").u(7).str("peer_id").u(7).str("stream_id").u(4), no_match},
        {"token not utf8", Mp().map(2).str("peer_id").u(7).str("token").bin("\xff"), no_match},
        {"truncated", hex("82 a7"), "IO error while reading data: unexpected end of file"},
        {"reserved", hex("81 c1"), "wrong msgpack marker Reserved"},
        {"too deep", nested_arrays(1024), "depth limit exceeded"},
    };
    expect_errors(bad, [](const Bytes& b) { return decode_join_room_response(ByteView(b)); });
}

TEST(ProtocolSession, Answers) {
    EXPECT_TRUE(decode_unit_result(hex("c0")).ok());
    const Bad unit_bad[] = {
        {"empty map", hex("80"), "invalid type: map, expected unit"},
        {"bool", hex("c3"), "invalid type: boolean `true`, expected unit"},
        {"int", hex("05"), "invalid type: integer `5`, expected unit"},
        {"bin", hex("c4 00"), "invalid type: byte array, expected unit"},
        {"empty", {}, "IO error while reading marker: failed to fill whole buffer"},
    };
    expect_errors(unit_bad, [](const Bytes& b) { return decode_unit_result(ByteView(b)); });
    auto s = decode_owned_string(Bytes(Mp().str("tok")));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, "tok");
    auto b = decode_owned_string(Bytes(Mp().bin("tok")));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, "tok");
    const Bad text_bad[] = {
        {"int", hex("05"), "invalid type: integer `5`, expected a string"},
        {"str not utf8", hex("a1 ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"bin not utf8", hex("c4 01 ff"), "invalid value: byte array, expected a string"},
    };
    expect_errors(text_bad, [](const Bytes& b) { return decode_owned_string(ByteView(b)); });
}

}  // namespace
