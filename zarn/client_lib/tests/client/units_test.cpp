// The connection layer's pure parts: datagram headers and routing, keys, errors, debug
// forms, the media-id table, the stream waiting list, credentials and the bound of a room's
// unsent messages.
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/connection/main_stream.hpp"
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/credentials.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/token/uri.hpp"

#include <gtest/gtest.h>

namespace zarn::client {
namespace {

using Level = core::events::Level;
using Bytes = std::vector<std::uint8_t>;
// The event target that route_datagram's warnings are counted under below; with any other target
// every count there would be zero.
constexpr const char* kWorker = "zarn_client_lib::connection::worker";

// Returned as a shared_ptr so that a test can drop its only handle and leave a registered entry
// whose room no longer exists; make_room(4) gives id 4 and room_id "room4".
std::shared_ptr<RoomHandle> make_room(std::uint64_t id) {
    auto room = std::make_shared<RoomHandle>();
    room->id = id;
    room->room_id = "room" + std::to_string(id);
    return room;
}

// A connection without a worker, for the synchronous operations.
Connection bare_connection() {
    // Only the sender is kept: the receiver rx goes when this function returns, so no worker reads
    // commands and only operations that act directly on `shared` are usable.
    auto [tx, rx] = runtime::make_queue<MainStreamCommand>();
    // The URI only has to parse, since no worker is started here; the empty weak_ptr means the
    // connection has no pool.
    auto shared = std::make_shared<ConnectionShared>("cid", *token::parse_http_uri("https://127.0.0.1:1"),
                                                     std::weak_ptr<PoolShared>());
    return Connection{std::move(tx), std::move(shared), 99};
}

// Each case pairs raw datagram bytes with the media ids expected, or nullopt when the header must
// be refused.
TEST(ParseMediaDatagram, HeaderChecks) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::vector<std::uint16_t>> ids;  // nullopt: refused
        // Left empty, the case checks only that the datagram is refused, not which text the parser
        // gives.
        std::string error = {};
    };
    const Case cases[] = {
        {"plain voice", {0x00, 0x93, 0x01, 0x92, 0x07, 0x08, 0xc4, 0x00}, std::vector<std::uint16_t>{7, 8}},
        {"two-byte session id 0", {0x40, 0x00, 0x92, 0x01, 0x91, 0x05}, std::vector<std::uint16_t>{5}},
        {"session id 1 in two bytes", {0x41, 0x00, 0x92, 0x01, 0x91, 0x05}, std::nullopt,
         "datagram not addressed to session 0"},
        {"empty", {}, std::nullopt, "datagram not addressed to session 0"},
        {"cut inside the session id", {0x80, 0x00}, std::nullopt, "datagram not addressed to session 0"},
        {"no array", {0x00}, std::nullopt, "IO error while reading marker: failed to fill whole buffer"},
        {"not an array", {0x00, 0x01}, std::nullopt, "wrong msgpack marker FixPos(1)"},
        {"one element", {0x00, 0x91, 0x01}, std::nullopt, "datagram contains too few fields"},
        {"empty media list", {0x00, 0x92, 0x01, 0x90}, std::vector<std::uint16_t>{}},
        {"encrypted kind 0x41", {0x00, 0x92, 0x41, 0x91, 0x02}, std::vector<std::uint16_t>{2}},
        {"kind 255 as uint8", {0x00, 0x92, 0xcc, 0xff, 0x91, 0x02}, std::vector<std::uint16_t>{2}},
        {"kind as int8", {0x00, 0x92, 0xd0, 0x05, 0x91, 0x02}, std::vector<std::uint16_t>{2}},
        {"kind 256", {0x00, 0x92, 0xcd, 0x01, 0x00, 0x91, 0x02}, std::nullopt},
        {"negative kind", {0x00, 0x92, 0xff, 0x91, 0x02}, std::nullopt},
        {"four ids, array16 and uint16 forms", {0x00, 0xdc, 0x00, 0x02, 0x01, 0x94, 0x01, 0xcd, 0xff, 0xff, 0x03, 0xd1, 0x00, 0x04},
         std::vector<std::uint16_t>{1, 65535, 3, 4}},
        {"five ids", {0x00, 0x92, 0x01, 0x95, 1, 2, 3, 4, 5}, std::nullopt, "too many media ids"},
        {"id 65536", {0x00, 0x92, 0x01, 0x91, 0xce, 0x00, 0x01, 0x00, 0x00}, std::nullopt},
        {"ids cut short", {0x00, 0x92, 0x01, 0x92, 0x01}, std::nullopt},
    };
    // SCOPED_TRACE puts the case name in every failure, because all cases share these assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_media_datagram(c.bytes);
        // r.error() is read only when r failed, so the failure message is empty for an accepted
        // datagram.
        ASSERT_EQ(r.ok(), c.ids.has_value()) << (r ? "" : r.error());
        if (r) {
            // The span is copied into a vector so that it can be compared with the expected ids.
            EXPECT_EQ(std::vector<std::uint16_t>(r->span().begin(), r->span().end()), *c.ids);
        } else if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The lambda captures `this`, so a Counting must stay where it was built: a copy or move would
// leave the callback filling the original's items. Item kinds other than DatagramItem are ignored.
struct Counting {
    std::vector<DatagramItem> items;
    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        if (auto* d = std::get_if<DatagramItem>(&item)) items.push_back(std::move(*d));
    });
};

TEST(RouteDatagram, DeliversPerMediaIdWithoutCopyingAndWarnsForMissingRooms) {
    core::events::CaptureEvents events;
    Counting sink;
    Connection c = bare_connection();
    auto room_a = make_room(1);
    auto room_b = make_room(2);
    // Room 3 is dropped right after registration, so media id 9 maps to a room that is gone;
    // routing is expected to warn for it as it does for an id never registered.
    auto gone = make_room(3);
    register_downstream(c, 7, DownstreamEntry{room_a, 42});
    register_downstream(c, 8, DownstreamEntry{room_b, 43});
    register_downstream(c, 9, DownstreamEntry{gone, 44});
    gone.reset();

    // [kind 1, [7, 7, 8, 9]], then [kind 1, [10]], then a bad header, then an empty list.
    const SharedBytes d1 = SharedBytes::from_vector({0x00, 0x93, 0x01, 0x94, 0x07, 0x07, 0x08, 0x09, 0xc4, 0x00});
    // d1 is kept by name so that the data pointer of each delivered item can be compared with its
    // buffer.
    route_datagram(*sink.downstream, *c.shared, d1);
    route_datagram(*sink.downstream, *c.shared, SharedBytes::from_vector({0x00, 0x92, 0x01, 0x91, 0x0a}));
    route_datagram(*sink.downstream, *c.shared, SharedBytes::from_vector({0x01, 0x92, 0x01, 0x91, 0x07}));
    route_datagram(*sink.downstream, *c.shared, SharedBytes::from_vector({0x00, 0x92, 0x01, 0x90}));

    // Worked count: d1 lists 7, 7, 8, 9, which gives two items for room_a and one for room_b,
    // while 9's room is gone; id 10 is unknown, the bad header and the empty list deliver nothing,
    // so the total is 3.
    ASSERT_EQ(sink.items.size(), 3u);
    const std::uint16_t ids[] = {7, 7, 8};
    const std::uint64_t peers[] = {42, 42, 43};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.items[i].media_id, ids[i]);
        EXPECT_EQ(sink.items[i].peer_id, peers[i]);
        // The same data pointer shows that each item shares d1's buffer rather than holding a
        // copy.
        EXPECT_EQ(sink.items[i].datagram.data(), d1.data()) << "the datagram was copied";
        EXPECT_EQ(sink.items[i].datagram.size(), d1.size());
    }
    EXPECT_EQ(sink.items[0].room, room_a);
    EXPECT_EQ(sink.items[2].room, room_b);
    EXPECT_EQ(events.count(Level::Warn, kWorker, "no media source for media_id 9"), 1u);
    EXPECT_EQ(events.count(Level::Warn, kWorker, "no media source for media_id 10"), 1u);
    EXPECT_EQ(events.count(Level::Warn, kWorker, "received datagram with invalid header fragment"), 1u);
    // Exactly three warnings: the repeated 7 and the empty list raise none.
    EXPECT_EQ(events.count(Level::Warn, kWorker), 3u);
}

TEST(Downstreams, ReplacedOnRegisterAndDeadEntriesDoNotPileUp) {
    Connection c = bare_connection();
    auto a = make_room(1);
    auto b = make_room(2);
    register_downstream(c, 5, DownstreamEntry{a, 1});
    // A second registration for id 5 replaces the first, so the lookup yields room b and peer 2.
    register_downstream(c, 5, DownstreamEntry{b, 2});
    auto found = find_downstream(c, 5);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, b);
    EXPECT_EQ(found->second, 2u);

    // Rooms come and go: entries of rooms that are gone must not accumulate.
    for (std::uint16_t id = 100; id < 5100; ++id) {
        auto r = make_room(id);
        register_downstream(c, id, DownstreamEntry{r, id});
    }
    // The map is read directly, so the mutex that guards it is held for the two checks.
    std::lock_guard lock(c.shared->downstreams_mutex);
    EXPECT_LT(c.shared->downstreams.size(), 200u);
    // Entry 5 survives the pruning because room b is still held by this test.
    EXPECT_TRUE(c.shared->downstreams.contains(5));
}

TEST(OutgoingRpcs, BoundedInBytesAndItemsUntilTheLastCopyOfAMessageIsGone) {
    auto outgoing = std::make_shared<OutgoingRpcs>();
    // Four messages of a quarter of kMaxBytes fill the byte bound, so even a one-byte message is
    // then refused.
    const std::size_t size = OutgoingRpcs::kMaxBytes / 4;
    std::vector<SharedBytes> held;
    for (int i = 0; i < 4; ++i) {
        auto admitted = outgoing->admit(SharedBytes::from_vector(Bytes(size, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(admitted) << i;
        EXPECT_EQ(admitted->size(), size);
        // The admitted value keeps the content: the first byte of message i is i.
        EXPECT_EQ((*admitted)[0], i);
        held.push_back(std::move(*admitted));
    }
    auto refused = outgoing->admit(SharedBytes::from_vector({0x90}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OutgoingRpcs::kFullText);
    // A copy keeps the message's share; its last copy gives it back.
    SharedBytes copy = held.back();
    held.pop_back();
    EXPECT_FALSE(outgoing->admit(SharedBytes::from_vector({0x90})));
    copy = {};
    // Once the last copy is gone, a full quarter-size message fits again.
    EXPECT_TRUE(outgoing->admit(SharedBytes::from_vector(Bytes(size))));
    // Clearing held returns every byte before the item bound is tested on its own.
    held.clear();

    std::vector<SharedBytes> small;
    // kMaxItems one-byte messages are far below the byte bound, so the refusal that follows comes
    // from the item count; releasing one item makes room for one more.
    for (std::size_t i = 0; i < OutgoingRpcs::kMaxItems; ++i) {
        auto admitted = outgoing->admit(SharedBytes::from_vector({0x90}));
        ASSERT_TRUE(admitted) << i;
        small.push_back(std::move(*admitted));
    }
    EXPECT_FALSE(outgoing->admit(SharedBytes::from_vector({0x90})));
    small.pop_back();
    EXPECT_TRUE(outgoing->admit(SharedBytes::from_vector({0x90})));
}

TEST(OutgoingRpcs, AMessageLargerThanTheBoundIsRefusedAsSuchEvenWhenNothingWaits) {
    auto outgoing = std::make_shared<OutgoingRpcs>();
    auto refused = outgoing->admit(SharedBytes::from_vector(Bytes(OutgoingRpcs::kMaxBytes + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OutgoingRpcs::kTooLargeText);
    // Nothing of it was counted: a message of exactly the bound fits, and only then is the room full.
    auto whole = outgoing->admit(SharedBytes::from_vector(Bytes(OutgoingRpcs::kMaxBytes)));
    ASSERT_TRUE(whole);
    auto full = outgoing->admit(SharedBytes::from_vector({0x90}));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), OutgoingRpcs::kFullText);
    // While the room is full, a message that could never fit still says so.
    refused = outgoing->admit(SharedBytes::from_vector(Bytes(OutgoingRpcs::kMaxBytes + 1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OutgoingRpcs::kTooLargeText);
}

// Only the case of scheme and host is ignored: path, query, port and the connection id must match
// exactly.
TEST(ConnectionKey, CaseOfSchemeAndHostOnly) {
    auto key = [](const char* uri, const char* cid) { return ConnectionKey{*token::parse_http_uri(uri), cid}; };
    struct Case {
        ConnectionKey a, b;
        bool equal;
    };
    const Case cases[] = {
        {key("https://Media.Example:4433/x", "c"), key("https://media.example:4433/x", "c"), true},
        {key("https://media.example/x", "c"), key("https://media.example/x", "d"), false},
        {key("https://media.example/x", "c"), key("https://media.example/X", "c"), false},
        {key("https://media.example/x?a", "c"), key("https://media.example/x?b", "c"), false},
        {key("https://media.example:1/", "c"), key("https://media.example:2/", "c"), false},
        {key("https://media.example/", "C"), key("https://media.example/", "c"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.uri.text() << " " << c.b.uri.text();
        if (c.equal) {
            // Keys that are equal must hash equally under the same seed.
            EXPECT_EQ(hash_connection_key(c.a, 17), hash_connection_key(c.b, 17));
        }
    }
    // The seed takes part in the hash: one key gives different values under seeds 1 and 2.
    EXPECT_NE(hash_connection_key(cases[0].a, 1), hash_connection_key(cases[0].a, 2));
}

// Decode errors become Text ("invalid format"), encode and IO errors become Io, and a remote error
// becomes Message carrying the server's text as it stands.
TEST(RequestError, FromRpcAndDisplay) {
    using rpc::IoError;
    using rpc::RpcError;
    struct Case {
        RpcError error;
        RequestError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {RpcError(msgpack::MsgpackDecodeError::out_of_range()), RequestError::Kind::Text, "invalid format"},
        {RpcError(RpcError::Encode{"too big"}), RequestError::Kind::Io, "failed to encode join room request; too big"},
        {RpcError(IoError::connection_reset()), RequestError::Kind::Io, "connection reset"},
        {RpcError(RpcError::Remote{"room is full"}), RequestError::Kind::Message, "room is full"},
    };
    for (const auto& c : cases) {
        const RequestError e = request_error_from_rpc(c.error);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.display(), c.text);
    }
    EXPECT_EQ(RequestError::closed().display(), "connection is closed");
    EXPECT_EQ(ConnectionError::pool_closed().display(), "connection pool was already closed");
    EXPECT_EQ(ConnectionError::quic_connection(quic::ConnectionError::of(quic::ConnectionError::Kind::TimedOut)).display(),
              "timed out");
    EXPECT_EQ(ConnectionError::connect_error(quic::ConnectError::of(quic::ConnectError::Kind::MainStream)).display(),
              "failed to acquire main stream");
}

TEST(MainStreamCommand, DebugFormNamesFieldsAndHidesTheToken) {
    // The token is 42 bytes long, so the debug form gives only that length and no part of the
    // token's content.
    const std::string token = "eyJhbGciOiJFZERTQSJ9.secret-part.signature";
    auto [tx, rx] = runtime::make_oneshot<JoinReply>();
    MainStreamCommand join = JoinRoom{token, PersistentState{"lobby", SharedBytes::from_vector({'h', 'i', 0x01}), {1.5f, -2}},
                                      std::move(tx)};
    const std::string text = main_stream_command_debug(join);
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // User data is shown as a byte string with non-printable bytes escaped, e.g. byte 1 as \x01.
    EXPECT_EQ(text, "JoinRoom { token: <42 bytes>, state: PersistentState { room_id: \"lobby\", user_data: b\"hi\\x01\", "
                    "position: (1.5, -2) }, result: Sender }");
    auto [tx2, rx2] = runtime::make_oneshot<ReconnectTokenReply>();
    EXPECT_EQ(main_stream_command_debug(GetReconnectToken{7, std::move(tx2)}),
              "GetReconnectToken { peer_id: 7, result: Sender }");
    EXPECT_EQ(main_stream_command_debug(CloseConnection{}), "Close");
}

TEST(StreamWaitingList, EitherOrderAndRefusals) {
    StreamWaitingList list;
    // Stream first: parked, then claimed without waiting.
    list.offer(1, quic::BiStream{});
    EXPECT_EQ(list.parked(), 1u);
    // The stream parked first is handed over at once by the claim, which empties the parked set.
    EXPECT_TRUE(std::holds_alternative<quic::BiStream>(list.claim(1)));
    EXPECT_EQ(list.parked(), 0u);
    // Join first: it waits; the second join for the same id is refused.
    auto first = list.claim(5);
    ASSERT_TRUE(std::holds_alternative<StreamWaitingList::Wait>(first));
    EXPECT_TRUE(std::holds_alternative<StreamWaitingList::AlreadyAwaited>(list.claim(5)));
    list.offer(5, quic::BiStream{});
    // An offer for an id that a join already waits for goes to that receiver instead of being
    // parked, so both counts stay at zero.
    EXPECT_TRUE(std::get<StreamWaitingList::Wait>(first).receiver.ready());
    EXPECT_EQ(list.awaiting(), 0u);
    // A duplicate of a parked id is dropped, the entry kept.
    list.offer(9, quic::BiStream{});
    list.offer(9, quic::BiStream{});
    EXPECT_EQ(list.parked(), 1u);
    // A join that stops waiting takes its entry out: the stream, when it comes, is parked.
    ASSERT_TRUE(std::holds_alternative<StreamWaitingList::Wait>(list.claim(11)));
    list.give_up(11);
    EXPECT_EQ(list.awaiting(), 0u);
    list.offer(11, quic::BiStream{});
    // Two parked: the one kept for id 9 and the late stream for id 11.
    EXPECT_EQ(list.parked(), 2u);
    // The acceptor's end: waiting joins wake, later claims are refused.
    auto waiting = list.claim(13);
    list.close();
    auto& w = std::get<StreamWaitingList::Wait>(waiting);
    EXPECT_TRUE(w.receiver.ready());
    EXPECT_TRUE(std::holds_alternative<StreamWaitingList::ListClosed>(list.claim(17)));
    // Closing the list also drops the streams still parked.
    EXPECT_EQ(list.parked(), 0u);
}

TEST(StreamWaitingList, UnclaimedStreamsAreBoundedInNumberAndAge) {
    core::events::CaptureEvents events;
    StreamWaitingList list;
    auto t0 = StreamWaitingList::Clock::now();
    // All kMaxParkedStreams + 10 offers carry time t0; the first 10, ids 1 to 37, are pushed out
    // by the count bound.
    for (std::uint64_t i = 0; i < kMaxParkedStreams + 10; ++i) list.offer(4 * i + 1, quic::BiStream{}, t0);
    EXPECT_EQ(list.parked(), kMaxParkedStreams);
    // The oldest went first: the newest are still there.
    EXPECT_TRUE(std::holds_alternative<quic::BiStream>(list.claim(4 * (kMaxParkedStreams + 9) + 1)));
    // Id 1 was evicted, so its claim now waits, and that wait counts as awaiting from here on.
    EXPECT_TRUE(std::holds_alternative<StreamWaitingList::Wait>(list.claim(1)));
    // A waiting join is never released; old parked streams are.
    list.offer(100001, quic::BiStream{}, t0 + kParkedStreamLife + std::chrono::seconds(1));
    // Offered after t0 + kParkedStreamLife, this stream releases everything parked at t0 and is
    // left alone in the set.
    EXPECT_EQ(list.parked(), 1u);
    EXPECT_EQ(list.awaiting(), 1u);
    // The expiry timer's step: what is due goes, and the next due time is that of the oldest left.
    const auto t1 = t0 + kParkedStreamLife + std::chrono::seconds(2);
    list.offer(100005, quic::BiStream{}, t1);
    // Trace: 100001 is due at its offer time plus kParkedStreamLife, t0 + 2L + 1 s, which is after
    // t1, so nothing is released at t1 and that time is returned; at t1 + L both 100001 and 100005
    // (due exactly then) are released.
    EXPECT_EQ(list.expire(t1), std::optional(t0 + 2 * kParkedStreamLife + std::chrono::seconds(1)));
    EXPECT_EQ(list.expire(t1 + kParkedStreamLife), std::nullopt);
    EXPECT_EQ(list.parked(), 0u);
    EXPECT_EQ(list.awaiting(), 1u);
    // At least 10 warnings, from the count evictions; expired streams may add more.
    EXPECT_GE(events.count(Level::Warn, "zarn_client_lib::connection::main_stream", "released unclaimed room stream"),
              10u);
}

TEST(Credentials, RenewalAndExpiryTimes) {
    const token::Timestamp now = *token::Timestamp::from_unix(1'800'000'000);
    auto with_exp = [](std::optional<token::Timestamp> exp) {
        auto t = std::make_shared<token::DecodedToken>();
        t->claims.exp = exp;
        return std::shared_ptr<const token::DecodedToken>(t);
    };
    using token::Duration;
    struct Case {
        const char* name;
        std::optional<token::Timestamp> exp;
        token::Timestamp renew_at, expires_at;
    };
    // Renewal comes 60 s before exp (600 gives 540); an exp already passed, even the earliest
    // timestamp, gives now + 5 s and now + 10 s; with no exp the times are taken from
    // Timestamp::max().
    const Case cases[] = {
        {"ten minutes ahead", now + Duration::seconds(600), now + Duration::seconds(540), now + Duration::seconds(600)},
        {"already expired", now - Duration::seconds(5), now + Duration::seconds(5), now + Duration::seconds(10)},
        {"no exp", std::nullopt, token::Timestamp::max() - Duration::seconds(60), token::Timestamp::max()},
        {"near the earliest time", token::Timestamp::min(), now + Duration::seconds(5), now + Duration::seconds(10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Credential cred = credential_new(with_exp(c.exp), now);
        EXPECT_EQ(cred.renew_at, c.renew_at);
        EXPECT_EQ(cred.expires_at, c.expires_at);
    }
    Credential cred = credential_new(with_exp(now + Duration::seconds(600)), now);
    cred.renew_at = now;
    // Deferring from now + 0.2 s moves renew_at one second past that moment, to now + 1.2 s.
    defer_renewal(cred, now + Duration::from_parts(0, 200'000'000));
    EXPECT_EQ(cred.renew_at, now + Duration::from_parts(1, 200'000'000));
}

TEST(Credentials, ListDropsHoldersThatAreGone) {
    CredentialList list;
    asio::io_context io;
    auto kept = register_credential(list, std::make_shared<const token::DecodedToken>(), {});
    (void)register_credential(list, std::make_shared<const token::DecodedToken>(), {});
    EXPECT_EQ(list.size(), 2u);
    // The io_context only supplies an executor and is never run.
    credential_upkeep(list, io.get_executor());
    ASSERT_EQ(list.size(), 1u);
    // List entries are weak: lock() yields the holder that is still kept.
    EXPECT_EQ(list[0].lock(), kept);
}

TEST(RoomStatus, DeliveredAsRoomStatusChangedNotification) {
    std::vector<RpcItem> items;
    auto downstream = new_downstream([&](DownstreamItem item) { items.push_back(std::get<RpcItem>(std::move(item))); });
    auto room = make_room(4);
    deliver_room_status(*downstream, room, room_protocol::RoomStatusChanged{room_protocol::RoomStatus::Joining, {}});
    deliver_room_status(*downstream, room, room_protocol::RoomStatusChanged{room_protocol::RoomStatus::Closed, "bye"});
    ASSERT_EQ(items.size(), 2u);
    // [2, "RoomStatusChanged", {"status": "Joining"}]
    Bytes joining{0x93, 0x02, 0xb1};
    for (char ch : std::string("RoomStatusChanged")) joining.push_back(static_cast<std::uint8_t>(ch));
    Bytes closed = joining;
    const Bytes status_key{0xa6, 's', 't', 'a', 't', 'u', 's'};
    joining.push_back(0x81);
    joining.insert(joining.end(), status_key.begin(), status_key.end());
    joining.insert(joining.end(), {0xa7, 'J', 'o', 'i', 'n', 'i', 'n', 'g'});
    // The Closed status carries its message, so its map holds two entries; Joining has no message
    // and its map holds only status.
    closed.push_back(0x82);
    closed.insert(closed.end(), status_key.begin(), status_key.end());
    closed.insert(closed.end(), {0xa6, 'C', 'l', 'o', 's', 'e', 'd', 0xa7, 'm', 'e', 's', 's', 'a', 'g', 'e', 0xa3, 'b', 'y', 'e'});
    EXPECT_EQ(items[0].message.to_vector(), joining);
    EXPECT_EQ(items[1].message.to_vector(), closed);
    // The delivered item keeps the very room handle that was passed in.
    EXPECT_EQ(items[0].room, room);
}

}  // namespace
}  // namespace zarn::client
