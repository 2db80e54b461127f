// Pools of real rooms against the vesk-testbed program: joining, connections shared per
// server and "cid", datagram routing by media id, and the shutdown as the server sees it.
#include "support.hpp"
#include "test_room.hpp"
#include "testbed_suite.hpp"

#include "zarn/client_lib/room.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/token/generator.hpp"

#include <condition_variable>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zarn::client::test {
namespace {

constexpr std::chrono::seconds kWait{15};

// The pool's consumer: what each room received, and every datagram.
struct Consumer {
    struct Rpc {
        std::uint64_t room;
        std::string method;  // of a call; for "RoomStatusChanged" followed by ":" and the status
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Rpc> rpcs;
    std::vector<DatagramItem> datagrams;

    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        std::lock_guard lock(mutex);
        if (auto* d = std::get_if<DatagramItem>(&item)) {
            datagrams.push_back(std::move(*d));
        } else {
            auto& rpc = std::get<RpcItem>(item);
            auto message = rpc::decode_rpc_message(rpc.message.span());
            std::string method = "?";
            if (message && std::holds_alternative<rpc::RpcCall>(*message)) {
                const auto& call = std::get<rpc::RpcCall>(*message);
                method = std::string(call.method);
                if (method == "RoomStatusChanged") {
                    auto s = room_protocol::decode_room_status_changed(call.params);
                    if (s) method += ":" + std::string(room_protocol::room_status_name(s->status));
                }
            }
            rpcs.push_back({rpc.room->id, std::move(method)});
        }
        changed.notify_all();
    });

    std::size_t count(std::uint64_t room, std::string_view method) {
        std::size_t n = 0;
        for (const auto& r : rpcs) n += r.room == room && r.method == method;
        return n;
    }
    // Waits until `pred` holds (called under the lock).
    template <class Pred>
    bool wait(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, pred);
    }
    std::vector<std::string> methods_of(std::uint64_t room) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& r : rpcs)
            if (r.room == room) out.push_back(r.method);
        return out;
    }
};

class E2E : public TestbedSuite {
protected:
    static std::uint16_t media_port() { return testbed_->port_of("media"); }
    static ConnectionKey key(const std::string& cid) {
        return ConnectionKey{server_uri(media_port(), "/"), cid};
    }

    struct Joined {
        std::shared_ptr<RoomHandle> handle;
    };
    static Joined join(ConnectionPool& pool, const std::string& uid, const std::string& cid, const std::string& room) {
        auto token = room_token(*generator_, media_port(), uid, cid, room);
        EXPECT_TRUE(token);
        NewRoom r = room_new(next_id(), pool.shared, std::nullopt, std::move(token),
                             PersistentState{room, SharedBytes::from_vector({'u'}), {0, 0}}, nullptr);
        auto [weak, id] = room_handle_downgrade(r.handle);
        spawn_room(*pool.shared, std::move(r.task), weak, id);
        return {std::move(r.handle)};
    }
    // Waits until the room's "Joined" update has been delivered.
    static bool joined(Consumer& consumer, const Joined& room) {
        return consumer.wait([&] { return consumer.count(room.handle->id, "RoomUpdated") > 0; }) &&
               current_connection(*room.handle).has_value();
    }
    static std::uint64_t own_peer(const Joined& room) {
        auto current = current_connection(*room.handle);
        return current ? current->second : 0;
    }
    // The room's own media id, as the testbed lists its peer.
    static std::uint16_t own_media(const Joined& room) {
        const std::string rooms = testbed_->control("ROOMS");
        auto at = rooms.find(fmt::format("\"peer_id\":{},", own_peer(room)));
        if (at == std::string::npos) return 0;
        at = rooms.find("\"media_id\":", at);
        if (at == std::string::npos) return 0;
        return static_cast<std::uint16_t>(std::stoi(rooms.substr(at + 11)));
    }
};

// A voice datagram header for the given media ids, with a short payload.
std::vector<std::uint8_t> voice(std::initializer_list<std::uint16_t> ids) {
    std::vector<std::uint8_t> d{0x00, 0x93, 0x01, static_cast<std::uint8_t>(0x90 | ids.size())};
    for (std::uint16_t id : ids) d.insert(d.end(), {0xcd, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
    d.insert(d.end(), {0xc4, 0x02, 0xab, 0xcd});
    return d;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

TEST_F(E2E, APoolJoinsARoomAndTheServerSeesItLeaveAtShutdown) {
    core::events::CaptureEvents events;
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    Joined room = join(pool, "alice", "c-join", "e2e-join");
    ASSERT_TRUE(joined(consumer, room));
    EXPECT_EQ(consumer.methods_of(room.handle->id),
              (std::vector<std::string>{"RoomStatusChanged:Joining", "RoomStatusChanged:Joined", "RoomUpdated"}));
    EXPECT_NE(testbed_->control("ROOMS").find("e2e-join"), std::string::npos);
    EXPECT_TRUE(room_stats(*room.handle).has_value());

    connection_pool_shutdown(std::move(pool));
    const auto methods = consumer.methods_of(room.handle->id);
    EXPECT_EQ(methods.back(), "RoomStatusChanged:Closed");
    EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "closed; closed"), 1u);
    // The server has seen the peer leave.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = testbed_->control("ROOMS").find("e2e-join") == std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << testbed_->control("ROOMS");
    EXPECT_FALSE(current_connection(*room.handle));
}

TEST_F(E2E, RoomsShareOneConnectionPerServerAndCid) {
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    Joined a = join(pool, "a", "c-share", "e2e-share-1");
    Joined b = join(pool, "b", "c-share", "e2e-share-2");
    Joined c = join(pool, "c", "c-other", "e2e-share-1");
    ASSERT_TRUE(joined(consumer, a) && joined(consumer, b) && joined(consumer, c));
    const auto ca = current_connection(*a.handle);
    const auto cb = current_connection(*b.handle);
    const auto cc = current_connection(*c.handle);
    ASSERT_TRUE(ca && cb && cc);
    EXPECT_EQ(ca->first.id, cb->first.id);
    EXPECT_NE(ca->first.id, cc->first.id);
    EXPECT_NE(ca->second, cb->second);
    connection_pool_shutdown(std::move(pool));
}

TEST_F(E2E, HundredsOfRoomsOnOneConnection) {
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    std::vector<Joined> rooms;
    for (int i = 0; i < 300; ++i) rooms.push_back(join(pool, "u" + std::to_string(i), "c-many", "e2e-many-" + std::to_string(i)));
    for (const auto& r : rooms) {
        ASSERT_TRUE(joined(consumer, r)) << r.handle->room_id << ": "
                                         << fmt::format("{}", fmt::join(consumer.methods_of(r.handle->id), ", "));
    }
    const auto first = current_connection(*rooms.front().handle);
    const auto last = current_connection(*rooms.back().handle);
    ASSERT_TRUE(first && last);
    EXPECT_EQ(first->first.id, last->first.id);
    connection_pool_shutdown(std::move(pool));
}

TEST_F(E2E, RenewalAsksTheRoomsConnectionForALaterToken) {
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    Joined room = join(pool, "renewer", "c-renew", "e2e-renew");
    ASSERT_TRUE(joined(consumer, room));
    auto holder = std::make_shared<CredentialHolder>();
    holder->room = room.handle;
    auto short_lived = room_token(*generator_, media_port(), "renewer", "c-renew", "e2e-renew", 100);
    holder->credential = credential_new(short_lived);
    const auto old_expiry = holder->credential.expires_at;
    run([&](Executor) -> asio::awaitable<void> { co_await renew_credential(holder); });
    const auto renewed = current_token(*holder);
    EXPECT_NE(renewed->text, short_lived->text);
    EXPECT_EQ(renewed->claims.rid, short_lived->claims.rid);
    EXPECT_GT(holder->credential.expires_at, old_expiry);
    // A room without a connection ends the renewal at once, leaving the token.
    connection_pool_shutdown(std::move(pool));
    run([&](Executor) -> asio::awaitable<void> { co_await renew_credential(holder); });
    EXPECT_EQ(current_token(*holder), renewed);
}

TEST_F(E2E, DatagramsAreRoutedByMediaId) {
    core::events::CaptureEvents events;
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    Joined speaker = join(pool, "speaker", "c-speak", "e2e-voice");
    ASSERT_TRUE(joined(consumer, speaker));
    Joined listener = join(pool, "listener", "c-listen", "e2e-voice");
    Joined bystander = join(pool, "bystander", "c-listen", "e2e-other");
    ASSERT_TRUE(joined(consumer, listener) && joined(consumer, bystander));
    const std::uint16_t m = own_media(speaker);

    // Sent by one room, relayed by the server, routed to the other by the speaker's media.
    room_send_datagram(*speaker.handle, voice({m}));
    ASSERT_TRUE(consumer.wait([&] { return consumer.datagrams.size() >= 1; }));
    {
        std::lock_guard lock(consumer.mutex);
        const auto& d = consumer.datagrams[0];
        EXPECT_EQ(d.media_id, m);
        EXPECT_EQ(d.peer_id, own_peer(speaker));
        EXPECT_EQ(d.room, listener.handle);
        EXPECT_EQ(d.datagram.to_vector(), voice({m}));
    }
    // A media id listed twice is delivered twice; an unknown one is warned about.
    const std::string listener_peer = std::to_string(own_peer(listener));
    EXPECT_EQ(testbed_->control("INJECT_DATAGRAM " + listener_peer + " " + hex(voice({m, 999, m}))), "OK");
    ASSERT_TRUE(consumer.wait([&] { return consumer.datagrams.size() >= 3; }));
    EXPECT_EQ(events.count(Level::Warn, kWorkerTarget, "no media source for media_id 999"), 1u);
    {
        std::lock_guard lock(consumer.mutex);
        EXPECT_EQ(consumer.datagrams[1].media_id, m);
        EXPECT_EQ(consumer.datagrams[2].media_id, m);
        EXPECT_EQ(consumer.datagrams[1].datagram.data(), consumer.datagrams[2].datagram.data());
    }
    // The listening room is dropped; its connection lives on for the bystander, and the
    // speaker's media id now has no receiver there.
    {
        std::lock_guard lock(consumer.mutex);
        consumer.datagrams.clear();  // the items hold the room
    }
    listener = {};
    EXPECT_EQ(testbed_->control("INJECT_DATAGRAM " + std::to_string(own_peer(bystander)) + " " + hex(voice({m}))),
              "OK");
    bool warned = false;
    for (int i = 0; i < 500 && !warned; ++i) {
        warned = events.count(Level::Warn, kWorkerTarget, fmt::format("no media source for media_id {}", m)) > 0;
        if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(warned);
    {
        std::lock_guard lock(consumer.mutex);
        EXPECT_TRUE(consumer.datagrams.empty());
    }
    connection_pool_shutdown(std::move(pool));
}

// A server whose QUIC layer takes datagrams, but none of a voice datagram's size (a frame
// size of 1 leaves no room for data at all, 12 leaves 3 bytes): the room joins, each datagram
// it sends is refused and counted, and the first one of the connection is reported, once,
// with why.
TEST_F(E2E, DatagramsTheServerCannotTakeAreCountedAndReportedOnce) {
    constexpr const char* kConnectionTarget = "zarn_client_lib::connection";
    struct Case {
        std::uint64_t frame_size;
        const char* why;
    };
    for (const Case& c : {Case{1, "it takes no datagrams"}, Case{12, "a datagram of 11 bytes is larger than the"}}) {
        SCOPED_TRACE(c.frame_size);
        core::events::CaptureEvents events;
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        EXPECT_EQ(testbed_->control(fmt::format("MAX_DATAGRAM_FRAME_SIZE {}", c.frame_size)), "OK");
        Joined room = join(pool, "small", fmt::format("c-small-{}", c.frame_size), "e2e-small");
        const bool was_joined = joined(consumer, room);
        EXPECT_EQ(testbed_->control("MAX_DATAGRAM_FRAME_SIZE 65535"), "OK");
        ASSERT_TRUE(was_joined);
        const std::uint16_t m = own_media(room);
        ASSERT_EQ(voice({m}).size(), 11u);
        constexpr std::uint64_t kSent = 5;
        for (std::uint64_t i = 0; i < kSent; ++i) room_send_datagram(*room.handle, voice({m}));
        std::optional<quic::Stats> stats;
        for (int i = 0; i < 2000 && !(stats && stats->datagrams_refused >= kSent); ++i) {
            stats = room_stats(*room.handle);
            if (!(stats && stats->datagrams_refused >= kSent)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->datagrams_refused, kSent);
        EXPECT_EQ(stats->datagrams_sent, 0u);
        EXPECT_EQ(events.count(Level::Warn, kConnectionTarget), 1u);
        EXPECT_EQ(events.count(Level::Warn, kConnectionTarget, "is dropped and counted as lost: "), 1u);
        EXPECT_EQ(events.count(Level::Warn, kConnectionTarget, c.why), 1u);
        connection_pool_shutdown(std::move(pool));
    }
}

// The server's max_datagram_frame_size counts a DATAGRAM frame whole: its type byte, its
// length (a varint of 1 byte up to 63 bytes of data, 2 bytes up to 16383) and the data. A
// datagram whose frame is exactly that large goes out and reaches the server; one byte more
// is refused, counted, and its WARN names the largest datagram the server takes.
TEST_F(E2E, DatagramsAtTheServersFrameLimitGoOutOrAreCountedAsRefused) {
    constexpr const char* kConnectionTarget = "zarn_client_lib::connection";
    struct Case {
        std::size_t datagram;     // bytes
        std::uint64_t frame_size;  // the server's limit
        std::size_t takes;         // the largest datagram that fits it
        bool leaves;
    };
    const Case cases[] = {
        {11, 13, 11, true},     // 1 + 1 + 11
        {11, 12, 10, false},
        {63, 65, 63, true},     // the last size with a 1-byte length
        {64, 66, 63, false},    // 64 needs a 2-byte length: 1 + 2 + 64 = 67
        {64, 67, 64, true},
        {126, 129, 126, true},  // a voice datagram of 126 bytes
        {126, 128, 125, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, frame size {}", c.datagram, c.frame_size));
        core::events::CaptureEvents events;
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        EXPECT_EQ(testbed_->control(fmt::format("MAX_DATAGRAM_FRAME_SIZE {}", c.frame_size)), "OK");
        Joined room = join(pool, "edge", fmt::format("c-edge-{}-{}", c.datagram, c.frame_size), "e2e-edge");
        const bool was_joined = joined(consumer, room);
        EXPECT_EQ(testbed_->control("MAX_DATAGRAM_FRAME_SIZE 65535"), "OK");
        ASSERT_TRUE(was_joined);
        // The voice header of the room's media, then a bin of the payload that fills the size.
        std::vector<std::uint8_t> d = voice({own_media(room)});
        d.resize(7);
        d.insert(d.end(), {0xc4, static_cast<std::uint8_t>(c.datagram - 9)});
        d.resize(c.datagram, 0xab);
        constexpr std::uint64_t kSent = 5;
        for (std::uint64_t i = 0; i < kSent; ++i) room_send_datagram(*room.handle, d);
        auto settled = [&](const std::optional<quic::Stats>& s) {
            return s && s->datagrams_sent + s->datagrams_refused >= kSent;
        };
        std::optional<quic::Stats> stats;
        for (int i = 0; i < 2000 && !settled(stats); ++i) {
            stats = room_stats(*room.handle);
            if (!settled(stats)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->datagrams_sent, c.leaves ? kSent : 0u);
        EXPECT_EQ(stats->datagrams_refused, c.leaves ? 0u : kSent);
        if (c.leaves) {
            const std::string want =
                fmt::format("\"{}\"", fmt::join(std::vector<std::string>(kSent, hex(d)), "\",\""));
            std::string recorded;
            for (int i = 0; i < 2000; ++i) {
                recorded = testbed_->control(fmt::format("RECORDED_DATAGRAMS {}", own_peer(room)));
                if (recorded == "OK [" + want + "]") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(recorded, "OK [" + want + "]");
            EXPECT_EQ(events.count(Level::Warn, kConnectionTarget), 0u);
        } else {
            EXPECT_EQ(events.count(Level::Warn, kConnectionTarget,
                                   fmt::format("a datagram of {} bytes is larger than the {} bytes it takes",
                                               c.datagram, c.takes)),
                      1u);
        }
        connection_pool_shutdown(std::move(pool));
    }
}

}  // namespace
}  // namespace zarn::client::test
