// The cipher as a room's RPC filter, both ways: what it rewrites, what it passes, what it drops,
// and how the room task awaits it while the keys of new salts are derived elsewhere.
#include "uvo/crypto/tests/crypto/hex.hpp"
#include "uvo/crypto/tests/crypto/room_fixtures.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

using namespace uvo::crypto;
using namespace uvo::crypto::test;
using Status = VeskCryptoPeerStatus;

namespace {

constexpr std::uint64_t kAlicePeer = 7;
constexpr std::uint64_t kBobPeer = 8;

rp::Peer peer(std::uint64_t id, const Bytes& user_data) {
    rp::Peer p;
    p.id = id;
    p.user_id = "user-" + std::to_string(id);
    p.user_data = user_data;
    p.medias = {rp::Media{static_cast<std::uint16_t>(id), {}, false}};
    return p;
}

Bytes room_updated_frame(std::vector<rp::RoomUpdate> updates) {
    return frame(std::nullopt, "RoomUpdated", params_of(rp::RoomUpdated{std::move(updates)}, rp::encode_room_updated));
}

rp::RoomUpdate joined(std::vector<rp::Peer> peers) {
    rp::RoomUpdate u;
    u.v = rp::RoomUpdate::Joined{rp::Room{"room", "customer", bytes_of("room data"), std::move(peers)}, {1, 2}, 99};
    return u;
}

}  // namespace

// Alice's outgoing user data and message reach Bob in plain; each crosses as an envelope.
TEST(RpcFilter, SameRoomPasswordBothWays) {
    Client alice(room_key(), 101), bob(room_key(), 102);

    // "UpdatePeer" given in array form leaves in map form with the envelope in place.
    const Bytes plain_ud = bytes_of("alice's user data");
    const auto sent = alice.out(Client::update_peer_frame(plain_ud));
    const Bytes sent_frame = replacement(sent);
    auto ud = rp::decode_update_peer(Client::params_in(sent_frame));
    ASSERT_TRUE(ud.ok());
    ASSERT_GE(ud->user_data.size(), 8u);
    EXPECT_TRUE(std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), ud->user_data.begin()));
    EXPECT_EQ(sent_frame,
              frame(std::nullopt, "UpdatePeer", params_of(rp::UpdatePeer{ud->user_data}, [](const auto& r, Bytes& o) {
                        rp::encode_update_peer(r, o);
                    })));

    // The server relays it to Bob as "PeerUpdated".
    EXPECT_EQ(bob.status(kAlicePeer), Status::Unknown);
    EXPECT_EQ(replacement(bob.in(peer_updated_frame(kAlicePeer, ud->user_data))),
              peer_updated_frame(kAlicePeer, plain_ud));
    EXPECT_EQ(bob.status(kAlicePeer), Status::Encrypted);

    // A request keeps its message id both ways.
    const auto msg = alice.out(frame(41, "SendMessage",
                                     params_of(rp::SendMessage{std::vector<std::uint64_t>{kBobPeer}, bytes_of("hi")},
                                               rp::encode_send_message)));
    auto sent_msg = rp::decode_send_message(Client::params_in(replacement(msg)));
    ASSERT_TRUE(sent_msg.ok());
    EXPECT_EQ(sent_msg->target_peer_ids, std::vector<std::uint64_t>{kBobPeer});
    EXPECT_NE(sent_msg->message, bytes_of("hi"));
    EXPECT_EQ(std::get<zarn::rpc::RpcCall>(decoded(replacement(msg))).id, std::optional<std::uint32_t>(41));

    const auto received = bob.in(
        frame(5, "MessageReceived",
              params_of(rp::MessageReceived{kAlicePeer, sent_msg->message}, rp::encode_message_received)));
    EXPECT_EQ(replacement(received),
              frame(5, "MessageReceived",
                    params_of(rp::MessageReceived{kAlicePeer, bytes_of("hi")}, rp::encode_message_received)));

    // The same envelope again is a replay: dropped.
    EXPECT_EQ(verdict_of(bob.in(frame(std::nullopt, "MessageReceived",
                                      params_of(rp::MessageReceived{kAlicePeer, sent_msg->message},
                                                rp::encode_message_received)))),
              Verdict::Drop);
}

TEST(RpcFilter, DifferentPasswordsDropAndMismatch) {
    Client alice(room_key(), 111), bob(other_key(), 112);
    const Bytes env = alice.sealed_user_data(bytes_of("secret"));
    EXPECT_EQ(verdict_of(bob.in(peer_updated_frame(kAlicePeer, env))), Verdict::Drop);
    EXPECT_EQ(bob.status(kAlicePeer), Status::PasswordMismatch);
    const Bytes msg = alice.sealed_message(bytes_of("hello"));
    EXPECT_EQ(verdict_of(bob.in(frame(std::nullopt, "MessageReceived",
                                      params_of(rp::MessageReceived{kAlicePeer, msg}, rp::encode_message_received)))),
              Verdict::Drop);
}

// Without a password the two outgoing methods leave in plain, re-written in map form.
TEST(RpcFilter, WithoutPasswordOutgoingIsRewrittenInMapForm) {
    Client plain(nullptr, 121);
    const Bytes array_form = from_hex("93 02 ab 53656e644d657373616765 92 c0 c4 02 6869");
    const Bytes map_form = from_hex(
        "93 02 ab 53656e644d657373616765 82 af 7461726765745f706565725f696473 c0 a7 6d657373616765 c4 02 6869");
    EXPECT_EQ(replacement(plain.out(array_form)), map_form);
    EXPECT_EQ(replacement(plain.out(Client::update_peer_frame(bytes_of("ud")))),
              from_hex("93 02 aa 557064617465506565 72 81 a9 757365725f64617461 c4 02 7564"));

    // A peer sending plain user data is Unencrypted; its plain messages pass, re-written.
    EXPECT_EQ(replacement(plain.in(peer_updated_frame(kAlicePeer, bytes_of("plain")))),
              peer_updated_frame(kAlicePeer, bytes_of("plain")));
    EXPECT_EQ(plain.status(kAlicePeer), Status::Unencrypted);
    // A peer sending an envelope into a room without a password is a mismatch.
    Client sealed(room_key(), 122);
    EXPECT_EQ(verdict_of(plain.in(peer_updated_frame(kBobPeer, sealed.sealed_user_data(bytes_of("x"))))),
              Verdict::Drop);
    EXPECT_EQ(plain.status(kBobPeer), Status::PasswordMismatch);
}

// What both filters pass unchanged, and what they drop.
TEST(RpcFilter, PassesAndDrops) {
    Client c(room_key(), 131);
    const Bytes response = zarn::rpc::encode_response(3, from_hex("c0")).to_vector();
    const Bytes error_response = zarn::rpc::encode_error_response(3, "nope").to_vector();
    const Bytes other = frame(std::nullopt, "SetPeerPosition", from_hex("81 a8 706f736974696f6e 92 01 02"));
    rp::PeerUpdated media_started;
    media_started.peer_id = kAlicePeer;
    media_started.update.v = rp::PeerUpdate::MediaStarted{rp::Media{4, {}, false}, {}};
    const Bytes started = frame(std::nullopt, "PeerUpdated", params_of(media_started, rp::encode_peer_updated));
    rp::RoomUpdate left;
    left.v = rp::RoomUpdate::PeerLeft{kAlicePeer};
    const Bytes only_left = room_updated_frame({left});
    const Bytes bad_params = frame(std::nullopt, "MessageReceived", from_hex("81 a1 78 01"));
    const Bytes bad_update_peer = frame(std::nullopt, "UpdatePeer", from_hex("a3 616263"));
    // User data that is no envelope from this room: plain data in a room with a password.
    const Bytes plain_user_data = peer_updated_frame(kAlicePeer, bytes_of("plain"));

    struct Case {
        const char* name;
        const Bytes& bytes;
        bool incoming;
        Verdict expected;
    };
    const Case cases[] = {
        {"response in", response, true, Verdict::Pass},
        {"response out", response, false, Verdict::Pass},
        {"error response in", error_response, true, Verdict::Pass},
        {"other method in", other, true, Verdict::Pass},
        {"other method out", other, false, Verdict::Pass},
        {"incoming method going out", plain_user_data, false, Verdict::Pass},
        {"MediaStarted", started, true, Verdict::Pass},
        {"RoomUpdated touching no peer", only_left, true, Verdict::Pass},
        {"unreadable params", bad_params, true, Verdict::Drop},
        {"unreadable UpdatePeer", bad_update_peer, false, Verdict::Drop},
        {"user data that does not open", plain_user_data, true, Verdict::Drop},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(verdict_of(k.incoming ? c.in(k.bytes) : c.out(k.bytes)), k.expected);
    }

    // A message from the server (sender 0) is re-written in map form, whatever form it came in.
    const Bytes server_msg = frame(std::nullopt, "MessageReceived", from_hex("92 00 c4 02 6f6b"));
    EXPECT_EQ(replacement(c.in(server_msg)),
              frame(std::nullopt, "MessageReceived",
                    params_of(rp::MessageReceived{0, bytes_of("ok")}, rp::encode_message_received)));
}

// In a "RoomUpdated", user data that does not open becomes empty; the rest arrives in plain.
TEST(RpcFilter, RoomUpdatedOpensEachPeer) {
    Client a(room_key(), 141), b(room_key(), 142), stranger(other_key(), 143), me(room_key(), 144);
    const Bytes a_env = a.sealed_user_data(bytes_of("from a"));
    const Bytes b_env = b.sealed_user_data(bytes_of("from b"));
    const Bytes s_env = stranger.sealed_user_data(bytes_of("from stranger"));
    rp::RoomUpdate joined_later;
    joined_later.v = rp::RoomUpdate::PeerJoined{peer(4, b_env)};

    const auto v = me.in(room_updated_frame({joined({peer(1, a_env), peer(2, s_env), peer(3, {})}), joined_later}));
    rp::RoomUpdate expected_later;
    expected_later.v = rp::RoomUpdate::PeerJoined{peer(4, bytes_of("from b"))};
    EXPECT_EQ(replacement(v), room_updated_frame({joined({peer(1, bytes_of("from a")), peer(2, {}), peer(3, {})}),
                                                  expected_later}));
    EXPECT_EQ(me.status(1), Status::Encrypted);
    EXPECT_EQ(me.status(2), Status::PasswordMismatch);
    EXPECT_EQ(me.status(3), Status::PasswordMismatch);  // plain user data in a room with a password
    EXPECT_EQ(me.status(4), Status::Encrypted);
}

// A filter whose cipher already serves another room drops every call it sees.
TEST(RpcFilter, CipherOfAnotherRoomDropsCalls) {
    Client c(room_key(), 151);
    auto foreign = make_rpc_filter(c.state, 152);
    const Bytes msg = frame(std::nullopt, "SetPeerPosition", from_hex("81 a8 706f736974696f6e 92 01 02"));
    EXPECT_EQ(verdict_of(foreign->filter_incoming(decoded(msg))), Verdict::Drop);
    EXPECT_EQ(verdict_of(foreign->filter_outgoing(decoded(msg))), Verdict::Drop);
    EXPECT_EQ(verdict_of(foreign->filter_incoming(decoded(zarn::rpc::encode_response(1, from_hex("c0")).to_vector()))),
              Verdict::Pass);
}

namespace {

// A "RoomUpdated" of `unopenable` peers with a sender salt of their own each, then peer 7 with
// `last` as its user data.
Bytes many_salts_frame(std::size_t unopenable, const Bytes& last) {
    std::vector<rp::Peer> peers;
    for (std::size_t i = 0; i < unopenable; ++i) peers.push_back(peer(1000 + i, unopenable_user_data()));
    peers.push_back(peer(7, last));
    return room_updated_frame({joined(std::move(peers))});
}

// CPU time of the whole process, in seconds.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// While the keys of many new salts are derived, the thread that awaits the filter goes on with
// other work; the verdict is the one the filter gives when it derives on its own thread.
TEST(RpcFilterAsync, KeysAreDerivedWhileTheAwaitingThreadGoesOn) {
    Client a(room_key(), 161), me(room_key(), 162), twin(room_key(), 163);
    const Bytes msg = many_salts_frame(2000, a.sealed_user_data(bytes_of("from a")));  // about 0.4 s of keys
    const zarn::rpc::RpcMessage message = decoded(msg);

    asio::io_context ctx(1);
    std::optional<FilterVerdict> verdict;
    int ticks = 0;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { verdict = co_await me.filter->filter_incoming_async(message); },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!verdict) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
                ++ticks;
            }
        },
        asio::detached);
    ctx.run();

    ASSERT_TRUE(verdict.has_value());
    EXPECT_GE(ticks, 20);
    EXPECT_EQ(replacement(*verdict), replacement(twin.in(msg)));
    EXPECT_EQ(me.status(7), Status::Encrypted);
    EXPECT_EQ(me.status(1000), Status::PasswordMismatch);
}

// A wait that ends early, by an abort (the room closes) or with its io_context (the pool shuts
// down), leaves the key thread idle at once instead of deriving the rest.
TEST(RpcFilterAsync, AnAbandonedWaitStopsItsDerivations) {
    Client me(room_key(), 164);
    const Bytes msg = many_salts_frame(30'000, {});  // about 5 s of keys
    const zarn::rpc::RpcMessage message = decoded(msg);
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "aborted" : "context destroyed");
        {
            asio::io_context ctx(1);
            auto task = zarn::runtime::spawn(ctx.get_executor(), me.filter->filter_incoming_async(message));
            ctx.run_for(std::chrono::milliseconds(200));
            ASSERT_FALSE(task.is_finished());
            if (abort) {
                task.abort();
                ctx.run_for(std::chrono::milliseconds(200));
                EXPECT_TRUE(task.is_finished());
            }
        }
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(process_cpu_seconds() - before, 0.3);
    }
}
