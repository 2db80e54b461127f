// The cipher's view of incoming RPC messages, and the value skipper.
#include "zarn/common/room_protocol/cipher_view.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;

namespace {

using Events = std::vector<PeerEvent>;
// Shorthands for expected events: a PeerLeft carrying the given id, and the single Reset that
// status-change messages are expected to produce.
PeerEvent left(std::uint64_t id) { return PeerEvent{PeerEvent::PeerLeft{id}}; }
const PeerEvent kReset{PeerEvent::Reset{}};

// Wraps params in a three-element notification array: type 2, the method name, then the params
// bytes appended unchanged, so a case can pass malformed params.
Bytes notification(std::string_view method, const Bytes& params) { return Mp().arr(3).u(2).str(method).add(params); }
// A RoomUpdated notification whose params are a one-entry map keyed "updates"; the value is
// spliced in raw, so it need not be a list.
Bytes room_updated(const Bytes& updates) { return notification("RoomUpdated", Mp().map(1).str("updates").add(updates)); }
// One PeerLeft update in map form with "kind" first; "peer left twice" writes the same fields in
// the other order to show that entry order does not matter.
Bytes pl(std::uint64_t id) { return Mp().map(2).str("kind").str("PeerLeft").str("peer_id").u(id); }

// Each case is a whole message and the exact events expected. A RoomStatusChanged notification or
// request gives one Reset when its params are a map or an empty array, whatever the content. Other
// shapes or cut-off content give nothing. RoomUpdated gives one PeerLeft per PeerLeft update and
// skips other kinds. One malformed update drops every event of that message rather than failing
// the call.
TEST(ProtocolCipherView, Events) {
    struct Case {
        const char* name;
        Bytes message;
        Events expected;
    };
    // A PeerJoined update in map form; it shows that other kinds are skipped without losing the
    // PeerLeft events around them.
    const Bytes joined = Mp().map(2).str("kind").str("PeerJoined").str("peer").map(1).str("id").u(3);
    // Updates may also be positional arrays [kind, peer_id], with index 4 as PeerLeft and index 0
    // as Joined. Map keys may be indexes, as in "updates by index key" and "peer id by index".
    // Bytes after the message are ignored.
    const Case cases[] = {
        {"status notification", notification("RoomStatusChanged", Mp().map(1).str("status").str("Joined")), {kReset}},
        {"status request", Mp().arr(4).u(0).u(5).str("RoomStatusChanged").map(0), {kReset}},
        {"status as empty array", notification("RoomStatusChanged", Mp().arr(0)), {kReset}},
        {"status with odd content", notification("RoomStatusChanged", Mp().map(2).u(7).raw("a1 ff").bin("k").arr(1).raw("d4 01 00")), {kReset}},
        {"status as array of one", notification("RoomStatusChanged", Mp().arr(1).u(1)), {}},
        {"status as str", notification("RoomStatusChanged", Mp().str("x")), {}},
        {"status with int8 key", notification("RoomStatusChanged", Mp().map(1).raw("d0 00").nil()), {}},
        {"status truncated", notification("RoomStatusChanged", Mp().map(1).str("status").raw("a5 4a")), {}},
        {"peer left twice", room_updated(Mp().arr(2).add(pl(7)).map(2).str("peer_id").u(9).str("kind").str("PeerLeft")), {left(7), left(9)}},
        {"array updates", room_updated(Mp().arr(2).arr(2).str("PeerLeft").u(7).arr(2).u(4).u(8)), {left(7), left(8)}},
        {"empty updates", room_updated(Mp().arr(0)), {}},
        {"empty bin updates", room_updated(Mp().bin("")), {}},
        {"params in array form", notification("RoomUpdated", Mp().arr(1).arr(1).map(2).str("kind").str("PeerLeft").str("peer_id").u(3)), {left(3)}},
        {"updates by index key", notification("RoomUpdated", Mp().map(2).str("x").arr(1).u(1).u(0).arr(1).add(pl(4))), {left(4)}},
        {"peer id by index", room_updated(Mp().arr(1).map(2).str("kind").str("PeerLeft").raw("cf 00 00 00 00 00 00 00 00").u(6)), {left(6)}},
        {"kind as bin", room_updated(Mp().arr(1).map(2).bin("kind").bin("PeerLeft").bin("peer_id").raw("d0 05")), {left(5)}},
        {"other update kinds ignored", room_updated(Mp().arr(3).add(pl(7)).add(joined).add(pl(9))), {left(7), left(9)}},
        {"only other kinds", room_updated(Mp().arr(1).add(joined)), {}},
        {"joined by index 0 is no peer left", room_updated(Mp().arr(1).arr(2).u(0).map(0)), {}},
        {"bad peer left fails all", room_updated(Mp().arr(2).add(pl(7)).arr(1).str("PeerLeft")), {}},
        {"unknown kind fails all", room_updated(Mp().arr(2).add(pl(7)).map(1).str("kind").str("Gone")), {}},
        {"negative peer id", room_updated(Mp().arr(1).arr(2).u(4).i(-1)), {}},
        {"uint16 field key", room_updated(Mp().arr(1).map(2).str("kind").u(4).raw("cd 00 00").u(1)), {}},
        {"two updates keys", notification("RoomUpdated", Mp().map(2).str("updates").arr(0).str("updates").arr(0)), {}},
        {"one-byte bin updates", room_updated(Mp().bin("\x01")), {}},
        {"no updates", notification("RoomUpdated", Mp().map(0)), {}},
        {"lower-case method", notification("roomUpdated", Mp().map(1).str("updates").arr(1).add(pl(7))), {}},
        {"response", Mp().arr(4).u(1).u(5).nil().boolean(true), {}},
        {"message received", notification("MessageReceived", Mp().map(0)), {}},
        {"request of three", Mp().arr(3).u(0).u(5).str("RoomStatusChanged"), {}},
        {"notification of four", Mp().arr(4).u(2).str("RoomStatusChanged").map(0).nil(), {}},
        {"trailing bytes", Mp().add(room_updated(Mp().arr(1).add(pl(7)))).raw("c1 ff"), {left(7)}},
    };
    // The call must succeed for every row, malformed bodies included: a bad body only yields no
    // events, while a broken envelope is the error case tested next.
    for (const auto& c : cases) {
        auto r = peer_events_from_rpc(c.message);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.name;
    }
}

// Envelope errors fail the call: a non-array or empty message, a method that is bin, cut short or
// not UTF-8, or a type or message id outside its range, as the rows with type 256 and id 2^32
// show.
TEST(ProtocolCipherView, EnvelopeFailures) {
    const Bytes failures[] = {
        Mp().arr(3).u(2).bin("RoomUpdated").map(0),             // method as bin
        Mp().map(1).u(2).u(3),                                  // not an array
        {},                                                     // empty
        Mp().arr(4).u(0).raw("cf 00 00 00 01 00 00 00 00").str("RoomUpdated").map(0),  // msgid 2^32
        Mp().arr(3).i(-1).str("RoomUpdated").map(0),            // negative type
        Mp().arr(3).raw("cd 01 00").str("RoomUpdated").map(0),  // type 256
        Mp().arr(3).u(2).raw("ab 52 6f"),                       // method cut short
        Mp().arr(3).u(2).raw("a1 ff").map(0),                   // method not UTF-8
    };
    // Each failing input is printed as hex so that its row can be found.
    for (const auto& m : failures) EXPECT_FALSE(peer_events_from_rpc(m).ok()) << to_hex(m);
}

// skip_msgpack_values moves a SkipReader past n whole values, including nested containers and
// extension payloads. Each row checks the end position and the exact error text.
TEST(ProtocolCipherView, SkipValues) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint64_t n;
        std::uint64_t position;
        std::string error;  // empty: success
    };
    // The position is checked on failure too, so a change in how far the reader gets before an
    // error shows here. "one of two" stops after the first value and leaves the rest, and "zero
    // values" succeeds on empty input at 0.
    const Case cases[] = {
        {"nested", hex("93 01 92 02 03 81 a1 61 04"), 1, 9, ""},
        {"ext16 of 5", hex("c8 00 05 01 aa bb cc dd ee 07"), 1, 9, ""},
        {"ext8 and ext32", hex("c7 01 05 aa c9 00 00 00 01 05 bb"), 2, 11, ""},
        {"fixext16", Mp().raw("d8 01").add(Bytes(16, 0)), 1, 18, ""},
        {"str16 and bin32", hex("da 00 01 61 c6 00 00 00 01 ff"), 2, 10, ""},
        {"map32 and array16", hex("df 00 00 00 01 c0 c0 dc 00 01 cb 00 00 00 00 00 00 00 00"), 2, 19, ""},
        {"zero values", {}, 0, 0, ""},
        {"one of two", hex("01 02"), 1, 1, ""},
        {"two over one", hex("05"), 2, 1, "IO error while reading marker: failed to fill whole buffer"},
        {"count cut", hex("dc 00"), 1, 2, "IO error while reading data: failed to fill whole buffer"},
        {"reserved", hex("c1 00"), 1, 1, "IO error while reading data: invalid data"},
        {"fixstr past the end", hex("aa 61 62 63"), 1, 4, "IO error while reading data: unexpected end of file"},
        {"uint32 past the end", hex("ce 00 01"), 1, 3, "IO error while reading data: unexpected end of file"},
        {"huge bin32", hex("c6 ff ff ff ff 00"), 1, 6, "IO error while reading data: unexpected end of file"},
    };
    for (const auto& c : cases) {
        // The reader starts at offset 0 over the row's bytes. Skipping advances reader.position,
        // which is read back below.
        SkipReader reader{c.bytes, 0};
        auto r = skip_msgpack_values(reader, c.n);
        // Success maps to the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(r.ok() ? std::string() : r.error().display(), c.error) << c.name;
        EXPECT_EQ(reader.position, c.position) << c.name;
    }
}

}  // namespace
