// Cross-check with an independent MessagePack implementation (python3-msgpack): what our
// writers produce reads there as the expected value, keys in declaration order and every
// byte string as bin; what it writes for the same value reads back here as the same record.
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/tests/protocol/mp_builder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

using namespace zarn::room_protocol;
using namespace zarn::protocol_test;

namespace {

// The script reads one case per line: our hex bytes, a tab, then a Python literal. It evaluates
// the literal and decodes our bytes with str read as text and non-string map keys allowed. It
// compares them with same(), which also requires identical types and dict key order, so a float
// written as an int, or keys out of order, is a mismatch. It then prints the verdict and its own
// packing of the expected value, with bytes as bin.
constexpr const char* kScript = R"PY(
import sys, msgpack

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b

for line in open(sys.argv[1]):
    ours, expr = line.rstrip("\n").split("\t", 1)
    expected = eval(expr)
    got = msgpack.unpackb(bytes.fromhex(ours), raw=False, strict_map_key=False)
    verdict = "ok" if same(got, expected) else "mismatch:" + repr(got)
    print(verdict, msgpack.packb(expected, use_bin_type=True).hex())
)PY";

// One cross-check. ours is empty for records only the server writes, and reads_back is null for
// records only the server reads.
struct Case {
    std::string python;                             // the expected value as a Python literal
    ByteBuf ours;                                   // what our writer produces
    std::function<bool(const ByteBuf&)> reads_back;  // decodes the other side's bytes, compares
};

// Builds a read-back check: decode the other side's bytes, then require both success and equality
// with the value captured by copy.
template <class T, class Dec>
std::function<bool(const ByteBuf&)> equals(T value, Dec decode) {
    return [value, decode](const ByteBuf& b) {
        auto r = decode(b);
        return r.ok() && *r == value;
    };
}

// Runs an encoder that appends into an out-parameter and returns the filled buffer.
template <class T, class Enc>
ByteBuf write(const T& value, Enc encode) {
    ByteBuf out;
    encode(value, out);
    return out;
}

// Output lines are matched to cases by position, so the order here is the order of the answers.
std::vector<Case> cases() {
    std::vector<Case> out;
    auto add = [&](std::string py, ByteBuf ours, std::function<bool(const ByteBuf&)> back) {
        out.push_back({std::move(py), std::move(ours), std::move(back)});
    };
    const MessageReceived mr{300, {1, 2, 3}};
    add("{'sender_peer_id': 300, 'message': b'\\x01\\x02\\x03'}", write(mr, encode_message_received), equals(mr, decode_message_received));
    // The peer ids reach 2^40 and UINT64_MAX and the message is 300 bytes, going past the smallest
    // integer and length encodings.
    const SendMessage sm{std::vector<std::uint64_t>{1, 1ull << 40, UINT64_MAX}, ByteBuf(300, 'm')};
    add("{'target_peer_ids': [1, 1 << 40, 2**64 - 1], 'message': b'm' * 300}", write(sm, encode_send_message), equals(sm, decode_send_message));
    // Broadcast: an absent target list is written as None, and an empty message as empty bin.
    const SendMessage broadcast{std::nullopt, {}};
    add("{'target_peer_ids': None, 'message': b''}", write(broadcast, encode_send_message), equals(broadcast, decode_send_message));
    // 70000 bytes of user data need a length wider than 16 bits.
    const UpdatePeer up{ByteBuf(70000, 5)};
    add("{'user_data': b'\\x05' * 70000}", write(up, [](const UpdatePeer& u, ByteBuf& o) { encode_update_peer(u, o); }), equals(up, decode_update_peer));
    const RoomStatusChanged closed{RoomStatus::Closed, std::string(40, 'b')};
    add("{'status': 'Closed', 'message': 'b' * 40}", write(closed, encode_room_status_changed), equals(closed, decode_room_status_changed));
    // A missing message is left out of the map, since the literal holds only status.
    const RoomStatusChanged joining{RoomStatus::Joining, std::nullopt};
    add("{'status': 'Joining'}", write(joining, encode_room_status_changed), equals(joining, decode_room_status_changed));

    RoomUpdate::Joined joined{};
    // The properties object is given with "b" before "a", yet the literal lists 'a' first. Because
    // same() checks key order, our encoder must write 'a' first.
    joined.room = Room{"room", "cust", {}, {Peer{1, "u", {0}, {Media{2, PropertyValue::object({{"b", PropertyValue::array({PropertyValue::number(std::uint64_t{1}), PropertyValue::number(std::int64_t{-1}), PropertyValue::number(0.5), PropertyValue::null(), PropertyValue::boolean(true), PropertyValue::string("s")})}, {"a", PropertyValue::number(std::int64_t{-70000})}}), false}}, {"t"}}}};
    joined.media_ids = {1, 300};
    joined.own_peer_id = 1;
    // One update of each kind (Joined, Left, UserDataChanged, PeerJoined, PeerLeft), each in map
    // form with its kind key first.
    const RoomUpdated ru{{RoomUpdate{joined}, RoomUpdate{RoomUpdate::Left{LeaveReason::PeerKicked}}, RoomUpdate{RoomUpdate::UserDataChanged{{'x'}}},
                          RoomUpdate{RoomUpdate::PeerJoined{Peer{9, "", {}, {}, {}}}}, RoomUpdate{RoomUpdate::PeerLeft{5}}}};
    add("{'updates': ["
        "{'kind': 'Joined', 'room': {'id': 'room', 'customer': 'cust', 'user_data': b'', 'peers': [{'id': 1, 'user_id': 'u', 'user_data': b'\\x00', "
        "'medias': [{'id': 2, 'properties': {'a': -70000, 'b': [1, -1, 0.5, None, True, 's']}, 'paused': False}], 'tags': ['t']}]}, "
        "'media_ids': [1, 300], 'own_peer_id': 1}, "
        "{'kind': 'Left', 'reason': 'PeerKicked'}, {'kind': 'UserDataChanged', 'user_data': b'x'}, "
        "{'kind': 'PeerJoined', 'peer': {'id': 9, 'user_id': '', 'user_data': b'', 'medias': [], 'tags': []}}, "
        "{'kind': 'PeerLeft', 'peer_id': 5}]}",
        write(ru, encode_room_updated), equals(ru, decode_room_updated));

    // PeerUpdated flattens its update into one map: peer_id, then kind, then that kind's own
    // fields.
    const PeerUpdated stopped{7, {PeerUpdate::MediaStopped{3}}};
    add("{'peer_id': 7, 'kind': 'MediaStopped', 'media_id': 3}", write(stopped, encode_peer_updated), equals(stopped, decode_peer_updated));
    // MediaStarted carries the media's own properties and a separate top-level properties value,
    // here a string and a negative float.
    const PeerUpdated started{1ull << 33, {PeerUpdate::MediaStarted{Media{4, PropertyValue::string("p"), true}, PropertyValue::number(-2.5)}}};
    add("{'peer_id': 1 << 33, 'kind': 'MediaStarted', 'media': {'id': 4, 'properties': 'p', 'paused': True}, 'properties': -2.5}",
        write(started, encode_peer_updated), equals(started, decode_peer_updated));
    const PeerUpdated tags{0, {PeerUpdate::TagsChanged{{"x", "y"}}}};
    add("{'peer_id': 0, 'kind': 'TagsChanged', 'tags': ['x', 'y']}", write(tags, encode_peer_updated), equals(tags, decode_peer_updated));
    const PeerUpdated user{2, {PeerUpdate::UserDataChanged{{1}}}};
    add("{'peer_id': 2, 'kind': 'UserDataChanged', 'user_data': b'\\x01'}", write(user, encode_peer_updated), equals(user, decode_peer_updated));

    // With no third coordinate the position is a two-element list, and 1.5 and -2.0 must read as
    // Python floats, not ints.
    const SetPeerPosition pos{Position{1.5f, -2.0f, std::nullopt}};
    add("{'position': [1.5, -2.0]}", write(pos, encode_set_peer_position), equals(pos, decode_set_peer_position));
    const SetPeerPosition pos3{Position{0.25f, 8.0f, -1.0f}};
    add("{'position': [0.25, 8.0, -1.0]}", write(pos3, encode_set_peer_position), equals(pos3, decode_set_peer_position));

    // Writers whose records only the server reads, and answers that only the server writes.
    add("{'token': 't', 'room_id': 'r', 'user_data': b'\\x09', 'position': [1.0, 2.0]}",
        write(JoinRoomParams{"t", "r", {9}, Position{1, 2, std::nullopt}}, encode_join_room_params), nullptr);
    // An absent token is left out, and a default Position writes [0.0, 0.0].
    add("{'room_id': 'r', 'user_data': b'', 'position': [0.0, 0.0]}", write(JoinRoomParams{std::nullopt, "r", {}, Position{}}, encode_join_room_params), nullptr);
    add("{'stream': 'room', 'token': 'jwt', 'room_id': 'r', 'user_data': b'u', 'position': [3.0, 4.0, 5.0]}",
        write(HelloParams{HelloParams::Room{"jwt", "r", {'u'}, Position{3, 4, 5.0f}}}, encode_hello_params), nullptr);
    // A default HelloParams selects the main stream, written as its stream name alone.
    add("{'stream': 'main'}", write(HelloParams{}, encode_hello_params), nullptr);
    add("{'peer_id': 300}", write(RequestReconnectTokenParams{300}, encode_request_reconnect_token_params), nullptr);
    // An absent peer id is written as None here, not left out as with the status message.
    add("{'peer_id': None}", write(RequestReconnectTokenParams{}, encode_request_reconnect_token_params), nullptr);
    // The response cases check only the read-back direction. The untagged response decodes a
    // stream_id form as Native and a token form as Web.
    add("{'peer_id': 7, 'stream_id': 4}", {}, equals(JoinRoomResponse{JoinRoomResponse::Native{7, 4}}, decode_join_room_response));
    add("{'peer_id': 7, 'token': 'tok'}", {}, equals(JoinRoomResponse{JoinRoomResponse::Web{7, "tok"}}, decode_join_room_response));
    return out;
}

// The script and data go to per-process files under the test temp directory, so concurrent runs do
// not clash.
TEST(ProtocolInterop, IndependentImplementationAgrees) {
    const auto all = cases();
    const std::string base = testing::TempDir() + "protocol_interop_" + std::to_string(getpid());
    const std::string script_path = base + ".py";
    const std::string data_path = base + ".txt";
    std::ofstream(script_path) << kScript;
    {
        std::ofstream data(data_path);
        // An empty ours is written as nil (c0), so every case still gets a line and an answer.
        for (const Case& c : all) data << to_hex(c.ours.empty() ? hex("c0") : c.ours) << '\t' << c.python << '\n';
    }
    // Runs the system python3. A nonzero exit, for example when the msgpack module is missing,
    // fails the test with the script's output.
    FILE* pipe = popen(("/usr/bin/python3 " + script_path + " " + data_path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    ASSERT_EQ(pclose(pipe), 0) << output;
    // The temporary files are removed only after a successful run, because a failed assert above
    // returns early.
    std::remove(script_path.c_str());
    std::remove(data_path.c_str());

    // Two whitespace-separated words are read per case, in case order.
    std::istringstream lines(output);
    for (const Case& c : all) {
        std::string verdict, theirs;
        ASSERT_TRUE(lines >> verdict >> theirs) << "no answer for " << c.python;
        // Our bytes are judged only where we wrote some; the placeholder nil for server-written
        // records is ignored.
        if (!c.ours.empty()) {
            EXPECT_EQ(verdict, "ok") << c.python;
        }
        // In the reverse direction, the other implementation's encoding of the expected value must
        // decode here to the same record.
        if (c.reads_back) {
            EXPECT_TRUE(c.reads_back(hex(theirs))) << "their bytes " << theirs << " for " << c.python;
        }
    }
}

}  // namespace
