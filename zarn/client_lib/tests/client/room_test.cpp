// The room task against the vesk-testbed program: the direct and the gateway path, the
// gateway's refusals, reconnection after the room stream or the server goes away, token
// renewal, and the pool's shutdown staying bounded whatever the servers do.
#include "support.hpp"
#include "testbed_process.hpp"

#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/client_lib/room_task.hpp"
#include "zarn/client_lib/rpc_filter.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/token/generator.hpp"

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <cstdio>

namespace zarn::client::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = 20s;
constexpr const char* kRoomTarget = "zarn_client_lib::room";

// What the pool's consumer saw: each room's statuses and the methods of its messages.
struct Seen {
    std::string what;  // "Joining", "Joined", "Closed" or a method name
    std::optional<std::string> message;
    Clock::time_point at;
};

struct Consumer {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::vector<Seen>> rooms;

    std::shared_ptr<Downstream> downstream = new_downstream([this](DownstreamItem item) {
        auto* rpc = std::get_if<RpcItem>(&item);
        if (!rpc) return;
        auto message = rpc::decode_rpc_message(rpc->message.span());
        Seen seen{"?", std::nullopt, Clock::now()};
        if (message && std::holds_alternative<rpc::RpcCall>(*message)) {
            const auto& call = std::get<rpc::RpcCall>(*message);
            seen.what = std::string(call.method);
            if (seen.what == "RoomStatusChanged") {
                auto s = room_protocol::decode_room_status_changed(call.params);
                if (s) {
                    seen.what = std::string(room_protocol::room_status_name(s->status));
                    seen.message = s->message;
                }
            }
        }
        std::lock_guard lock(mutex);
        rooms[rpc->room->id].push_back(std::move(seen));
        changed.notify_all();
    });

    std::vector<Seen> of(std::uint64_t room) {
        std::lock_guard lock(mutex);
        return rooms[room];
    }
    std::size_t count(std::uint64_t room, std::string_view what) {
        std::size_t n = 0;
        for (const auto& s : of(room)) n += s.what == what;
        return n;
    }
    bool wait_count(std::uint64_t room, std::string_view what, std::size_t n = 1, std::chrono::seconds limit = kWait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            std::size_t k = 0;
            for (const auto& s : rooms[room]) k += s.what == what;
            return k >= n;
        });
    }
    // The statuses only, as "Joining", "Joining: text", ...
    std::vector<std::string> statuses(std::uint64_t room) {
        std::vector<std::string> out;
        for (const auto& s : of(room)) {
            if (s.what != "Joining" && s.what != "Joined" && s.what != "Closed") continue;
            out.push_back(s.message ? s.what + ": " + *s.message : s.what);
        }
        return out;
    }
};

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

class Rooms : public ::testing::Test {
public:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> args) {
        testbed_.reset();
        testbed_ = std::make_unique<TestbedProcess>(VESK_TESTBED_PATH, std::move(args));
        ASSERT_TRUE(testbed_->error().empty()) << testbed_->error();
        auto g = token::TokenGenerator::from_access_key(testbed_->field("access_key"));
        ASSERT_TRUE(g);
        generator_.emplace(std::move(g).value());
    }
    // The same program again on the same ports and with the same key.
    void restart() {
        const auto again = same_place();
        testbed_->kill();
        testbed_.reset();
        start(again);
    }
    // The arguments that start the program again on the same ports and with the same key.
    std::vector<std::string> same_place() const {
        return {"--access-key", testbed_->field("access_key"), "--media-port", std::to_string(testbed_->port_of("media")),
                "--gateway-port", std::to_string(gateway_port())};
    }
    std::uint16_t gateway_port() const {
        const std::string g = testbed_->field("gateway");
        const auto colon = g.rfind(':');
        return static_cast<std::uint16_t>(std::stoi(g.substr(colon + 1)));
    }
    std::string gateway_url() const { return testbed_->field("gateway"); }

    std::shared_ptr<const token::DecodedToken> token(const std::string& payload) const {
        auto decoded = token::token_decode_verify(generator_->sign(payload), token::NoChecks{});
        EXPECT_TRUE(decoded);
        return std::make_shared<const token::DecodedToken>(std::move(decoded).value());
    }
    // A token for the media server directly.
    std::shared_ptr<const token::DecodedToken> direct(const std::string& room, std::int64_t life = 3600,
                                                      std::uint16_t port = 0) const {
        return token(fmt::format(R"({{"uid":"u","cid":"c1","rid":"{}","adr":"127.0.0.1:{}","aud":["sfu"],"exp":{}}})",
                                 room, port ? port : testbed_->port_of("media"),
                                 token::Timestamp::now().unix_seconds() + life));
    }
    // A token for the gateway only.
    std::shared_ptr<const token::DecodedToken> for_gateway(const std::string& room, std::int64_t life = 3600) const {
        return token(fmt::format(R"({{"uid":"u","rid":"{}","aud":["gateway"],"exp":{}}})", room,
                                 token::Timestamp::now().unix_seconds() + life));
    }

    std::shared_ptr<RoomHandle> open(ConnectionPool& pool, std::shared_ptr<const token::DecodedToken> token,
                                     const std::string& room, std::optional<std::string> gateway = std::nullopt,
                                     SharedRpcFilter filter = nullptr) {
        NewRoom r = room_new(next_id(), pool.shared, std::move(gateway), std::move(token),
                             PersistentState{room, SharedBytes::from_vector({'u', '0'}), {0, 0}}, std::move(filter));
        auto [weak, id] = room_handle_downgrade(r.handle);
        spawn_room(*pool.shared, std::move(r.task), weak, id);
        return r.handle;
    }
    // The peers of a room as the testbed lists them.
    std::string rooms() { return testbed_->control("ROOMS"); }
    // The first peer id in the testbed's room list.
    std::string first_peer() {
        const std::string r = rooms();
        const auto at = r.find("\"peer_id\":");
        if (at == std::string::npos) return {};
        const auto begin = at + 10;
        return r.substr(begin, r.find_first_of(",}", begin) - begin);
    }
    void control_ok(const std::string& line) { EXPECT_EQ(testbed_->control(line).substr(0, 2), "OK") << line; }

    std::unique_ptr<TestbedProcess> testbed_;
    std::optional<token::TokenGenerator> generator_;
};

TEST_F(Rooms, DirectAndGatewayTokensJoinAndCloseOnRequest) {
    struct Case {
        const char* name;
        bool through_gateway;
        const char* gateway_mode;
    };
    for (const Case& c : {Case{"direct", false, "normal"}, Case{"gateway", true, "normal"},
                          Case{"gateway answering 500", true, "http-500"}}) {
        control_ok(std::string("GATEWAY ") + c.gateway_mode);
        control_ok("CLEAR_RECORDED");
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        auto room = c.through_gateway ? open(pool, for_gateway("r1"), "r1", gateway_url()) : open(pool, direct("r1"), "r1");
        ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated")) << c.name;
        EXPECT_TRUE(current_connection(*room).has_value()) << c.name;
        room_close(*room);
        ASSERT_TRUE(consumer.wait_count(room->id, "Closed")) << c.name;
        EXPECT_EQ(consumer.statuses(room->id),
                  (std::vector<std::string>{"Joining", "Joined", "Closed: room closed by user request"}))
            << c.name;
        const std::string requests = testbed_->control("GATEWAY_REQUESTS");
        if (c.through_gateway) {
            // One POST with the fixed body, the bearer token and the content type.
            EXPECT_NE(requests.find(R"("method":"POST","path":"/")"), std::string::npos) << requests;
            EXPECT_NE(requests.find(R"(["content-type","application/json"])"), std::string::npos) << requests;
            EXPECT_NE(requests.find(R"(["User-Agent","zarn-client-lib/1.0.0"])"), std::string::npos) << requests;
            EXPECT_NE(requests.find(R"(["authorization","Bearer ey)"), std::string::npos) << requests;
            EXPECT_NE(requests.find(R"(\"method\":\"Connect\",\"params\":{\"protocol\":\"quic\"}})"), std::string::npos)
                << requests;
        } else {
            EXPECT_EQ(requests, "OK []");
        }
        connection_pool_shutdown(std::move(pool));
    }
}

TEST_F(Rooms, GatewayRefusalsCloseTheRoomWithTheirTexts) {
    struct Case {
        std::string mode;
        std::string text;  // empty: any text (the HTTP client's own)
        bool retried;      // failures that do not count are tried three times in all
    };
    const std::vector<Case> cases = {
        {"error no such room here", "no such room here", false},
        {"error-without-message", "response is not valid", false},
        {"no-token", "response is not valid", false},
        {"not-json", "gateway returned invalid json", false},
        {"similar", "received similar token", true},
        {"drop", "", true},
    };
    for (const Case& c : cases) {
        control_ok("GATEWAY " + c.mode);
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        auto room = open(pool, for_gateway("r2"), "r2", gateway_url());
        ASSERT_TRUE(consumer.wait_count(room->id, "Closed")) << c.mode;
        const auto statuses = consumer.statuses(room->id);
        ASSERT_EQ(statuses.size(), c.retried ? 4u : 2u) << c.mode << ": " << fmt::format("{}", fmt::join(statuses, " | "));
        EXPECT_EQ(statuses.front(), "Joining");
        const auto last = consumer.of(room->id).back();
        ASSERT_TRUE(last.message);
        if (!c.text.empty()) {
            EXPECT_EQ(*last.message, c.text) << c.mode;
        }
        EXPECT_FALSE(last.message->empty());
        if (c.retried) {
            EXPECT_EQ(statuses[1], "Joining: " + *last.message);
        }
        connection_pool_shutdown(std::move(pool));
    }
    // The gateway refuses an expired bearer token; without a gateway the token is refused.
    control_ok("GATEWAY normal");
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    auto expired = open(pool, for_gateway("r3", -30), "r3", gateway_url());
    auto nowhere = open(pool, for_gateway("r3"), "r3");
    ASSERT_TRUE(consumer.wait_count(expired->id, "Closed") && consumer.wait_count(nowhere->id, "Closed"));
    EXPECT_EQ(consumer.statuses(expired->id).back(), "Closed: bearer token refused: token expired");
    EXPECT_EQ(consumer.statuses(nowhere->id).back(), "Closed: token got rejected");
    connection_pool_shutdown(std::move(pool));
}

TEST_F(Rooms, FailedAttemptsBackOffWithinTheTable) {
    // Three attempts whose failures do not count: the third starts no earlier than 100 ms
    // after the phase start and, with at most 100 + 250 ms of back-off, well within 2 s.
    control_ok("GATEWAY drop");
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    auto room = open(pool, for_gateway("r4"), "r4", gateway_url());
    ASSERT_TRUE(consumer.wait_count(room->id, "Closed"));
    const auto seen = consumer.of(room->id);
    ASSERT_EQ(consumer.statuses(room->id).size(), 4u);
    const auto took = seen.back().at - seen.front().at;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
    connection_pool_shutdown(std::move(pool));
}

TEST_F(Rooms, AHugeGatewayReplyCountsAsOneFailure) {
    // Past the reply limit the exchange fails at once, however fast the gateway sends, and
    // whether the bytes are body or framing (a chunk extension that never ends gives no body
    // byte at all).
    for (const char* mode : {"GATEWAY huge 20000001", "GATEWAY huge 300000000", "GATEWAY huge 4000000 2000000",
                             "GATEWAY endless-chunk-extension"}) {
        control_ok(mode);
        const std::string sent_before = testbed_->control("GATEWAY_SENT");
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        const auto started = Clock::now();
        auto room = open(pool, for_gateway("r12"), "r12", gateway_url());
        ASSERT_TRUE(consumer.wait_count(room->id, "Closed")) << mode;
        EXPECT_LT(Clock::now() - started, 5s) << mode;
        EXPECT_EQ(consumer.statuses(room->id),
                  (std::vector<std::string>{"Joining", "Closed: gateway reply is larger than 1048576 bytes"}))
            << mode;
        connection_pool_shutdown(std::move(pool));
        // What the endless answer got to send: the limit, and what the sockets buffer beyond it.
        const auto sent = [&](const std::string& line) {
            return std::stoull(line.substr(line.find(':') + 1));
        };
        EXPECT_LT(sent(testbed_->control("GATEWAY_SENT")) - sent(sent_before), 32ull << 20) << mode;
    }
    control_ok("GATEWAY normal");
}

TEST_F(Rooms, NoEventOrMessageShowsTheGatewayUrlsSecretsOrATokenText) {
    // A token without "adr" takes the gateway URL as the media server's address; the URL has
    // a password and a key in its query. The room joins, renews its token and closes; a second
    // room fails at a gateway that refuses connections.
    start({"--token-ttl", "30"});
    core::events::CaptureEvents events;
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    const std::string media_url =
        fmt::format("https://someone:PASSWORD42@127.0.0.1:{}/path?key=QUERYKEY42", testbed_->port_of("media"));
    auto direct_token = token(fmt::format(R"({{"uid":"u","cid":"c1","rid":"r11","aud":["sfu","gateway"],"exp":{}}})",
                                          token::Timestamp::now().unix_seconds() + 3));
    auto gateway_token = for_gateway("r11");
    auto room = open(pool, direct_token, "r11", media_url);
    auto refused = open(pool, gateway_token, "r11", "http://someone:PASSWORD42@127.0.0.1:1/path?key=QUERYKEY42");
    ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
    std::string recorded;
    for (int i = 0; i < 300 && recorded.find(hex("RequestReconnectToken")) == std::string::npos; ++i) {
        recorded = testbed_->control("RECORDED_MAIN 1");
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(recorded.find(hex("RequestReconnectToken")), std::string::npos) << recorded;
    std::this_thread::sleep_for(200ms);
    room_close(*room);
    ASSERT_TRUE(consumer.wait_count(room->id, "Closed") && consumer.wait_count(refused->id, "Closed"));
    connection_pool_shutdown(std::move(pool));

    std::vector<std::string> texts;
    for (const auto& e : events.events()) texts.push_back(e.message);
    for (auto id : {room->id, refused->id})
        for (const auto& s : consumer.statuses(id)) texts.push_back(s);
    // Every JWT of ours starts with the same Base64 header; the renewed token is one too.
    const std::string signature = direct_token->text.substr(direct_token->text.rfind('.') + 1);
    for (const auto& text : texts) {
        for (const std::string& secret : {std::string("PASSWORD42"), std::string("QUERYKEY42"), std::string("someone"),
                                          std::string("eyJ"), signature, gateway_token->text}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
        }
    }
    // The events name the server all the same.
    const std::string shown = fmt::format("connection to https://127.0.0.1:{}/path established", testbed_->port_of("media"));
    EXPECT_GE(events.count(Level::Debug, "zarn_client_lib::connection::worker", shown), 1u);
}

// A close is taken at once in every phase of a join: the attempt under way is dropped (its
// gateway request cancelled, its connection released), no later attempt starts, and nothing of
// the room reaches the server once it answers again.
TEST_F(Rooms, ACloseEndsTheRoomInEveryPhaseOfAJoin) {
    asio::io_context io;
    asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    struct Case {
        std::string name;
        std::string control;  // before the room is opened
        std::string undo;     // after the close: the server answers again
        bool gateway = false;
        bool mute_port = false;
        bool server_gone = false;  // joined, then the server stops; the close comes while the room joins again
        // A connection whose set-up the server leaves unanswered ends at its own limit; no room
        // is on it.
        bool connection_stays = false;
    };
    const std::vector<Case> cases = {
        {"gateway never answers", "GATEWAY hang", "GATEWAY normal", true},
        {"media port never answers", "", "", false, true},
        {"CONNECT unanswered", "SILENCE CONNECT on", "SILENCE CONNECT off", false, false, false, true},
        {"Hello unanswered", "SILENCE Hello on", "SILENCE Hello off", false, false, false, true},
        {"JoinRoom unanswered", "SILENCE JoinRoom on", "SILENCE JoinRoom off"},
        {"confirmation unsent", "SILENCE Joined on", "SILENCE Joined off"},
        {"server gone, joining again", "", "", false, false, true},
    };
    auto gateway_requests = [this] {
        const std::string listed = testbed_->control("GATEWAY_REQUESTS");
        std::size_t n = 0;
        for (auto at = listed.find("\"method\""); at != std::string::npos; at = listed.find("\"method\"", at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({});
        if (!c.control.empty()) control_ok(c.control);
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        auto token = c.gateway ? for_gateway("r5") : direct("r5", 3600, c.mute_port ? mute.local_endpoint().port() : 0);
        auto room = open(pool, token, "r5", c.gateway ? std::optional<std::string>(gateway_url()) : std::nullopt);
        std::vector<std::string> again;
        if (c.server_gone) {
            ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
            again = same_place();
            testbed_.reset();
            // The lost session, then failed attempts: the close lands in one or between two.
            ASSERT_TRUE(consumer.wait_count(room->id, "Joining", 4));
        } else {
            ASSERT_TRUE(consumer.wait_count(room->id, c.control == "SILENCE Joined on" ? "Joined" : "Joining"));
        }
        std::this_thread::sleep_for(300ms);
        const std::size_t requests = testbed_ ? gateway_requests() : 0;
        const auto asked = Clock::now();
        room_close(*room);
        ASSERT_TRUE(consumer.wait_count(room->id, "Closed", 1, 5s));
        EXPECT_LT(consumer.of(room->id).back().at - asked, 1s);
        const auto statuses = consumer.statuses(room->id);
        EXPECT_EQ(statuses.back(), "Closed: room closed by user request")
            << fmt::format("{}", fmt::join(statuses, " | "));
        const std::size_t joined = consumer.count(room->id, "Joined");
        if (c.server_gone) {
            start(again);
        } else if (!c.undo.empty()) {
            control_ok(c.undo);
        }
        // Longer than the longest back-off step: a room still trying would have come.
        std::this_thread::sleep_for(c.server_gone ? 3s : 1s);
        EXPECT_EQ(consumer.count(room->id, "Joined"), joined);
        EXPECT_EQ(rooms().find("peer_id"), std::string::npos) << rooms();
        EXPECT_EQ(gateway_requests(), requests);
        std::string connections;
        for (int i = 0; i < 100 && (connections = testbed_->control("CONNECTIONS")) != "OK []"; ++i)
            std::this_thread::sleep_for(20ms);
        if (!c.connection_stays) {
            EXPECT_EQ(connections, "OK []");
        }
        connection_pool_shutdown(std::move(pool));
        EXPECT_EQ(consumer.count(room->id, "Closed"), 1u);
    }
}

TEST_F(Rooms, ARoomReleasedWhileJoiningEndsAsAbandoned) {
    core::events::CaptureEvents events;
    control_ok("GATEWAY hang");
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    auto room = open(pool, for_gateway("r6"), "r6", gateway_url());
    ASSERT_TRUE(consumer.wait_count(room->id, "Joining"));
    std::this_thread::sleep_for(100ms);
    room.reset();
    const auto until = Clock::now() + 5s;
    while (events.count(Level::Debug, kRoomTarget, "room closed; room has been abandoned") == 0 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(events.count(Level::Debug, kRoomTarget, "room closed; room has been abandoned"), 1u);
    connection_pool_shutdown(std::move(pool));
}

TEST_F(Rooms, RejoinsAfterTheRoomStreamOrTheServerGoesAway) {
    struct Case {
        std::string name;
        std::function<void(Rooms&, const std::string& peer, RoomHandle& room)> act;
        std::string lost;  // the Joining message that follows, when it is known exactly
        std::chrono::seconds wait = kWait;
    };
    const std::vector<Case> cases = {
        {"finish", [](Rooms& t, const std::string& peer, RoomHandle&) { t.control_ok("FINISH " + peer); },
         "room stream was closed (no more data)"},
        {"kick", [](Rooms& t, const std::string& peer, RoomHandle&) { t.control_ok("KICK " + peer); }, ""},
        {"reset", [](Rooms& t, const std::string& peer, RoomHandle&) { t.control_ok("RESET " + peer + " 7"); }, ""},
        {"connection closed",
         [](Rooms& t, const std::string& peer, RoomHandle&) { t.control_ok("CLOSE_PEER " + peer + " 9 gone"); }, ""},
        // An application message that is no RPC envelope costs the session.
        {"not an envelope sent",
         [](Rooms&, const std::string&, RoomHandle& room) { (void)room_send_rpc(room, SharedBytes::from_vector({0x80})); },
         "room stream was closed (wrong msgpack marker FixMap(0))"},
        // A killed server says nothing: the connection ends at its idle timeout (30 s).
        {"server killed and restarted", [](Rooms& t, const std::string&, RoomHandle&) { t.restart(); }, "", 60s},
    };
    for (const Case& c : cases) {
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        auto room = open(pool, direct("r7"), "r7");
        ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated")) << c.name;
        // The latest user data and position go with the rejoin.
        msgpack::ByteBuf params;
        room_protocol::encode_update_peer(room_protocol::UpdatePeer{{'n', 'e', 'w'}}, params);
        (void)room_send_rpc(*room, rpc::encode_rpc_message(std::nullopt, "UpdatePeer", params));
        const std::vector<std::uint8_t> position{0x81, 0xa8, 'p', 'o', 's', 'i', 't', 'i', 'o', 'n', 0x92,
                                                 0xca, 0x3f, 0xc0, 0, 0, 0xca, 0x40, 0x20, 0, 0};
        (void)room_send_rpc(*room, rpc::encode_rpc_message(std::nullopt, "SetPeerPosition", position));
        const std::string peer = first_peer();
        ASSERT_FALSE(peer.empty()) << c.name;
        for (int i = 0; i < 500 && rooms().find("[1.5,2.5]") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
        c.act(*this, peer, *room);
        ASSERT_TRUE(consumer.wait_count(room->id, "Joined", 2, c.wait)) << c.name << ": "
                                                               << fmt::format("{}", fmt::join(consumer.statuses(room->id), " | "));
        const auto statuses = consumer.statuses(room->id);
        EXPECT_EQ(statuses[2].rfind("Joining: ", 0), 0u) << c.name << ": " << statuses[2];
        if (!c.lost.empty()) {
            EXPECT_EQ(statuses[2], "Joining: " + c.lost) << c.name;
        }
        // The testbed holds the rejoined peer with the data sent before.
        std::string listed;
        for (int i = 0; i < 500; ++i) {
            listed = rooms();
            if (listed.find(hex("new")) != std::string::npos) break;
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_NE(listed.find(fmt::format("\"user_data\":\"{}\"", hex("new"))), std::string::npos) << c.name << listed;
        EXPECT_NE(listed.find("[1.5,2.5]"), std::string::npos) << c.name << listed;
        connection_pool_shutdown(std::move(pool));
        EXPECT_EQ(consumer.statuses(room->id).back(), "Closed: room closed by user request") << c.name;
    }
}

TEST_F(Rooms, RefusedRejoinsCloseTheRoomWithTheLastMessage) {
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    auto room = open(pool, direct("r8"), "r8");
    ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
    control_ok("REFUSE_JOINS not today");
    control_ok("FINISH " + first_peer());
    ASSERT_TRUE(consumer.wait_count(room->id, "Closed"));
    EXPECT_EQ(consumer.statuses(room->id),
              (std::vector<std::string>{"Joining", "Joined", "Joining: room stream was closed (no more data)",
                                        "Joining: not today", "Joining: not today", "Closed: not today"}));
    connection_pool_shutdown(std::move(pool));
}

// A server that ends every session as soon as the room is in it: the rejoins are spaced by
// the back-off table, as failed attempts are, where a rejoin at once each time makes hundreds.
// Once the server stops doing it the room joins and stays; a session that has lasted past the
// short-session limit and then ends is rejoined without the back-off wait that the sessions
// before it had built up.
TEST_F(Rooms, SessionsThatEndAtOnceAreRejoinedWithBackOff) {
    core::events::CaptureEvents events;
    WorkerOptions options;
    options.short_session = 300ms;
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream, options);
    auto room = open(pool, direct("r-ending"), "r-ending");
    ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
    control_ok("END_SESSIONS finish");
    const auto start = Clock::now();
    control_ok("FINISH " + first_peer());
    std::this_thread::sleep_for(8s);
    control_ok("END_SESSIONS off");
    const auto window_end = Clock::now();
    std::size_t joins = 0;  // the first join and the rejoins within the window
    for (const Seen& s : consumer.of(room->id)) joins += s.what == "Joined" && s.at < window_end;
    // Rejoin k + 1 starts no earlier than the table's exact part for k attempts after the first.
    std::size_t bound = 1;
    while (reconnect_delay(bound - 1, 0.0f) <= window_end - start) ++bound;
    EXPECT_LE(joins - 1, bound) << "rejoins within " << std::chrono::duration<double>(window_end - start).count() << " s";
    EXPECT_GE(joins, 4u);  // the server did end the sessions
    EXPECT_GE(events.count(Level::Debug, kRoomTarget, "next attempt in "), 1u);

    // A peer that the server lists is one of a session it no longer ends; the room's statuses
    // from then on are that session's.
    std::string peer;
    for (int i = 0; i < 2000 && (peer = first_peer()).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(peer.empty());
    for (int i = 0; i < 2000 && !(current_connection(*room) && consumer.statuses(room->id).back() == "Joined"); ++i)
        std::this_thread::sleep_for(10ms);
    events.clear();
    const std::size_t statuses = consumer.statuses(room->id).size();
    std::this_thread::sleep_for(500ms);  // past the short-session limit
    EXPECT_EQ(consumer.statuses(room->id).size(), statuses);
    EXPECT_EQ(consumer.statuses(room->id).back(), "Joined");
    EXPECT_TRUE(current_connection(*room));

    // Carried on, the back-off of all these attempts would wait up to 4 s from the attempt that
    // joined; a long session starts afresh, with the rejoin at once.
    const std::size_t all = consumer.count(room->id, "Joined");
    control_ok("FINISH " + peer);
    ASSERT_TRUE(consumer.wait_count(room->id, "Joined", all + 1));
    EXPECT_EQ(events.count(Level::Debug, kRoomTarget, "next attempt in "), 0u);
    connection_pool_shutdown(std::move(pool));
}

TEST_F(Rooms, ATokenIsRenewedBeforeItExpires) {
    // Tokens of 3 s: the renewal starts 5 s after the join (the earliest), and the rejoin
    // after the original token has expired only works with the renewed one.
    start({"--token-ttl", "30"});
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    auto room = open(pool, direct("r9", 3), "r9");
    ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
    std::string recorded;
    for (int i = 0; i < 300; ++i) {
        recorded = testbed_->control("RECORDED_MAIN 1");
        if (recorded.find(hex("RequestReconnectToken")) != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(recorded.find(hex("RequestReconnectToken")), std::string::npos) << recorded;
    std::this_thread::sleep_for(200ms);
    control_ok("FINISH " + first_peer());
    ASSERT_TRUE(consumer.wait_count(room->id, "Joined", 2)) << fmt::format("{}", fmt::join(consumer.statuses(room->id), " | "));
    connection_pool_shutdown(std::move(pool));
}

// A server that never answers: each wait ends at its limit as a failed attempt that the
// retry rule counts like any other, and the room closes with a text that says what did not
// come. A join's timeout is the server's fault (it counts), a set-up's is the connection's.
TEST_F(Rooms, ARoomWhoseServerNeverAnswersCloses) {
    struct Case {
        std::string request;
        std::string text;
        bool retried;
    };
    const std::vector<Case> cases = {
        {"CONNECT", "no answer to the CONNECT request within 200 ms", true},
        {"Hello", "no answer to the main stream's Hello within 200 ms", true},
        {"JoinRoom", "no answer to JoinRoom within 200 ms", false},
    };
    WorkerOptions options;
    options.connect_answer_limit = options.hello_limit = options.join_limit = 200ms;
    for (const Case& c : cases) {
        control_ok("SILENCE " + c.request + " on");
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream, options);
        auto room = open(pool, direct("r12"), "r12");
        EXPECT_TRUE(consumer.wait_count(room->id, "Closed", 1, 10s)) << c.request;
        const std::vector<std::string> closed_at_once{"Joining", "Closed: " + c.text};
        const std::vector<std::string> retried{"Joining", "Joining: " + c.text, "Joining: " + c.text,
                                               "Closed: " + c.text};
        EXPECT_EQ(consumer.statuses(room->id), c.retried ? retried : closed_at_once) << c.request;
        control_ok("SILENCE " + c.request + " off");
        connection_pool_shutdown(std::move(pool));
    }
}

// A server that answers "JoinRoom" and opens the room stream but never confirms the join:
// the confirmation has the join's limit, and a join left unconfirmed fails as an unanswered
// "JoinRoom" does. A first join closes at once; a joined room tries three times, then closes.
TEST_F(Rooms, AJoinTheServerNeverConfirmsFailsAsAnUnansweredJoinRoom) {
    const std::string text = "no confirmation of JoinRoom within 200 ms";
    struct Case {
        const char* name;
        bool joined_first;
        std::vector<std::string> statuses;
    };
    const std::vector<Case> cases = {
        {"joined room",
         true,
         {"Joining", "Joined", "Joining: room stream was closed (no more data)", "Joined", "Joining: " + text, "Joined",
          "Joining: " + text, "Joined", "Closed: " + text}},
        {"first join", false, {"Joining", "Joined", "Closed: " + text}},
    };
    WorkerOptions options;
    options.join_limit = 200ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream, options);
        if (!c.joined_first) control_ok("SILENCE Joined on");
        auto room = open(pool, direct("r-unconfirmed"), "r-unconfirmed");
        if (c.joined_first) {
            ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated"));
            ASSERT_TRUE(current_connection(*room));
            control_ok("SILENCE Joined on");
            control_ok("FINISH " + first_peer());
        }
        const bool closed = consumer.wait_count(room->id, "Closed");
        control_ok("SILENCE Joined off");
        ASSERT_TRUE(closed) << fmt::format("{}", fmt::join(consumer.statuses(room->id), " | "));
        EXPECT_EQ(consumer.statuses(room->id), c.statuses);
        EXPECT_EQ(consumer.count(room->id, "RoomUpdated"), c.joined_first ? 1u : 0u);
        EXPECT_FALSE(current_connection(*room));
        connection_pool_shutdown(std::move(pool));
    }
}

// The join's limit counts the room stream's silence: a confirmation still arriving is waited
// for, up to the confirmation's bound, which ends a server that trickles it byte by byte.
TEST_F(Rooms, AConfirmationStillArrivingIsWaitedForUpToItsBound) {
    struct Case {
        const char* name;
        std::string control;
        std::string closed;  // empty: the room joins
        Clock::duration at_least, below;  // from Joined to Closed or to the confirmation
    };
    const std::vector<Case> cases = {
        // About 20 kB in pieces of 2 kB, one every 100 ms: 1 s, three times the silence limit.
        {"arriving in pieces", "PACE_JOINED 2000 100 20000", "", 900ms, 2500ms},
        {"trickled byte by byte", "PACE_JOINED 1 50", "no confirmation of JoinRoom within 2 s", 1900ms, 3500ms},
        {"silent", "SILENCE Joined on", "no confirmation of JoinRoom within 300 ms", 250ms, 1500ms},
    };
    WorkerOptions options;
    options.join_limit = 300ms;
    options.join_confirmation_bound = 2s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control_ok(c.control);
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream, options);
        auto room = open(pool, direct("r-paced"), "r-paced");
        const bool ended = consumer.wait_count(room->id, c.closed.empty() ? "RoomUpdated" : "Closed");
        control_ok("PACE_JOINED");
        control_ok("SILENCE Joined off");
        ASSERT_TRUE(ended) << fmt::format("{}", fmt::join(consumer.statuses(room->id), " | "));
        const auto seen = consumer.of(room->id);
        const auto joined = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.what == "Joined"; });
        ASSERT_NE(joined, seen.end());
        const auto took = seen.back().at - joined->at;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        if (c.closed.empty()) {
            EXPECT_EQ(consumer.statuses(room->id), (std::vector<std::string>{"Joining", "Joined"}));
            EXPECT_TRUE(current_connection(*room));
        } else {
            EXPECT_EQ(consumer.statuses(room->id), (std::vector<std::string>{"Joining", "Joined", "Closed: " + c.closed}));
        }
        connection_pool_shutdown(std::move(pool));
    }
}

// A filter that takes its time over each message received, as a cipher deriving the keys of
// many new peers does, on work of its own that holds up no thread.
struct SlowFilter : RpcFilter {
    std::chrono::milliseconds each;
    explicit SlowFilter(std::chrono::milliseconds d) : each(d) {}
    FilterVerdict filter_incoming(const rpc::RpcMessage&) override { return FilterPass{}; }
    asio::awaitable<FilterVerdict> filter_incoming_async(const rpc::RpcMessage&) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, each);
        co_await timer.async_wait(asio::use_awaitable);
        co_return FilterPass{};
    }
    FilterVerdict filter_outgoing(const rpc::RpcMessage&) override { return FilterPass{}; }
};

// The confirmation arrives in time, but our own work on it takes longer than the limit: the
// join is confirmed all the same, since the server's limit counts only the server's part.
TEST_F(Rooms, AConfirmationThatOurFilterHoldsPastTheLimitStillConfirms) {
    WorkerOptions options;
    options.join_limit = 200ms;
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream, options);
    auto room = open(pool, direct("r-slow-filter"), "r-slow-filter", std::nullopt, std::make_shared<SlowFilter>(600ms));
    ASSERT_TRUE(consumer.wait_count(room->id, "RoomUpdated")) << fmt::format("{}", fmt::join(consumer.statuses(room->id), " | "));
    std::this_thread::sleep_for(400ms);  // past another limit, were one still running
    EXPECT_EQ(consumer.statuses(room->id), (std::vector<std::string>{"Joining", "Joined"}));
    EXPECT_TRUE(current_connection(*room));
    connection_pool_shutdown(std::move(pool));
}

// Six rooms share a connection and their tokens are due for renewal, which the server never
// answers: a seventh join on that connection is as quick as one before the renewals began,
// well within the renewal's limit.
TEST_F(Rooms, AnUnansweredRenewalHoldsUpNoJoin) {
    Consumer consumer;
    ConnectionPool pool = connection_pool_new(consumer.downstream);
    // Tokens of 30 s: each room's renewal starts 5 s after it registered.
    std::vector<std::shared_ptr<RoomHandle>> rooms;
    for (int i = 0; i < 6; ++i) rooms.push_back(open(pool, direct(fmt::format("renewing-{}", i), 30), fmt::format("renewing-{}", i)));
    for (const auto& room : rooms) ASSERT_TRUE(consumer.wait_count(room->id, "Joined"));
    auto join_time = [&](const std::string& name) {
        const auto started = Clock::now();
        auto room = open(pool, direct(name), name);
        EXPECT_TRUE(consumer.wait_count(room->id, "Joined", 1, 60s)) << name;
        const auto took = consumer.of(room->id).back().at - started;
        room_close(*room);
        EXPECT_TRUE(consumer.wait_count(room->id, "Closed")) << name;
        return took;
    };
    const auto quiet = join_time("seventh-quiet");
    control_ok("SILENCE RequestReconnectToken on");
    std::string recorded;
    for (int i = 0; i < 300 && recorded.find(hex("RequestReconnectToken")) == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        recorded = testbed_->control("RECORDED_MAIN 1");
    }
    ASSERT_NE(recorded.find(hex("RequestReconnectToken")), std::string::npos) << recorded;
    std::this_thread::sleep_for(200ms);  // the other rooms' renewals queue up behind the first
    const auto busy = join_time("seventh-busy");
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("seventh join: %.3f ms on a quiet connection, %.3f ms while renewals wait\n", ms(quiet), ms(busy));
    EXPECT_LT(busy, std::max<Clock::duration>(20 * quiet, 1s));
    EXPECT_LT(busy, kReconnectTokenLimit / 4);
    EXPECT_EQ(testbed_->control("CONNECTIONS").find("\"id\":2"), std::string::npos) << "one connection for all";
    control_ok("SILENCE RequestReconnectToken off");
    connection_pool_shutdown(std::move(pool));
}

TEST_F(Rooms, ShutdownIsBoundedWhateverTheServersDo) {
    asio::io_context io;
    asio::ip::udp::socket mute(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    struct Case {
        std::string name;
        std::string control;  // set before the room is opened
        bool gateway;
        bool mute_port;
    };
    const std::vector<Case> cases = {
        {"gateway never answers", "GATEWAY hang", true, false},
        {"gateway streams a huge reply slowly", "GATEWAY huge 300000000 20000", true, false},
        {"media port never answers", "", false, true},
        {"CONNECT unanswered", "SILENCE CONNECT on", false, false},
        {"Hello unanswered", "SILENCE Hello on", false, false},
        {"JoinRoom unanswered", "SILENCE JoinRoom on", false, false},
    };
    for (const Case& c : cases) {
        if (!c.control.empty()) control_ok(c.control);
        Consumer consumer;
        ConnectionPool pool = connection_pool_new(consumer.downstream);
        auto token = c.gateway ? for_gateway("r10") : direct("r10", 3600, c.mute_port ? mute.local_endpoint().port() : 0);
        auto room = open(pool, token, "r10", c.gateway ? std::optional<std::string>(gateway_url()) : std::nullopt);
        ASSERT_TRUE(consumer.wait_count(room->id, "Joining")) << c.name;
        std::this_thread::sleep_for(300ms);
        const auto started = Clock::now();
        connection_pool_shutdown(std::move(pool));
        EXPECT_LT(Clock::now() - started, 2s) << c.name;
        EXPECT_EQ(consumer.statuses(room->id), (std::vector<std::string>{"Joining", "Closed: connection pool is closed"}))
            << c.name;
        start({});
    }
}

}  // namespace
}  // namespace zarn::client::test
