// Room updates, peer updates and the notification and message params that carry them.
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;

namespace {

// Wraps one encoded update as the `RoomUpdated` params: a one-entry map whose `updates` key holds
// a one-element array. This lets each update form reach `decode_room_updated` alone. `add` appends
// the bytes unchanged, so a malformed update stays malformed inside the wrapper.
Bytes updated(const Bytes& update) { return Mp().map(1).str("updates").arr(1).add(update); }

// Decodes one wrapped update and returns it. On failure it records a non-fatal expectation with
// the input hex and the error text, then returns a default `RoomUpdate`, so the caller's
// comparison fails too instead of the test stopping. A result holding other than one update also
// yields the default.
RoomUpdate only_update(const Bytes& update) {
    auto r = decode_room_updated(updated(update));
    // The ternary keeps `error()` from being read on a successful result.
    EXPECT_TRUE(r.ok()) << to_hex(update) << ": " << (r.ok() ? "" : r.error().display());
    if (!r.ok() || r->updates.size() != 1) return {};
    return r->updates[0];
}

// Shorthands for the expected values the cases compare against most often.
RoomUpdate peer_left(std::uint64_t id) { return RoomUpdate{RoomUpdate::PeerLeft{id}}; }
RoomUpdate left(LeaveReason reason) { return RoomUpdate{RoomUpdate::Left{reason}}; }

// Every case is a different encoding of one update, and each must decode to the same value.
TEST(ProtocolRoomUpdates, Forms) {
    struct Case {
        const char* name;
        Bytes update;
        RoomUpdate expected;
    };
    // The variant indexes follow the order of the kinds list in `Failures`: Joined 0, Left 1,
    // UserDataChanged 2, PeerJoined 3, PeerLeft 4. So `u(4)` names `PeerLeft`, and the array form
    // `arr(2).u(3)` is a `PeerJoined` followed by one positional peer. Leave reasons count
    // RoomClosing 0, ServerClosing 1, PeerKicked 2. A reason may be a plain name or a one-entry
    // map keyed by name or index, with nil or an empty map as its value. A peer given as four
    // elements decodes with empty tags.
    const Case cases[] = {
        {"tag last", Mp().map(2).str("peer_id").u(7).str("kind").str("PeerLeft"), peer_left(7)},
        {"tag by index", Mp().map(2).str("kind").u(4).str("peer_id").u(7), peer_left(7)},
        {"tag index uint16", Mp().map(2).str("kind").raw("cd 00 04").str("peer_id").u(7), peer_left(7)},
        {"tag as bin", Mp().map(2).str("kind").bin("Left").str("reason").str("PeerKicked"), left(LeaveReason::PeerKicked)},
        {"array form", Mp().arr(2).str("PeerLeft").u(7), peer_left(7)},
        {"field by index", Mp().map(2).str("kind").str("PeerLeft").u(0).u(7), peer_left(7)},
        {"unknown keys skipped", Mp().map(3).str("kind").str("PeerLeft").str("peer_id").u(7).str("extra").arr(2).u(1).u(2), peer_left(7)},
        {"other index skipped", Mp().map(3).str("kind").str("PeerLeft").u(1).nil().str("peer_id").u(7), peer_left(7)},
        {"reason as map", Mp().map(2).str("kind").str("Left").str("reason").map(1).str("PeerKicked").nil(), left(LeaveReason::PeerKicked)},
        {"reason as index map", Mp().map(2).str("kind").str("Left").str("reason").map(1).u(2).nil(), left(LeaveReason::PeerKicked)},
        {"reason unit as empty map", Mp().map(2).str("kind").str("Left").str("reason").map(1).bin("RoomClosing").map(0), left(LeaveReason::RoomClosing)},
        {"user data", Mp().arr(2).str("UserDataChanged").str("ab"), RoomUpdate{RoomUpdate::UserDataChanged{{'a', 'b'}}}},
        {"peer joined", Mp().arr(2).u(3).arr(4).u(9).str("u").bin("").arr(0), RoomUpdate{RoomUpdate::PeerJoined{Peer{9, "u", {}, {}, {}}}}},
        {"joined", Mp().map(4).str("kind").str("Joined").str("room").arr(4).str("r").str("c").bin("").arr(0).str("media_ids").arr(2).u(1).raw("cd ff ff").str("own_peer_id").u(5),
         RoomUpdate{RoomUpdate::Joined{Room{"r", "c", {}, {}}, {1, 65535}, 5}}},
    };
    // A decode failure is reported twice: once inside `only_update`, and once here as a mismatch
    // against the default value.
    for (const auto& c : cases) EXPECT_EQ(only_update(c.update), c.expected) << c.name;
}

TEST(ProtocolRoomUpdates, Failures) {
    // The listed order gives the variant indexes, which is why index 5 is out of range.
    const std::string kinds = "one of `Joined`, `Left`, `UserDataChanged`, `PeerJoined`, `PeerLeft`";
    // Per these cases, a uint16 `kind` index is refused within the `reason` map, and an int8 one
    // is refused at the top; `Forms` accepts a uint16 `kind` index. A uint16 field key is always
    // refused. A non-UTF-8 `str` tag fails with a UTF-8 error, while a `bin` tag is read with the
    // bad byte replaced. In the array form, the reported length leaves out the leading tag:
    // `arr(3)` of `PeerLeft` reports 2. A one-byte `bin` in `updates` is read as a sequence
    // holding the integer 5. A failing third element is reported without its position.
    expect_errors(
        {
            {"two kinds", updated(Mp().map(3).str("kind").str("PeerLeft").str("kind").str("PeerLeft").str("peer_id").u(7)), "duplicate field `kind`"},
            {"no kind", updated(Mp().map(1).str("peer_id").u(7)), "missing field `kind`"},
            {"empty array", updated(Mp().arr(0)), "missing field `kind`"},
            {"kind 5", updated(Mp().map(1).str("kind").u(5)), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
            {"kind lower case", updated(Mp().map(1).str("kind").str("left")), "unknown variant `left`, expected " + kinds},
            {"key Kind", updated(Mp().map(1).str("Kind").str("Left")), "missing field `kind`"},
            {"kind not utf8", updated(Mp().map(1).str("kind").raw("a1 ff")), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"kind bin not utf8", updated(Mp().map(1).str("kind").bin("\xff")), "unknown variant `\xEF\xBF\xBD`, expected " + kinds},
            {"kind int8", updated(Mp().map(1).str("kind").raw("d0 04")), "invalid type: integer `4`, expected variant identifier"},
            {"kind nil", updated(Mp().map(1).str("kind").nil()), "invalid type: unit value, expected variant identifier"},
            {"short array", updated(Mp().arr(1).str("PeerLeft")), "invalid length 0, expected struct variant RoomUpdate::PeerLeft with 1 element"},
            {"long array", updated(Mp().arr(3).str("PeerLeft").u(7).u(8)), "invalid length 2, expected 1 element in sequence"},
            {"long joined array", updated(Mp().arr(5).u(0).arr(4).str("r").str("c").bin("").arr(0).arr(0).u(1).u(2)), "invalid length 4, expected 3 elements in sequence"},
            {"short joined array", updated(Mp().arr(2).u(0).arr(4).str("r").str("c").bin("").arr(0)), "invalid length 1, expected struct variant RoomUpdate::Joined with 3 elements"},
            {"uint16 field key", updated(Mp().map(2).str("kind").str("PeerLeft").raw("cd 00 00").u(7)), "invalid type: integer `0`, expected field identifier"},
            {"not a map", updated(Mp().u(1)), "invalid type: integer `1`, expected internally tagged enum RoomUpdate"},
            {"ext", updated(hex("d4 00 00")), "invalid type: newtype struct, expected internally tagged enum RoomUpdate"},
            {"reason 2", updated(Mp().map(2).str("kind").str("Left").str("reason").u(2)), "invalid type: integer `2`, expected string or map"},
            {"reason bin", updated(Mp().map(2).str("kind").str("Left").str("reason").bin("PeerKicked")), "invalid type: byte array, expected string or map"},
            {"reason empty map", updated(Mp().map(2).str("kind").str("Left").str("reason").map(0)), "invalid value: map, expected map with a single key"},
            {"reason value 1", updated(Mp().map(2).str("kind").str("Left").str("reason").map(1).str("PeerKicked").u(1)), "invalid type: integer `1`, expected unit"},
            {"reason index 3", updated(Mp().map(2).str("kind").str("Left").str("reason").map(1).u(3).nil()), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
            {"reason uint16 index", updated(Mp().map(2).str("kind").str("Left").str("reason").map(1).raw("cd 00 01").nil()), "invalid type: integer `1`, expected variant identifier"},
            {"reason unknown", updated(Mp().map(2).str("kind").str("Left").str("reason").str("Gone")), "unknown variant `Gone`, expected one of `RoomClosing`, `ServerClosing`, `PeerKicked`"},
            {"media ids bin", updated(Mp().arr(4).u(0).arr(4).str("r").str("c").bin("").arr(0).bin("").u(1)), "invalid type: byte array, expected a sequence"},
            {"media id 65536", updated(Mp().arr(4).u(0).arr(4).str("r").str("c").bin("").arr(0).arr(1).u(65536).u(1)), "invalid value: integer `65536`, expected u16"},
            {"joined empty", updated(Mp().map(1).str("kind").str("Joined")), "missing field `room`"},
            {"negative peer id", updated(Mp().arr(2).str("PeerLeft").i(-3)), "invalid value: integer `-3`, expected u64"},
            {"updates bin of one byte", Mp().map(1).str("updates").bin("\x05"), "invalid type: integer `5`, expected internally tagged enum RoomUpdate"},
            {"updates map", Mp().map(1).str("updates").map(0), "invalid type: map, expected a sequence"},
            {"updates str not utf8", Mp().map(1).str("updates").raw("a1 ff"), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
            {"third update fails", Mp().map(1).str("updates").arr(3).arr(2).str("PeerLeft").u(1).arr(2).str("PeerLeft").u(2).arr(1).str("PeerLeft"),
             "invalid length 0, expected struct variant RoomUpdate::PeerLeft with 1 element"},
            {"params too long", Mp().arr(2).arr(0).nil(), "array had incorrect length, expected 1"},
            {"params empty array", Mp().arr(0), "invalid length 0, expected struct RoomUpdated with 1 element"},
        },
        decode_room_updated);
}

// An empty array and an empty `bin` both decode to an empty list, because a `bin` is taken as a
// sequence of bytes. The encoder always writes the list as an array, here the empty array `90`.
TEST(ProtocolRoomUpdates, EmptyListsAndGoldenBytes) {
    for (const Bytes& updates : {Bytes(Mp().arr(0)), Bytes(Mp().bin(""))}) {
        auto r = decode_room_updated(ByteBuf(Mp().map(1).str("updates").add(updates)));
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->updates.empty());
    }
    ByteBuf out;
    encode_room_updated({}, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("81").str("updates").raw("90")));

    out.clear();
    // A unit reason is written as a bare string, not as a map. Size check: header 1 + "kind" 5 +
    // "Left" 5 + "reason" 7 + "PeerKicked" 11 = 29 bytes.
    encode_room_update(left(LeaveReason::PeerKicked), out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("kind").str("Left").str("reason").str("PeerKicked")));
    EXPECT_EQ(out.size(), 29u);
    out.clear();
    // 300 is 0x012c, so the smallest unsigned form is uint16 `cd 01 2c`.
    encode_room_update(peer_left(300), out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("kind").str("PeerLeft").str("peer_id").raw("cd 01 2c")));
}

// One record holds every update kind and both reasons not used elsewhere. Its ids sit at the
// edges: `UINT64_MAX`, and 2^32, which is one past the uint32 range. It also has an empty user id
// and nested media properties. Encoding then decoding must give an equal record.
TEST(ProtocolRoomUpdates, RoundTrips) {
    const RoomUpdated record{{
        RoomUpdate{RoomUpdate::Joined{Room{"r", "c", {1}, {Peer{2, "p", {3}, {Media{4, PropertyValue::string("v"), true}}, {"t"}}}}, {4, 300}, 2}},
        left(LeaveReason::RoomClosing),
        left(LeaveReason::ServerClosing),
        RoomUpdate{RoomUpdate::UserDataChanged{{9, 9}}},
        RoomUpdate{RoomUpdate::PeerJoined{Peer{UINT64_MAX, "", {}, {}, {}}}},
        peer_left(1ull << 32),
    }};
    ByteBuf out;
    encode_room_updated(record, out);
    auto back = decode_room_updated(out);
    // The streamed text is built only when the assertion fails, so `error()` is only read on a
    // failed result; the same holds at every `ASSERT_TRUE(r.ok()) << ... error()` below.
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, record);
}

PeerUpdated peer_updated(std::uint64_t id, PeerUpdate update) { return PeerUpdated{id, std::move(update)}; }

// A `PeerUpdated` is one flat map: `peer_id`, `kind` and the variant's own fields share it in any
// order. Kind indexes run UserDataChanged 0, MediaStarted 1, MediaStopped 2, TagsChanged 3, so
// `u(2)` is `MediaStopped`. Fields that belong to other variants are passed over, and keys may be
// `bin`. In "media started" the float32 0.5 becomes the number 0.5, and a nil `properties` inside
// the positional media gives a default value.
TEST(ProtocolPeerUpdates, Forms) {
    struct Case {
        const char* name;
        Bytes input;
        PeerUpdated expected;
    };
    const Case cases[] = {
        {"tag after fields", Mp().map(3).str("peer_id").u(1).str("user_data").bin("x").str("kind").str("UserDataChanged"),
         peer_updated(1, {PeerUpdate::UserDataChanged{{'x'}}})},
        {"tag by index", Mp().map(3).str("peer_id").u(1).str("kind").u(2).str("media_id").u(5), peer_updated(1, {PeerUpdate::MediaStopped{5}})},
        {"kind before peer_id", Mp().map(3).str("kind").str("MediaStopped").str("peer_id").u(1).str("media_id").u(5),
         peer_updated(1, {PeerUpdate::MediaStopped{5}})},
        {"extra entries passed over", Mp().map(5).str("peer_id").u(1).str("kind").str("UserDataChanged").str("user_data").bin("x").str("media_id").u(3).str("tags").arr(0),
         peer_updated(1, {PeerUpdate::UserDataChanged{{'x'}}})},
        {"field by index", Mp().map(3).str("peer_id").u(1).str("kind").str("TagsChanged").u(0).arr(1).str("a"),
         peer_updated(1, {PeerUpdate::TagsChanged{{"a"}}})},
        {"empty tags", Mp().map(3).str("peer_id").u(1).str("kind").str("TagsChanged").str("tags").arr(0), peer_updated(1, {PeerUpdate::TagsChanged{}})},
        {"bin keys", Mp().map(3).bin("peer_id").u(1).bin("kind").bin("MediaStopped").bin("media_id").u(5), peer_updated(1, {PeerUpdate::MediaStopped{5}})},
        {"media started", Mp().map(4).str("peer_id").u(1).str("kind").str("MediaStarted").str("media").arr(3).u(2).nil().boolean(false).str("properties").f32(0.5f),
         peer_updated(1, {PeerUpdate::MediaStarted{Media{2, {}, false}, PropertyValue::number(0.5)}})},
    };
    for (const auto& c : cases) {
        auto r = decode_peer_updated(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

// A non-UTF-8 `str` kind is read with the bad byte replaced, where `RoomUpdate` fails with a UTF-8
// error instead. A bad first `kind` is reported before the duplicate is noticed. An index key
// addresses the variant's fields, not the outer ones. So `u(0)` after `media_id` is a duplicate
// `media_id`, and `u(0)` in place of `peer_id` leaves `peer_id` missing. The positional array form
// is refused for this record.
TEST(ProtocolPeerUpdates, Failures) {
    const std::string kinds = "one of `UserDataChanged`, `MediaStarted`, `MediaStopped`, `TagsChanged`";
    expect_errors(
        {
            {"kind uint16", Mp().map(3).str("peer_id").u(1).str("kind").raw("cd 00 02").str("media_id").u(5), "invalid type: integer `2`, expected variant identifier"},
            {"kind lower case", Mp().map(2).str("peer_id").u(1).str("kind").str("mediaStopped"), "unknown variant `mediaStopped`, expected " + kinds},
            {"kind str not utf8", Mp().map(2).str("peer_id").u(1).str("kind").raw("a2 61 ff"), "unknown variant `a\xEF\xBF\xBD`, expected " + kinds},
            {"kind 4", Mp().map(2).str("peer_id").u(1).str("kind").u(4), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
            {"two kinds", Mp().map(4).str("peer_id").u(1).str("kind").u(2).str("kind").u(2).str("media_id").u(5), "duplicate field `kind`"},
            {"bad kind before second", Mp().map(3).str("peer_id").u(1).str("kind").u(9).str("kind").u(2), "invalid value: integer `9`, expected variant index 0 <= i < 4"},
            {"no kind", Mp().map(2).str("peer_id").u(1).str("user_data").bin("x"), "missing field `kind`"},
            {"uint16 field key", Mp().map(3).str("peer_id").u(1).str("kind").str("TagsChanged").raw("cd 00 00").arr(0), "invalid type: integer `0`, expected field identifier"},
            {"media_id 65536", Mp().map(3).str("peer_id").u(1).str("kind").str("MediaStopped").str("media_id").u(65536), "invalid value: integer `65536`, expected u16"},
            {"media_id 1.5", Mp().map(3).str("peer_id").u(1).str("kind").str("MediaStopped").str("media_id").f64(1.5), "invalid type: floating point `1.5`, expected u16"},
            {"tags bin", Mp().map(3).str("peer_id").u(1).str("kind").str("TagsChanged").str("tags").bin(""), "invalid type: byte array, expected a sequence"},
            {"no media", Mp().map(3).str("peer_id").u(1).str("kind").str("MediaStarted").str("properties").nil(), "missing field `media`"},
            {"duplicate field", Mp().map(4).str("peer_id").u(1).str("kind").str("MediaStopped").str("media_id").u(1).u(0).u(1), "duplicate field `media_id`"},
            {"array", Mp().arr(2).u(1).str("x"), "invalid type: sequence, expected struct PeerUpdated"},
            {"bin", Mp().bin("x"), "invalid type: byte array, expected struct PeerUpdated"},
            {"nil", Mp().nil(), "invalid type: unit value, expected struct PeerUpdated"},
            {"peer id by index", Mp().map(3).u(0).u(1).str("kind").str("MediaStopped").str("media_id").u(5), "missing field `peer_id`"},
            {"two peer ids", Mp().map(2).str("peer_id").u(1).str("peer_id").u(1), "duplicate field `peer_id`"},
            {"map key", Mp().map(1).map(0).u(1), "invalid type: map, expected field identifier"},
            {"negative peer id", Mp().map(1).str("peer_id").i(-1), "invalid value: integer `-1`, expected u64"},
        },
        decode_peer_updated);
}

// The writer emits `peer_id`, then `kind` as a name, then the variant's fields. `TagsChanged`
// writes its tags even when the list is empty (`90`). `MediaStarted` carries both `media` and
// `properties`, so its header is a four-entry map even when the properties are default.
TEST(ProtocolPeerUpdates, GoldenBytesAndRoundTrips) {
    ByteBuf out;
    encode_peer_updated(peer_updated(7, {PeerUpdate::MediaStopped{3}}), out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("83").str("peer_id").raw("07").str("kind").str("MediaStopped").str("media_id").raw("03")));
    out.clear();
    encode_peer_updated(peer_updated(7, {PeerUpdate::TagsChanged{{"a"}}}), out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("83").str("peer_id").raw("07").str("kind").str("TagsChanged").str("tags").raw("91 a1 61")));
    out.clear();
    encode_peer_updated(peer_updated(7, {PeerUpdate::TagsChanged{}}), out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("83").str("peer_id").raw("07").str("kind").str("TagsChanged").str("tags").raw("90")));
    out.clear();
    encode_peer_updated(peer_updated(7, {PeerUpdate::MediaStarted{Media{1, {}, false}, {}}}), out);
    EXPECT_EQ(out[0], 0x84);

    // These values cross single-byte forms: a 300-byte user data, peer ids 128 and `UINT64_MAX`,
    // media ids 256 and 65535, a negative integer property, and tags that are empty or 40
    // characters long.
    const PeerUpdated records[] = {
        peer_updated(0, {PeerUpdate::UserDataChanged{ByteBuf(300, 1)}}),
        peer_updated(UINT64_MAX, {PeerUpdate::MediaStarted{Media{65535, PropertyValue::number(std::int64_t{-5}), true},
                                                           PropertyValue::array({PropertyValue::string("x")})}}),
        peer_updated(128, {PeerUpdate::MediaStopped{256}}),
        peer_updated(1, {PeerUpdate::TagsChanged{{"a", "", std::string(40, 'z')}}}),
    };
    for (const auto& rec : records) {
        ByteBuf bytes;
        encode_peer_updated(rec, bytes);
        auto back = decode_peer_updated(bytes);
        ASSERT_TRUE(back.ok()) << back.error().display();
        EXPECT_EQ(*back, rec);
    }
}

// An absent message is left out of the written map entirely (one entry, `81`), and the status is
// written as its name.
TEST(ProtocolNotifications, RoomStatusChanged) {
    ByteBuf out;
    encode_room_status_changed({RoomStatus::Closed, std::nullopt}, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("81").str("status").str("Closed")));
    auto back = decode_room_status_changed(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, (RoomStatusChanged{RoomStatus::Closed, std::nullopt}));
    out.clear();
    encode_room_status_changed({RoomStatus::Joining, "abc"}, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("status").str("Joining").str("message").str("abc")));
    back = decode_room_status_changed(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, (RoomStatusChanged{RoomStatus::Joining, "abc"}));

    struct Case {
        const char* name;
        Bytes input;
        RoomStatusChanged expected;
    };
    // Decoding also accepts status indexes (Joining 0, Joined 1, Closed 2), a nil message, a `bin`
    // message, and the positional array form.
    const Case ok[] = {
        {"array with nil message", Mp().arr(2).u(2).nil(), {RoomStatus::Closed, std::nullopt}},
        {"map with nil message", Mp().map(2).str("status").u(1).str("message").nil(), {RoomStatus::Joined, std::nullopt}},
        {"message as bin", Mp().map(2).str("message").bin("m").str("status").u(0), {RoomStatus::Joining, "m"}},
    };
    for (const auto& c : ok) {
        auto r = decode_room_status_changed(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    // The array form needs both elements even though the message is optional. A `bin` message must
    // hold valid UTF-8.
    expect_errors(
        {
            {"array of one", Mp().arr(1).u(2), "invalid length 1, expected struct RoomStatusChanged with 2 elements"},
            {"no status", Mp().map(1).str("message").str("m"), "missing field `status`"},
            {"message int", Mp().map(2).str("status").u(1).str("message").u(1), "invalid type: integer `1`, expected a string"},
            {"message bin not utf8", Mp().map(2).str("status").u(1).str("message").bin("\xff"), "invalid value: byte array, expected a string"},
        },
        decode_room_status_changed);
}

TEST(ProtocolNotifications, MessagesAndPeerParams) {
    ByteBuf out;
    // The message is always written as `bin` (`c4`), and sender 300 as uint16.
    encode_message_received({300, {1, 2, 3}}, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("sender_peer_id").raw("cd 01 2c").str("message").raw("c4 03 01 02 03")));

    // The message arrives as a `str` but is written back as `bin` holding the same two bytes, so
    // the text/binary distinction does not survive a round trip.
    auto from_str = decode_message_received(ByteBuf(Mp().map(2).str("sender_peer_id").u(1).str("message").str("hi")));
    ASSERT_TRUE(from_str.ok());
    out.clear();
    encode_message_received(*from_str, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("sender_peer_id").raw("01").str("message").raw("c4 02 68 69")));

    struct SendCase {
        const char* name;
        Bytes input;
        std::string written_targets;
    };
    // A missing and a nil `target_peer_ids` both come back as nil (`c0`). An empty array stays an
    // empty array. A `bin` of ids is read as a sequence of small integers and rewritten as an
    // array. The one-byte message is always rewritten as `bin`.
    const SendCase sends[] = {
        {"targets missing", Mp().map(1).str("message").bin("m"), "c0"},
        {"targets nil", Mp().map(2).str("target_peer_ids").nil().str("message").bin("m"), "c0"},
        {"targets empty", Mp().map(2).str("target_peer_ids").arr(0).str("message").bin("m"), "90"},
        {"targets as bin", Mp().map(2).str("target_peer_ids").bin("\x01\x02").str("message").bin("m"), "92 01 02"},
        {"array form", Mp().arr(2).nil().bin("m"), "c0"},
    };
    for (const auto& c : sends) {
        auto r = decode_send_message(c.input);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        out.clear();
        encode_send_message(*r, out);
        EXPECT_EQ(to_hex(out), to_hex(Mp().raw("82").str("target_peer_ids").raw(c.written_targets).str("message").raw("c4 01 6d"))) << c.name;
    }

    out.clear();
    // The default form is a one-entry map. The positional form is a one-element array (`91`)
    // holding the `bin`, and both decode to the same user data.
    encode_update_peer({{1, 2}}, out);
    EXPECT_EQ(to_hex(out), to_hex(Mp().raw("81").str("user_data").raw("c4 02 01 02")));
    ByteBuf positional;
    encode_update_peer({{1, 2}}, positional, RecordForm::Positional);
    EXPECT_EQ(to_hex(positional), "91c4020102");
    for (const ByteBuf& b : {out, positional}) {
        auto r = decode_update_peer(b);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->user_data, (ByteBuf{1, 2}));
    }
    // An over-long array and an empty one give differently worded errors.
    expect_errors(
        {
            {"two elements", Mp().arr(2).bin("x").nil(), "array had incorrect length, expected 1"},
            {"empty array", Mp().arr(0), "invalid length 0, expected struct UpdatePeer with 1 element"},
            {"missing", Mp().map(0), "missing field `user_data`"},
        },
        decode_update_peer);
}

// The params are wrapped in an RPC message with no id, so the decoded request must have no id.
// `decode_request` runs `decode_update_peer` on the params only when the method name matches.
TEST(ProtocolNotifications, JoinHandOffThroughTheRequestReader) {
    // The join passes its user data positionally; a filter may answer with the map form.
    for (auto form : {RecordForm::Positional, RecordForm::Map}) {
        ByteBuf params;
        encode_update_peer({{7, 8, 9}}, params, form);
        const auto message = zarn::rpc::encode_rpc_message(std::nullopt, "UpdatePeer", params);
        auto r = zarn::rpc::decode_request(message.span(), "UpdatePeer", decode_update_peer);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_FALSE(r->id);
        EXPECT_EQ(r->params.user_data, (ByteBuf{7, 8, 9}));
    }
    ByteBuf params;
    encode_update_peer({{1}}, params);
    // The same params under another method name are refused by name before any params are decoded.
    auto other = zarn::rpc::decode_request(zarn::rpc::encode_rpc_message(std::nullopt, "SetPeerPosition", params).span(), "UpdatePeer",
                                           decode_update_peer);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().display(), "not a UpdatePeer request");
}

}  // namespace
