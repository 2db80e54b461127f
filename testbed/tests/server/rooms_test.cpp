// Rooms end to end: clients built from the transport pieces get tokens from the gateway,
// join one room on the media server, see each other, exchange messages and datagrams and
// see each other leave; and the server refuses the tokens it must refuse.
#include "raw_client.hpp"

#include "testbed/h3_server.hpp"
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/json_reader.hpp"
#include "zarn/common/token/jwt.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <gmock/gmock.h>

namespace testbed::test {
namespace {

using ::testing::HasSubstr;

class Rooms : public WithTestbed {};

// The "token" of a gateway answer's "result".
std::optional<std::string> result_token(const std::string& body) {
    // Parses the body as one JSON value. It returns the string "token" of the first top-level
    // "result" object that has one. An error answer, with no "result", gives nullopt.
    token::JsonCursor cursor(body);
    auto v = cursor.value();
    if (!v || v->type != token::JsonValue::Type::Object) return std::nullopt;
    for (const auto& m : v->members) {
        if (m.key != "result" || m.value.type != token::JsonValue::Type::Object) continue;
        for (const auto& r : m.value.members)
            if (r.key == "token" && r.value.type == token::JsonValue::Type::String) return r.value.text;
    }
    return std::nullopt;
}

token::Claims unverified_claims(const std::string& text) {
    // NoChecks lets expired tokens and tokens signed with another key decode too. A failure
    // records a test failure and gives default claims.
    auto decoded = token::token_decode_verify(text, token::NoChecks{});
    EXPECT_TRUE(decoded);
    return decoded ? decoded->claims : token::Claims{};
}

// Exchanges a gateway bearer token for a media-server token.
std::string gateway_token(Testbed& tb, const std::string& uid, const std::string& room) {
    // The bearer is signed with the testbed's key, for the Gateway audience, valid for 600 s. Any
    // failure is recorded and gives an empty string, so the caller goes on with a token the media
    // server will refuse.
    auto bearer = sign_with(tb.access_key(), claims_for(uid, room, 600, token::Audience::Gateway));
    auto reply = post_gateway(tb.gateway_url(), bearer);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().text);
    if (!reply) return {};
    EXPECT_EQ(reply->status, 200);
    auto t = result_token(reply->body);
    EXPECT_TRUE(t) << reply->body;
    return t.value_or("");
}

asio::awaitable<bool> wait_for_control(Testbed& tb, const std::string& command, const std::string& answer) {
    // At most 200 tries 25 ms apart, about 5 s of sleeping plus the time of the control calls.
    for (int i = 0; i < 200; ++i) {
        if (tb.control(command) == answer) co_return true;
        co_await sleep_for(25ms);
    }
    co_return false;
}

TEST_F(Rooms, GatewayIssuesMediaTokensForTheBearersRooms) {
    const std::string t = gateway_token(*tb, "alice", "lobby");
    const token::Claims c = unverified_claims(t);
    EXPECT_EQ(c.uid, "alice");
    EXPECT_EQ(c.rid.value.index(), 0u);
    EXPECT_TRUE(c.rid.contains("lobby"));
    // The media token names the media server's address on the loopback interface.
    EXPECT_EQ(c.adr, "127.0.0.1:" + std::to_string(tb->media_port()));
    ASSERT_TRUE(c.cid);
    EXPECT_TRUE(c.has_audience(token::Audience::Sfu, false));
    EXPECT_FALSE(c.has_audience(token::Audience::Gateway, false));
    ASSERT_TRUE(c.exp);
    // With the default options, the issued token lives well beyond 3000 s.
    EXPECT_GT(*c.exp, token::Timestamp::now() + token::Duration::seconds(3000));
    // The connection id stays the same for the whole run.
    EXPECT_EQ(unverified_claims(gateway_token(*tb, "bob", "lobby")).cid, c.cid);

    // GATEWAY_REQUESTS lists what the gateway received. The method, path, header and start of body
    // checked here are the fixed parts that post_gateway sends.
    const std::string requests = tb->control("GATEWAY_REQUESTS");
    EXPECT_THAT(requests, HasSubstr(R"("method":"POST","path":"/")"));
    EXPECT_THAT(requests, HasSubstr(R"(["content-type","application/json"])"));
    EXPECT_THAT(requests, HasSubstr(R"("body":"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Connect\")"));
}

TEST(RoomsOptions, AccessKeyAndTokenLife) {
    const std::string key = token::generate_access_key();
    // With token_ttl 5 the expiry must fall between now + 2 s and now + 6 s. The window leaves
    // room for the time between issue and check, and for rounding.
    auto started = Testbed::start({.access_key = key, .token_ttl = 5});
    ASSERT_TRUE(started) << started.error();
    auto& tb = *started.value();
    EXPECT_EQ(tb.access_key(), key);
    const token::Claims c = unverified_claims(gateway_token(tb, "u", "r"));
    ASSERT_TRUE(c.exp);
    const token::Timestamp now = token::Timestamp::now();
    EXPECT_GT(*c.exp, now + token::Duration::seconds(2));
    EXPECT_LE(*c.exp, now + token::Duration::seconds(6));
    EXPECT_FALSE(Testbed::start({.access_key = "too short"}));
}

TEST_F(Rooms, GatewayRefusesBadBearerTokens) {
    // A freshly generated key, different from the testbed's, so its signatures must not verify.
    auto other_key = token::TokenGenerator::generate().value().access_key();
    token::Claims no_room = claims_for("u", "r");
    // An empty room list.
    no_room.rid.value = std::vector<std::string>{};
    const struct {
        const char* name;
        std::string bearer;
        std::string message;
    } cases[] = {
        {"not a token", "xyz", "bearer token refused: invalid token: "},
        {"expired", sign_with(tb->access_key(), claims_for("u", "r", -5)), "bearer token refused: token expired"},
        {"other key", sign_with(other_key, claims_for("u", "r")), "bearer token refused: invalid token: "},
        {"no room", sign_with(tb->access_key(), no_room), "bearer token refused: token names no room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = post_gateway(tb->gateway_url(), c.bearer);
        ASSERT_TRUE(reply);
        // Each refusal is a JSON-RPC error with code -32000 whose message starts with the case's
        // text. For "invalid token: " only the prefix is fixed, since the rest varies with the
        // cause.
        EXPECT_THAT(reply->body, HasSubstr(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":")" + c.message));
        EXPECT_FALSE(result_token(reply->body));
    }
}

TEST_F(Rooms, TwoClientsJoinTalkAndLeave) {
    // Both media tokens are fetched before either client connects.
    run([&](Executor) -> asio::awaitable<void> {
        const std::string token_a = gateway_token(*tb, "alice", "lobby");
        const std::string token_b = gateway_token(*tb, "bob", "lobby");
        auto a = co_await connect_client(tb->media_port());
        auto b = co_await connect_client(tb->media_port());
        CO_ASSERT(a && b);

        const Bytes user_data_a{0x01}, user_data_b{0x02};
        auto joined_a = co_await a->join(token_a, "lobby", user_data_a);
        CO_ASSERT(joined_a);
        auto first = co_await a->next_update();
        CO_ASSERT(first);
        const auto* ja = std::get_if<rp::RoomUpdate::Joined>(&first->v);
        CO_ASSERT(ja);
        EXPECT_EQ(ja->own_peer_id, joined_a->peer_id);
        EXPECT_EQ(ja->room.id, "lobby");
        // Alone in the room, a sees only itself and gets one media id, which must equal the media
        // of its own peer entry.
        CO_ASSERT(ja->room.peers.size() == 1u && ja->media_ids.size() == 1u);
        EXPECT_EQ(ja->room.peers[0].user_id, "alice");
        EXPECT_EQ(ja->room.peers[0].user_data, Bytes{0x01});
        CO_ASSERT(ja->room.peers[0].medias.size() == 1u);
        const uint16_t media_a = ja->media_ids[0];
        EXPECT_EQ(ja->room.peers[0].medias[0].id, media_a);

        auto joined_b = co_await b->join(token_b, "lobby", user_data_b);
        CO_ASSERT(joined_b);
        EXPECT_NE(joined_b->peer_id, joined_a->peer_id);
        auto first_b = co_await b->next_update();
        CO_ASSERT(first_b);
        const auto* jb = std::get_if<rp::RoomUpdate::Joined>(&first_b->v);
        CO_ASSERT(jb && jb->room.peers.size() == 2u && jb->media_ids.size() == 1u);
        // b's Joined lists the peers in the order they joined, a first.
        EXPECT_EQ(jb->room.peers[0].id, joined_a->peer_id);
        EXPECT_EQ(jb->room.peers[1].id, joined_b->peer_id);
        const uint16_t media_b = jb->media_ids[0];
        EXPECT_NE(media_a, media_b);

        // The peer that was already in the room learns of the newcomer, with its user id, user
        // data and media.
        auto seen_by_a = co_await a->next_update();
        CO_ASSERT(seen_by_a);
        const auto* pj = std::get_if<rp::RoomUpdate::PeerJoined>(&seen_by_a->v);
        CO_ASSERT(pj);
        EXPECT_EQ(pj->peer.id, joined_b->peer_id);
        EXPECT_EQ(pj->peer.user_id, "bob");
        EXPECT_EQ(pj->peer.user_data, Bytes{0x02});
        CO_ASSERT(pj->peer.medias.size() == 1u);
        EXPECT_EQ(pj->peer.medias[0].id, media_b);

        // Messages: to all others, then to a listed target.
        a->send_message({0x09, 0x09});
        // A message with no targets reaches b, with a as its sender.
        auto got = co_await b->next_notification();
        CO_ASSERT(got && got->method == "MessageReceived");
        auto received = rp::decode_message_received(got->params);
        CO_ASSERT(received);
        EXPECT_EQ(received->sender_peer_id, joined_a->peer_id);
        EXPECT_EQ(received->message, (Bytes{0x09, 0x09}));
        // Here the message is aimed at a, the only target listed.
        b->send_message({0x07}, std::vector<uint64_t>{joined_a->peer_id});
        got = co_await a->next_notification();
        CO_ASSERT(got && got->method == "MessageReceived");
        received = rp::decode_message_received(got->params);
        CO_ASSERT(received);
        EXPECT_EQ(received->sender_peer_id, joined_b->peer_id);

        // User data changes reach the others.
        b->update_peer({0x05, 0x06});
        got = co_await a->next_notification();
        CO_ASSERT(got && got->method == "PeerUpdated");
        auto updated = rp::decode_peer_updated(got->params);
        CO_ASSERT(updated);
        EXPECT_EQ(updated->peer_id, joined_b->peer_id);
        const auto* ud = std::get_if<rp::PeerUpdate::UserDataChanged>(&updated->update.v);
        CO_ASSERT(ud);
        EXPECT_EQ(ud->user_data, (Bytes{0x05, 0x06}));

        // A position is recorded (as a request it is answered nil).
        Bytes position;
        rp::encode_set_peer_position(rp::SetPeerPosition{{3.0f, 4.5f, {}}}, position);
        // With message id 77 this is a request, so the answer comes back on a's room stream. The
        // ROOMS check then shows the new position and the user data as hex "01".
        a->send_room(rpc::encode_rpc_message(77u, "SetPeerPosition", position));
        auto answer = co_await a->room.next();
        CO_ASSERT(answer);
        EXPECT_EQ(*answer, (Bytes{0x94, 0x01, 0x4d, 0xc0, 0xc0}));  // [1, 77, nil, nil]
        EXPECT_THAT(tb->control("ROOMS"), HasSubstr(R"("user_id":"alice","media_id":)" + std::to_string(media_a) +
                                                    R"(,"user_data":"01","position":[3,4.5])"));

        // Datagrams go byte for byte to the other peer, never back to the sender.
        const Bytes from_a = voice_datagram(media_a, 1, {1, 2, 3});
        const Bytes from_b = voice_datagram(media_b, 2, {4, 5});
        CO_ASSERT(a->conn->send_datagram(from_a));
        auto at_b = co_await b->datagrams.next();
        CO_ASSERT(at_b);
        EXPECT_EQ(*at_b, from_a);
        CO_ASSERT(b->conn->send_datagram(from_b));
        auto at_a = co_await a->datagrams.next();
        CO_ASSERT(at_a);
        EXPECT_EQ(*at_a, from_b);
        // a's inbox is checked right after b's datagram arrives, so an echo of a's own datagram
        // would have to be there already.
        EXPECT_TRUE(a->datagrams.items.empty());

        // A reconnect token carries the same claims with a later expiry.
        auto renewed = co_await a->reconnect_token(joined_a->peer_id);
        CO_ASSERT(renewed);
        const token::Claims old_claims = unverified_claims(token_a);
        const token::Claims new_claims = unverified_claims(*renewed);
        // The renewed token must have similar claims and a later expiry. Peer id 9999 is not in
        // the room, so that request is refused.
        EXPECT_TRUE(new_claims.is_similar(old_claims));
        EXPECT_GT(*new_claims.exp, *old_claims.exp);
        auto unknown = co_await a->reconnect_token(9999);
        CO_ASSERT(!unknown);
        EXPECT_THAT(unknown.error(), HasSubstr("unknown peer"));

        const std::string rooms = tb->control("ROOMS");
        EXPECT_THAT(rooms, HasSubstr("\"peer_id\":" + std::to_string(joined_a->peer_id)));
        EXPECT_THAT(rooms, HasSubstr("\"peer_id\":" + std::to_string(joined_b->peer_id)));
        // bob shows the user data "0506" from update_peer, and the position that join() sends.
        EXPECT_THAT(rooms, HasSubstr(R"("user_id":"bob","media_id":)" + std::to_string(media_b) +
                                     R"(,"user_data":"0506","position":[1.5,-2])"));

        // A peer that finishes its room stream leaves: the other sees it, its stream ends.
        b->finish_room();
        // a sees PeerLeft for b, and the server then ends b's room stream.
        auto left = co_await a->next_update();
        CO_ASSERT(left);
        const auto* pl = std::get_if<rp::RoomUpdate::PeerLeft>(&left->v);
        CO_ASSERT(pl);
        EXPECT_EQ(pl->peer_id, joined_b->peer_id);
        EXPECT_TRUE(co_await b->room.wait_end());

        // Joining again on the same connection, then leaving with the connection.
        auto again = co_await b->join(token_b, "lobby");
        CO_ASSERT(again);
        auto rejoined = co_await a->next_update();
        CO_ASSERT(rejoined && std::holds_alternative<rp::RoomUpdate::PeerJoined>(rejoined->v));
        b->conn->close(0, "bye");
        left = co_await a->next_update();
        CO_ASSERT(left);
        pl = std::get_if<rp::RoomUpdate::PeerLeft>(&left->v);
        CO_ASSERT(pl);
        EXPECT_EQ(pl->peer_id, again->peer_id);

        a->conn->close(0, "bye");
        // The server notices closed connections in its own time, so the empty room list is polled
        // for rather than checked once.
        EXPECT_TRUE(co_await wait_for_control(*tb, "ROOMS", "OK []"));
    });
}

TEST_F(Rooms, JoinRefusesTokens) {
    auto other_key = token::TokenGenerator::generate().value().access_key();
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string error;
    };
    // Every case is refused by the server itself. "wrong room" is signed for room "other" but
    // joins "room". "no token" sends an empty token.
    const std::vector<Case> cases = {
        {"expired", sign_with(tb->access_key(), claims_for("u", "room", -5)), "token expired"},
        {"wrong key", sign_with(other_key, claims_for("u", "room")), "invalid token: "},
        {"wrong room", sign_with(tb->access_key(), claims_for("u", "other")), "token not valid for this room"},
        {"no token", std::nullopt, "token missing"},
    };
    run([&](Executor) -> asio::awaitable<void> {
        auto c = co_await connect_client(tb->media_port());
        CO_ASSERT(c);
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            rp::JoinRoomParams params{k.token, "room", {}, {0, 0, {}}};
            // main->call is used directly so the remote error can be checked. join() would wait
            // for a room stream that a refusal never sends.
            auto answer = co_await c->main->call(params, [](rpc::Bytes b) { return rp::decode_join_room_response(b); });
            CO_ASSERT(!answer && answer.error().is_remote());
            EXPECT_THAT(answer.error().display(), HasSubstr(k.error));
        }
        // No refusal leaves a room behind.
        EXPECT_EQ(tb->control("ROOMS"), "OK []");
        // A good token still joins on the same connection.
        auto joined = co_await c->join(sign_with(tb->access_key(), claims_for("u", "room")), "room");
        EXPECT_TRUE(joined) << (joined ? "" : joined.error());
    });
}

TEST_F(Rooms, RoomsAreSeparate) {
    run([&](Executor) -> asio::awaitable<void> {
        auto a = co_await connect_client(tb->media_port());
        auto b = co_await connect_client(tb->media_port());
        CO_ASSERT(a && b);
        auto ja = co_await a->join(sign_with(tb->access_key(), claims_for("a", "one")), "one");
        auto jb = co_await b->join(sign_with(tb->access_key(), claims_for("b", "two")), "two");
        CO_ASSERT(ja && jb);
        auto first_a = co_await a->next_update();
        auto first_b = co_await b->next_update();
        CO_ASSERT(first_a && first_b);
        const auto* joined_a = std::get_if<rp::RoomUpdate::Joined>(&first_a->v);
        CO_ASSERT(joined_a);
        EXPECT_EQ(joined_a->room.peers.size(), 1u);
        // Nothing of room "two" reaches room "one".
        b->send_message({0x01});
        CO_ASSERT(b->conn->send_datagram(voice_datagram(std::get<rp::RoomUpdate::Joined>(first_b->v).media_ids[0], 1)));
        // The 300 ms windows must pass with nothing from room "two". a's room inbox is empty here
        // because its Joined was already taken.
        EXPECT_FALSE(co_await a->room.next(300ms));
        EXPECT_FALSE(co_await a->datagrams.next(300ms));
    });
}

// Reads a stream until its end (finished or reset); false when it stays open past the limit.
asio::awaitable<bool> ends(quic::RecvStream& recv) {
    // Reads up to 4096 bytes at a time with a 5 s timeout, discarding the data. A timeout gives
    // false. A failed read (reset) or an empty read (finish) counts as the end and gives true.
    for (;;) {
        auto chunk = co_await zarn::runtime::timeout(5s, recv.read_some(4096));
        if (!chunk) co_return false;
        if (!*chunk || !chunk->value()) co_return true;
    }
}

TEST_F(Rooms, ServerSurvivesGarbage) {
    run([&](Executor ex) -> asio::awaitable<void> {
        auto c = co_await connect_client(tb->media_port());
        CO_ASSERT(c);
        // with_hello puts the session header and a valid Main hello in front of `tail`. The last
        // two cases therefore get past the setup before their bad bytes.
        const Bytes hello = rp::encode_rpc_message(rp::kHelloMsgid, rp::HelloParams{rp::HelloParams::Main{}}).to_vector();
        auto with_hello = [&](const Bytes& tail) {
            Bytes b;
            for (const Bytes* part : {&session_header(), &hello, &tail})
                for (uint8_t x : *part) b.push_back(x);
            return b;
        };
        const struct {
            const char* name;
            Bytes bytes;
        } streams[] = {
            {"no session header", {'G', 'E', 'T', ' ', '/'}},
            {"no Hello first", {0x40, 0x41, 0x00, 0x93, 0x02, 0xa1, 'X', 0xc0}},
            {"reserved marker", with_hello({0xc1})},
            {"a 4 GiB message", with_hello({0xc6, 0xff, 0xff, 0xff, 0xff, 0x00})},
        };
        // Each garbage input goes on a fresh bidirectional stream of the same connection. The
        // server must end that stream within 5 s and keep the connection itself open, which the
        // bad JoinRoom call on the main stream then shows.
        for (const auto& s : streams) {
            SCOPED_TRACE(s.name);
            auto bi = co_await c->conn->open_bi();
            CO_ASSERT(bi);
            CO_ASSERT(co_await bi->send.write_all(s.bytes));
            EXPECT_TRUE(co_await ends(bi->recv));
        }
        // Garbage params get an error answer on the main stream.
        auto bad_join = co_await c->main->call_raw([](uint32_t msgid) {
            return rpc::encode_rpc_message(msgid, "JoinRoom", Bytes{0x91, 0x05});
        });
        CO_ASSERT(bad_join);
        auto answer = rpc::decode_rpc_message(bad_join->span());
        CO_ASSERT(answer);
        const auto* refused = std::get_if<rpc::RpcErrorResponse>(&*answer);
        CO_ASSERT(refused);
        EXPECT_THAT(refused->text(), ::testing::StartsWith("invalid params: "));
        // Datagrams that name no media of a peer of this connection are dropped.
        // (An empty datagram cannot be sent: the QUIC layer refuses it.)
        const Bytes datagrams[] = {{0x01}, {0x40}, {0x00, 0xc1}, {0x00, 0x92, 0x01, 0x95, 1, 2, 3, 4, 5},
                                   voice_datagram(1, 1), voice_datagram(500, 1)};
        // Send results are ignored, and nothing is expected back.
        for (const auto& d : datagrams) (void)c->conn->send_datagram(d);

        // A well-behaved pair still meets and talks.
        auto a = co_await connect_client(tb->media_port());
        auto b = co_await connect_client(tb->media_port());
        CO_ASSERT(a && b);
        CO_ASSERT(co_await a->join(sign_with(tb->access_key(), claims_for("a", "r")), "r"));
        CO_ASSERT(co_await b->join(sign_with(tb->access_key(), claims_for("b", "r")), "r"));
        // For a, Joined comes first, then PeerJoined for b.
        CO_ASSERT(co_await a->next_update());  // Joined
        CO_ASSERT(co_await a->next_update());  // PeerJoined
        CO_ASSERT(co_await b->next_update());  // Joined
        b->send_message({0x01});
        auto got = co_await a->next_notification();
        CO_ASSERT(got);
        EXPECT_EQ(got->method, "MessageReceived");
        // The control port still answers after all of the above.
        EXPECT_EQ(tb->control("PING"), "OK");
        (void)ex;
    });
}

TEST_F(Rooms, GatewaySurvivesGarbage) {
    run([&](Executor ex) -> asio::awaitable<void> {
        // Each case sends raw bytes over a fresh TCP connection and compares only the first line
        // of the reply. "head too large" sends a 70000-byte header with no end to it.
        const struct {
            const char* name;
            std::string request;
            std::string status_line;
        } cases[] = {
            {"no request line", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"bad header", "POST / HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"chunked", "POST / HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"body too large", "POST / HTTP/1.1\r\ncontent-length: 99999999\r\n\r\n", "HTTP/1.1 400 Bad Request"},
            {"head too large", "POST / HTTP/1.1\r\nx: " + std::string(70000, 'a'), "HTTP/1.1 400 Bad Request"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            asio::ip::tcp::socket s(ex);
            co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), tb->gateway_port()},
                                     asio::use_awaitable);
            co_await asio::async_write(s, asio::buffer(c.request), asio::use_awaitable);
            std::string reply;
            std::error_code ec;
            for (;;) {
                char buf[1024];
                // Any error, including the end of the stream, ends the loop. When the reply holds
                // no "\r\n", find gives npos and the whole reply is compared.
                const size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                reply.append(buf, n);
            }
            EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
        }
        // A well-formed post still gets a 200 after the garbage.
        auto reply = post_gateway(tb->gateway_url(), sign_with(tb->access_key(), claims_for("u", "r")));
        CO_ASSERT(reply);
        EXPECT_EQ(reply->status, 200);
    });
}

}  // namespace
}  // namespace testbed::test
