// The control protocol: each command does what it says, checked through raw clients in a
// room, through the gateway and on the control port itself.
#include "raw_client.hpp"

#include "testbed/gateway.hpp"
#include "testbed/json_text.hpp"
#include "testbed/media_server.hpp"
#include "zarn/common/token/jwt.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>

namespace testbed::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Adds helpers for tokens, pairs of joined clients and waiting on the server's recordings to the
// WithTestbed fixture, whose tb is the running testbed.
class Controls : public WithTestbed {
protected:

    // A token for uid in room, signed with the testbed's own access key.
    std::string token(const std::string& uid, const std::string& room = "room") {
        return sign_with(tb->access_key(), claims_for(uid, room));
    }

    // Two clients joined to "room", each past its own "Joined", `a` past b's "PeerJoined".
    struct Pair {
        std::shared_ptr<RawClient> a, b;
        uint16_t media_a = 0, media_b = 0;
    };
    // Yields nullopt when either connect, either join or either first update fails; the join and
    // Joined failures are also recorded as test failures.
    asio::awaitable<std::optional<Pair>> pair() {
        Pair p;
        p.a = co_await connect_client(tb->media_port());
        p.b = co_await connect_client(tb->media_port());
        if (!p.a || !p.b) co_return std::nullopt;
        // (no braced lists in these coroutine bodies: g++ 12 mishandles their lifetime)
        std::shared_ptr<RawClient>* clients[2] = {&p.a, &p.b};
        for (auto* c : clients) {
            // a joins first, so after its Joined its next update is b's PeerJoined, which the end
            // of pair consumes.
            auto joined = co_await (*c)->join(token(c == &p.a ? "a" : "b"), "room");
            EXPECT_TRUE(joined) << (joined ? "" : joined.error());
            if (!joined) co_return std::nullopt;
            auto first = co_await (*c)->next_update();
            const auto* j = first ? std::get_if<rp::RoomUpdate::Joined>(&first->v) : nullptr;
            EXPECT_TRUE(j);
            if (!j) co_return std::nullopt;
            (c == &p.a ? p.media_a : p.media_b) = j->media_ids.at(0);
        }
        auto seen = co_await p.a->next_update();
        EXPECT_TRUE(seen && std::holds_alternative<rp::RoomUpdate::PeerJoined>(seen->v));
        co_return p;
    }

    // Waits until the server has recorded `n` datagrams of the peer.
    asio::awaitable<bool> recorded_datagrams(uint64_t peer, size_t n) {
        // Polls up to 200 times, 10 ms apart, so it gives up after about 2 s plus the control
        // round trips.
        for (int i = 0; i < 200; ++i) {
            const std::string answer = tb->control("RECORDED_DATAGRAMS " + std::to_string(peer));
            size_t count = 0;
            // The answer lists each datagram as a quoted hex string, so each one adds two quotes;
            // for OK ["aa","bb"] count is 4 and count / 2 is 2.
            for (size_t at = answer.find('"'); at != std::string::npos; at = answer.find('"', at + 1)) ++count;
            if (count / 2 >= n) co_return true;
            co_await sleep_for(10ms);
        }
        co_return false;
    }
};

// Expects the next room update of c to be PeerLeft for exactly this peer.
asio::awaitable<void> expect_left(RawClient& c, uint64_t peer) {
    auto u = co_await c.next_update();
    CO_ASSERT(u);
    const auto* left = std::get_if<rp::RoomUpdate::PeerLeft>(&u->v);
    CO_ASSERT(left);
    EXPECT_EQ(left->peer_id, peer);
}

// KICK gives the kicked peer Left with PeerKicked and finishes its room stream, tells the other
// peer PeerLeft, removes it from ROOMS, and a second KICK of the same peer finds no one.
TEST_F(Controls, KickSendsLeftThenFinishes) {
    run([&](Executor) -> asio::awaitable<void> {
        auto p = co_await pair();
        CO_ASSERT(p);
        EXPECT_EQ(tb->control("KICK " + std::to_string(p->b->peer_id)), "OK");
        auto u = co_await p->b->next_update();
        CO_ASSERT(u);
        const auto* left = std::get_if<rp::RoomUpdate::Left>(&u->v);
        CO_ASSERT(left);
        EXPECT_EQ(left->reason, rp::LeaveReason::PeerKicked);
        EXPECT_TRUE(co_await p->b->room.wait_end());
        EXPECT_EQ(p->b->room.ended, "finished");
        co_await expect_left(*p->a, p->b->peer_id);
        EXPECT_THAT(tb->control("ROOMS"), Not(HasSubstr("\"peer_id\":" + std::to_string(p->b->peer_id))));
        EXPECT_EQ(tb->control("KICK " + std::to_string(p->b->peer_id)),
                  "ERR no peer " + std::to_string(p->b->peer_id) + " in a room");
    });
}

// FINISH ends b's room stream with "finished", RESET with code 7 ends it any other way; in both
// cases a sees b leave.
TEST_F(Controls, FinishAndResetEndTheRoomStream) {
    const struct {
        const char* command;
        bool finished;
    } cases[] = {{"FINISH {}", true}, {"RESET {} 7", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        run([&](Executor) -> asio::awaitable<void> {
            auto p = co_await pair();
            CO_ASSERT(p);
            std::string command = c.command;
            // Puts b's peer id in place of the {} placeholder.
            command.replace(command.find("{}"), 2, std::to_string(p->b->peer_id));
            EXPECT_EQ(tb->control(command), "OK");
            EXPECT_TRUE(co_await p->b->room.wait_end());
            EXPECT_EQ(p->b->room.ended == "finished", c.finished) << *p->b->room.ended;
            co_await expect_left(*p->a, p->b->peer_id);
        });
    }
}

TEST_F(Controls, CloseConnections) {
    const struct {
        const char* command;  // {} is b's peer id, {c} b's connection id
        std::string reason;
    } cases[] = {
        {"CLOSE_PEER {} 42 going away", "going away"},
        {"CLOSE {c} 43 closed by the test", "closed by the test"},
        {"CLOSE_ALL 44 everyone out", "everyone out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        run([&](Executor) -> asio::awaitable<void> {
            auto p = co_await pair();
            CO_ASSERT(p);
            // CONNECTIONS lists objects such as {"id":12,...,"peer_ids":[3]}; b's connection is
            // found by its peer_ids entry and then searching back to the nearest {"id": before it.
            const std::string connections = tb->control("CONNECTIONS");
            // b joined second on its own connection: the connection listing b's peer id.
            const std::string peer = std::to_string(p->b->peer_id);
            const size_t at = connections.find("\"peer_ids\":[" + peer + "]");
            CO_ASSERT(at != std::string::npos);
            // 6 is the length of {"id":, so the id runs from there to the next comma; for
            // {"id":12,"peer_ids":[3]} this gives "12".
            const size_t id_at = connections.rfind("{\"id\":", at);
            const std::string conn_id =
                connections.substr(id_at + 6, connections.find(',', id_at) - id_at - 6);
            std::string command = c.command;
            if (auto i = command.find("{}"); i != std::string::npos) command.replace(i, 2, peer);
            if (auto i = command.find("{c}"); i != std::string::npos) command.replace(i, 3, conn_id);
            EXPECT_EQ(tb->control(command), "OK");
            auto why = co_await p->b->conn->closed();
            EXPECT_THAT(why.display(), HasSubstr(c.reason));
            // CLOSE_ALL closes a's connection as well, so a is not expected to see b's PeerLeft.
            if (std::string(c.command).rfind("CLOSE_ALL", 0) != 0) co_await expect_left(*p->a, p->b->peer_id);
        });
    }
}

TEST_F(Controls, SilencedRequestsAreNotAnswered) {
    run([&](Executor) -> asio::awaitable<void> {
        // CONNECT and Hello: the client never gets its main stream.
        const char* const silenced[2] = {"CONNECT", "Hello"};
        for (const char* what : silenced) {
            SCOPED_TRACE(what);
            EXPECT_EQ(tb->control(std::string("SILENCE ") + what + " on"), "OK");
            // With the request silenced the connect does not complete within 400 ms, and the
            // timeout yields an empty result.
            auto silent = co_await zarn::runtime::timeout(400ms, RawClient::connect(tb->media_port()));
            EXPECT_FALSE(silent);
            EXPECT_EQ(tb->control(std::string("SILENCE ") + what + " off"), "OK");
            // Once the silence is off, a fresh connection gets through again.
            EXPECT_TRUE(co_await connect_client(tb->media_port()));
        }
        auto c = co_await connect_client(tb->media_port());
        CO_ASSERT(c);
        EXPECT_EQ(tb->control("SILENCE JoinRoom on"), "OK");
        auto silent_join = co_await zarn::runtime::timeout(400ms, c->join(token("c"), "room"));
        EXPECT_FALSE(silent_join);
        EXPECT_EQ(tb->control("SILENCE JoinRoom off"), "OK");
        auto joined = co_await c->join(token("c"), "room");
        CO_ASSERT(joined);

        EXPECT_EQ(tb->control("SILENCE RequestReconnectToken on"), "OK");
        auto silent_token = co_await zarn::runtime::timeout(400ms, c->reconnect_token(joined->peer_id));
        EXPECT_FALSE(silent_token);
        EXPECT_EQ(tb->control("SILENCE RequestReconnectToken off"), "OK");
        EXPECT_TRUE(co_await c->reconnect_token(joined->peer_id));

        // Joined: the join is answered and its room stream opened, but nothing confirms it.
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(silent ? "Joined silenced" : "Joined sent");
            // With Joined silenced, the join itself still succeeds but no first update arrives
            // within 400 ms.
            EXPECT_EQ(tb->control(std::string("SILENCE Joined ") + (silent ? "on" : "off")), "OK");
            auto d = co_await connect_client(tb->media_port());
            CO_ASSERT(d);
            auto answered = co_await d->join(token("d"), "room");
            CO_ASSERT(answered);
            auto first = co_await d->next_update(400ms);
            EXPECT_EQ(first.has_value(), !silent);
            if (first) {
                EXPECT_TRUE(std::holds_alternative<rp::RoomUpdate::Joined>(first->v));
            }
        }
    });
}

// REFUSE_JOINS with a text makes each join fail with exactly that text as its error; with no text
// it stops refusing.
TEST_F(Controls, RefusedJoins) {
    run([&](Executor) -> asio::awaitable<void> {
        auto c = co_await connect_client(tb->media_port());
        CO_ASSERT(c);
        EXPECT_EQ(tb->control("REFUSE_JOINS room is full"), "OK");
        auto refused = co_await c->join(token("c"), "room");
        CO_ASSERT(!refused);
        EXPECT_EQ(refused.error(), "room is full");
        EXPECT_EQ(tb->control("REFUSE_JOINS"), "OK");
        EXPECT_TRUE(co_await c->join(token("c"), "room"));
    });
}

TEST_F(Controls, DatagramImpairments) {
    // Datagrams 1..n are sent with the impairment on; then it is switched off and a last
    // datagram (n + 1) is sent. `arrival` is the order in which b receives them.
    const struct {
        const char* setting;
        int impaired;
        // Sequence numbers in the order b gets them; for drop=1 both impaired datagrams are lost
        // and only 3 arrives, for delay=1 the single impaired one comes after 2.
        std::vector<uint8_t> arrival;
    } cases[] = {
        {"drop=1", 2, {3}},
        {"duplicate=1", 2, {1, 1, 2, 2, 3}},
        // Hold and delay far longer than the steps between the sends take, even on a busy machine.
        {"reorder=1 hold_ms=3000", 2, {2, 1, 3}},
        {"delay=1 delay_ms=1500", 1, {2, 1}},
        {"drop=0 duplicate=0", 2, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        run([&](Executor) -> asio::awaitable<void> {
            auto p = co_await pair();
            CO_ASSERT(p);
            EXPECT_EQ(tb->control(std::string("DATAGRAMS ") + c.setting), "OK");
            // Each send waits until the server has recorded it, so the impaired datagrams reach
            // the server one at a time and in order before the impairment is lifted.
            for (int i = 1; i <= c.impaired; ++i) {
                CO_ASSERT(p->a->conn->send_datagram(voice_datagram(p->media_a, static_cast<uint8_t>(i))));
                CO_ASSERT(co_await recorded_datagrams(p->a->peer_id, static_cast<size_t>(i)));
            }
            // DATAGRAMS with no settings switches the impairment off, so datagram n + 1 goes
            // through unimpaired.
            EXPECT_EQ(tb->control("DATAGRAMS"), "OK");
            CO_ASSERT(p->a->conn->send_datagram(voice_datagram(p->media_a, static_cast<uint8_t>(c.impaired + 1))));
            std::vector<uint8_t> arrival;
            while (arrival.size() < c.arrival.size()) {
                // Stops early when nothing comes within 5 s, leaving arrival short so the
                // comparison below fails.
                auto d = co_await p->b->datagrams.next(5s);
                if (!d) break;
                arrival.push_back((*d)[5]);  // the sequence number
            }
            EXPECT_EQ(arrival, c.arrival);
            // Nothing may follow the expected datagrams, so an extra duplicate or a late held
            // datagram fails here.
            EXPECT_FALSE(co_await p->b->datagrams.next(200ms));
        });
    }
}

TEST_F(Controls, InjectionAndRecordings) {
    run([&](Executor) -> asio::awaitable<void> {
        auto p = co_await pair();
        CO_ASSERT(p);
        const std::string b = std::to_string(p->b->peer_id);
        // INJECT_RPC writes these bytes to b's room stream unchanged, and b must read back exactly
        // them.
        const Bytes raw_rpc{0x93, 0x02, 0xa4, 'P', 'i', 'n', 'g', 0x90};
        EXPECT_EQ(tb->control("INJECT_RPC " + b + " " + hex_text(raw_rpc)), "OK");
        auto got = co_await p->b->room.next();
        CO_ASSERT(got);
        EXPECT_EQ(*got, raw_rpc);
        const Bytes raw_datagram{0x00, 0x01, 0x02, 0x03};
        // INJECT_DATAGRAM likewise sends the bytes to b as one datagram.
        EXPECT_EQ(tb->control("INJECT_DATAGRAM " + b + " " + hex_text(raw_datagram)), "OK");
        auto d = co_await p->b->datagrams.next();
        CO_ASSERT(d);
        EXPECT_EQ(*d, raw_datagram);

        // What a peer sends is recorded as it was sent.
        p->a->send_message({0x0a});
        CO_ASSERT(co_await p->b->room.next());
        const Bytes datagram = voice_datagram(p->media_a, 9);
        CO_ASSERT(p->a->conn->send_datagram(datagram));
        CO_ASSERT(co_await p->b->datagrams.next());
        const std::string a = std::to_string(p->a->peer_id);
        // Builds locally, with no id and the same payload, the RPC message that a's send_message
        // produced, to compare with the server's recording byte for byte.
        rp::SendMessage m{std::nullopt, {0x0a}};
        Bytes params;
        rp::encode_send_message(m, params);
        const auto message = rpc::encode_rpc_message(std::nullopt, "SendMessage", params);
        EXPECT_EQ(tb->control("RECORDED_RPC " + a), "OK [\"" + hex_text(message.span()) + "\"]");
        EXPECT_EQ(tb->control("RECORDED_DATAGRAMS " + a), "OK [\"" + hex_text(datagram) + "\"]");
        const std::string main = tb->control("RECORDED_MAIN 1");  // a's connection, the first
        const auto hello = rp::encode_rpc_message(rp::kHelloMsgid, rp::HelloParams{rp::HelloParams::Main{}});
        // a's main stream recording begins with its Hello message and later holds the JoinRoom
        // method name.
        EXPECT_THAT(main, StartsWith("OK [\"" + hex_text(hello.span()) + "\","));
        EXPECT_THAT(main, HasSubstr(hex_text(std::span<const uint8_t>(Bytes{0xa8, 'J', 'o', 'i', 'n', 'R', 'o', 'o', 'm'}))));
        // CLEAR_RECORDED empties the RPC and datagram recordings alike.
        EXPECT_EQ(tb->control("CLEAR_RECORDED"), "OK");
        EXPECT_EQ(tb->control("RECORDED_RPC " + a), "OK []");
        EXPECT_EQ(tb->control("RECORDED_DATAGRAMS " + a), "OK []");
    });
}

// b joins with false as its last argument, and 2 MiB notifications are then injected for it until
// the server drops it; the test expects the peer to be gone and a to see it leave.
TEST_F(Controls, APeerThatStopsReadingIsDropped) {
    run([&](Executor) -> asio::awaitable<void> {
        auto a = co_await connect_client(tb->media_port());
        auto b = co_await connect_client(tb->media_port());
        CO_ASSERT(a && b);
        CO_ASSERT(co_await a->join(token("a"), "room"));
        CO_ASSERT(co_await a->next_update());
        const Bytes no_user_data;
        auto joined_b = co_await b->join(token("b"), "room", no_user_data, false);
        CO_ASSERT(joined_b);
        CO_ASSERT(co_await a->next_update());  // PeerJoined
        // 2 MiB notifications until more than the outbox bound waits for b.
        Bytes big{0x93, 0x02, 0xa4, 'B', 'u', 'l', 'k', 0xc6, 0x00, 0x20, 0x00, 0x00};
        // Appends 2u << 20 bytes of 0x55 after the header, that is 2,097,152 bytes.
        big.resize(big.size() + (2u << 20), 0x55);
        const std::string line = "INJECT_RPC " + std::to_string(joined_b->peer_id) + " " + hex_text(big);
        std::string answer = "OK";
        // At most 8 injections, 50 ms apart; the loop ends at the first answer other than OK,
        // which must be the "no peer" error.
        for (int i = 0; i < 8 && answer == "OK"; ++i) {
            answer = tb->control(line);
            co_await sleep_for(50ms);
        }
        EXPECT_EQ(answer, "ERR no peer " + std::to_string(joined_b->peer_id) + " in a room");
        co_await expect_left(*a, joined_b->peer_id);
    });
}

TEST_F(Controls, GatewayModes) {
    const std::string bearer = sign_with(tb->access_key(), claims_for("u", "room", 600, token::Audience::Gateway));
    const struct {
        // For huge the number is the body's length in bytes: 2 gives "[]", 7 gives "[0,0,0]", 8
        // pads that with a space, and a second number sets a rate.
        std::string command;
        long status;  // 0: the request fails
        std::string body;  // exact, or a part after "~"
    } cases[] = {
        {"GATEWAY error no way", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no way"}})"},
        {"GATEWAY error-without-message", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})"},
        {"GATEWAY no-token", 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        {"GATEWAY not-json", 200, "this is not json"},
        {"GATEWAY http-500", 500, R"(~{"jsonrpc":"2.0","id":1,"result":{"token":")"},
        {"GATEWAY drop", 0, ""},
        {"GATEWAY huge 2", 200, "[]"},
        {"GATEWAY huge 7", 200, "[0,0,0]"},
        {"GATEWAY huge 8", 200, "[ 0,0,0]"},
        {"GATEWAY huge 11 100", 200, "[0,0,0,0,0]"},  // two bytes every 20 ms
        {"GATEWAY normal", 200, R"(~{"jsonrpc":"2.0","id":1,"result":{"token":")"},
    };
    // Each mode is set, then one POST with a gateway-audience bearer checks status and body; a
    // body starting with "~" only has to appear somewhere in the reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(tb->control(c.command), "OK");
        auto reply = post_gateway(tb->gateway_url(), bearer);
        if (c.status == 0) {
            EXPECT_FALSE(reply);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, c.status);
        if (c.body.rfind("~", 0) == 0)
            EXPECT_THAT(reply->body, HasSubstr(c.body.substr(1)));
        else
            EXPECT_EQ(reply->body, c.body);
    }
    // Unknown modes and malformed huge arguments are refused with ERR and a reason, each reason
    // checked exactly.
    EXPECT_EQ(tb->control("GATEWAY no-such-mode"), "ERR unknown gateway mode no-such-mode");
    for (const char* bad : {"GATEWAY huge", "GATEWAY huge 1", "GATEWAY huge x"})
        EXPECT_EQ(tb->control(bad), "ERR length of 2 or more expected for huge") << bad;
    for (const char* bad : {"GATEWAY huge 10 0", "GATEWAY huge 10 fast"})
        EXPECT_EQ(tb->control(bad), "ERR bytes per second expected for huge") << bad;
}

// The similar mode answers with a new token whose claims are similar to the bearer's but whose exp
// differs.
TEST_F(Controls, GatewaySimilarTokenKeepsTheBearersClaims) {
    const token::Claims claims = claims_for("u", "room", 600, token::Audience::Gateway);
    EXPECT_EQ(tb->control("GATEWAY similar"), "OK");
    auto reply = post_gateway(tb->gateway_url(), sign_with(tb->access_key(), claims));
    ASSERT_TRUE(reply);
    const std::string prefix = R"({"jsonrpc":"2.0","id":1,"result":{"token":")";
    ASSERT_THAT(reply->body, StartsWith(prefix));
    // Cuts the token out of the JSON, from the end of the prefix to the next quote.
    const std::string t = reply->body.substr(prefix.size(), reply->body.find('"', prefix.size()) - prefix.size());
    auto decoded = token::token_decode_verify(t, token::NoChecks{});
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->claims.is_similar(claims));
    EXPECT_NE(decoded->claims.exp, claims.exp);
}

TEST_F(Controls, GatewayHangNeverAnswers) {
    EXPECT_EQ(tb->control("GATEWAY hang"), "OK");
    run([&](Executor ex) -> asio::awaitable<void> {
        asio::ip::tcp::socket s(ex);
        co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), tb->gateway_port()}, asio::use_awaitable);
        const std::string request = "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n{}";
        co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
        co_await sleep_for(400ms);
        // Nothing came, and the connection is still open.
        char byte;
        std::error_code ec;
        s.non_blocking(true);
        // In non-blocking mode a read on an open socket with nothing to read fails with
        // would_block and reads 0 bytes; a closed one would report end of file instead.
        EXPECT_EQ(s.read_some(asio::buffer(&byte, 1), ec), 0u);
        EXPECT_EQ(ec, asio::error::would_block);
        // The gateway still recorded the request it never answered.
        EXPECT_THAT(tb->control("GATEWAY_REQUESTS"), HasSubstr(R"("body":"{}")"));
    });
}

TEST_F(Controls, CommandsAndTheirErrors) {
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"PING", "OK"},
        {"ROOMS", "OK []"},
        {"", "ERR empty command"},
        {"NOPE", "ERR unknown command NOPE"},
        {"KICK", "ERR too few arguments for KICK"},
        {"KICK x", "ERR peer id expected"},
        {"KICK 77", "ERR no peer 77 in a room"},
        {"RESET 77 x", "ERR code expected"},
        {"CLOSE 77 0", "ERR no connection 77"},
        {"SILENCE Foo on", "ERR unknown request Foo"},
        {"SILENCE Hello maybe", "ERR on or off expected"},
        {"DATAGRAMS drop=2", "ERR rate from 0 to 1 expected for drop"},
        {"DATAGRAMS loss=0.5", "ERR unknown key loss"},
        {"DATAGRAMS drop", "ERR key=value expected: drop"},
        {"INJECT_RPC 77 zz", "ERR hexadecimal bytes expected"},
        {"INJECT_DATAGRAM 77 00", "ERR no peer 77 in a room"},
        {"RECORDED_RPC 77", "ERR nothing recorded for peer 77"},
        {"DATAGRAMS drop=0.25 delay=0.5 delay_ms=20 seed=3", "OK"},
    };
    // Each line runs on its own; none of the failing commands changes the state the later ones
    // see.
    for (const auto& c : cases) EXPECT_EQ(tb->control(c.line), c.answer) << c.line;
    // INFO answers OK followed by the program's start line.
    EXPECT_EQ(tb->control("INFO"), "OK " + tb->start_line());
    // The typed controls behind the commands.
    EXPECT_EQ(tb->control("GATEWAY error nope"), "OK");
    EXPECT_TRUE(tb->with_servers([](MediaServer& media, Gateway& gateway) {
        EXPECT_EQ(gateway.mode(), GatewayMode::Error);
        EXPECT_DOUBLE_EQ(media.impairment().drop, 0.25);
        EXPECT_EQ(media.impairment().delay_by, 20ms);
        EXPECT_TRUE(media.rooms().empty());
    }));
}

TEST_F(Controls, LineProtocolOnTheControlPort) {
    run([&](Executor ex) -> asio::awaitable<void> {
        asio::ip::tcp::socket s(ex);
        co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), tb->control_port()}, asio::use_awaitable);
        // Two commands in one write, the second with a CR LF line end.
        const std::string lines = "PING\nROOMS\r\nBAD\n";
        co_await asio::async_write(s, asio::buffer(lines), asio::use_awaitable);
        asio::streambuf in;
        std::vector<std::string> answers;
        while (answers.size() < 3) {
            // read_until may read past the first newline into in; getline then takes one line, and
            // the streambuf keeps the rest for the next round.
            co_await asio::async_read_until(s, in, '\n', asio::use_awaitable);
            std::istream stream(&in);
            std::string line;
            std::getline(stream, line);
            answers.push_back(line);
        }
        // The CR LF command is answered like the LF one, and an unknown command gets its error
        // line without ending the session.
        EXPECT_EQ(answers, (std::vector<std::string>{"OK", "OK []", "ERR unknown command BAD"}));
    });
}

}  // namespace
}  // namespace testbed::test
