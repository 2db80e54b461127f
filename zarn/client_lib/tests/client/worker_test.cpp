// The connection worker against a scripted in-process server: set-up, joins with the room
// stream arriving before or after the answer, the join's refusals, reconnect tokens, and
// how the worker ends.
#include "support.hpp"

#include "zarn/client_lib/connection/main_stream.hpp"
#include "zarn/client_lib/connection/worker.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"

namespace zarn::client::test {
namespace {

// A room stream opened by the server; `announce` writes its header and a first message.
struct ServerRoomStream {
    quic::BiStream stream;
    std::uint64_t id() const { return stream.send.id(); }
    asio::awaitable<void> announce() {
        Bytes b = testbed::session_header();
        const Bytes hi{0x93, 0x02, 0xa2, 'H', 'i', 0x90};  // [2, "Hi", []]
        b.insert(b.end(), hi.begin(), hi.end());
        (void)co_await stream.send.write_all(b);
    }
};

asio::awaitable<ServerRoomStream> open_room_stream(ServerSide& s) {
    auto bi = co_await s.peer->open_bi();
    EXPECT_TRUE(bi);
    co_return ServerRoomStream{std::move(bi).value()};
}

// The first message the client reads on a joined room stream.
asio::awaitable<std::string> first_message(rpc::RpcStream& stream) {
    auto m = co_await rpc::read_rpc_message(stream);
    if (!m || !m->has_value()) co_return "<none>";
    co_return escape_bytes((*m)->span());
}

TEST(Worker, SetUpAndJoinsWithTheRoomStreamBeforeOrAfterTheAnswer) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto server = quic::test::server(ex);
        const auto uri = server_uri(server->port());
        EXPECT_NE(expected_path(uri).find("?version=0.0.1&"), std::string::npos);
        auto serving = spawn_result(ex, accept_client(server, expected_path(uri)));
        Connection c = connection_new(ex, pool.shared, uri, "cid");
        EXPECT_FALSE(connection_stats(c));
        auto s = co_await joined(serving);
        CO_ASSERT(s && *s);
        ServerSide& server_side = **s;
        co_await until([&] { return connection_state(c).kind == ConnectionState::Kind::Connected; });
        EXPECT_TRUE(connection_stats(c));

        // Stream first: it is parked until the answer names it.
        auto first = send_join(c, "token-one");
        auto r1 = co_await server_side.next_request();
        CO_ASSERT(r1);
        EXPECT_EQ(r1->method, "JoinRoom");
        auto room1 = co_await open_room_stream(server_side);
        co_await room1.announce();
        co_await sleep_for(std::chrono::milliseconds(50));
        co_await server_side.answer(r1->id, native_answer(7, room1.id()));
        auto reply1 = co_await first.recv();
        CO_ASSERT(reply1 && *reply1);
        EXPECT_EQ(co_await first_message(reply1->value()), "\\x93\\x02\\xa2Hi\\x90");

        // Answer first: the join waits for the stream.
        auto second = send_join(c, "token-two");
        auto r2 = co_await server_side.next_request();
        CO_ASSERT(r2);
        auto room2 = co_await open_room_stream(server_side);
        co_await server_side.answer(r2->id, native_answer(8, room2.id()));
        co_await sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(second.ready());
        co_await room2.announce();
        auto reply2 = co_await second.recv();
        CO_ASSERT(reply2 && *reply2);
        EXPECT_EQ(co_await first_message(reply2->value()), "\\x93\\x02\\xa2Hi\\x90");

        EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "handling JoinRoom { token: <9 bytes>"), 2u);
        EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "token-"), 0u);
        EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "connection to " + uri.text() + " established"), 1u);
        server->stop();
    });
}

// A join queued while the session is set up, whose room then gives it up, never reaches the
// server; the next join goes out as usual.
TEST(Worker, AJoinGivenUpBeforeItsTurnIsNotSent) {
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto server = quic::test::server(ex);
        const auto uri = server_uri(server->port());
        auto serving = spawn_result(ex, accept_client(server, expected_path(uri)));
        Connection c = connection_new(ex, pool.shared, uri, "cid");
        { auto given_up = send_join(c, "token-given-up"); }
        auto s = co_await joined(serving);
        CO_ASSERT(s && *s);
        ServerSide& server_side = **s;
        auto live = send_join(c, "token-live");
        auto r = co_await server_side.next_request();
        CO_ASSERT(r);
        EXPECT_EQ(r->method, "JoinRoom");
        const std::string params(r->params.begin(), r->params.end());
        EXPECT_NE(params.find("token-live"), std::string::npos) << escape_bytes(r->params);
        server->stop();
    });
}

// An error answer to request `id` with `value` as its error element, whatever that value is.
Bytes error_answer(std::uint32_t id, const Bytes& value) {
    Bytes raw{0x94, 0x01, 0xce, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
              static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    raw.insert(raw.end(), value.begin(), value.end());
    raw.push_back(0xc0);
    return raw;
}

TEST(Worker, JoinRefusals) {
    struct Case {
        const char* name;
        Bytes answer;          // empty: an error answer
        std::string expected;  // the RequestError's text
        RequestError::Kind kind;
        Bytes error_value = {};  // an error answer with this value instead of a text
        bool silent = false;     // no answer at all
    };
    // An error value that is not a text is shown readably, and the main stream goes on
    // serving the cases after it.
    const Case cases[] = {
        {"error answer with a map", {}, R"({"code": 3, "why": "full"})", RequestError::Kind::Message,
         {0x82, 0xa4, 'c', 'o', 'd', 'e', 0x03, 0xa3, 'w', 'h', 'y', 0xa4, 'f', 'u', 'l', 'l'}},
        {"web form", {0x82, 0xa7, 'p', 'e', 'e', 'r', '_', 'i', 'd', 0x07, 0xa5, 't', 'o', 'k', 'e', 'n', 0xa1, 't'},
         "not a native response", RequestError::Kind::Text},
        {"stream id 2^62", native_answer(7, std::uint64_t{1} << 62), "invalid stream id", RequestError::Kind::Text},
        {"not a join answer", {0x07}, "invalid format", RequestError::Kind::Text},
        {"error answer", {}, "room is full", RequestError::Kind::Message},
        // The answer, and the stream it names, are waited for within the join's limit.
        {"no answer", {}, "no answer to JoinRoom within 1 s", RequestError::Kind::Text, {}, true},
        {"named stream never opened", native_answer(7, 1), "room stream named by JoinRoom not opened within 1 s",
         RequestError::Kind::Text},
    };
    WorkerOptions options;
    options.join_limit = std::chrono::seconds(1);
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto link = co_await link_worker(ex, pool, options);
        CO_ASSERT(link.side);
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            auto reply = send_join(link.connection);
            auto r = co_await link.side->next_request();
            CO_ASSERT(r);
            if (!k.error_value.empty()) {
                (void)co_await link.side->main.send.write_all(error_answer(r->id, k.error_value));
            } else if (!k.answer.empty()) {
                co_await link.side->answer(r->id, k.answer);
            } else if (!k.silent) {
                co_await link.side->answer_error(r->id, "room is full");
            }
            auto got = co_await reply.recv();
            CO_ASSERT(got && !*got);
            EXPECT_EQ(got->error().display(), k.expected);
            EXPECT_EQ(got->error().kind, k.kind);
        }
        // Two joins whose answers name the same stream: the second is refused, the first
        // still gets the stream; 2^62 - 1 is a valid id that is waited for.
        auto a = send_join(link.connection);
        auto ra = co_await link.side->next_request();
        auto b = send_join(link.connection);
        auto rb = co_await link.side->next_request();
        CO_ASSERT(ra && rb);
        co_await link.side->answer(rb->id, native_answer(9, (std::uint64_t{1} << 62) - 1));
        co_await link.side->answer(ra->id, native_answer(9, (std::uint64_t{1} << 62) - 1));
        auto second = co_await a.recv();
        CO_ASSERT(second && !*second);
        EXPECT_EQ(second->error().display(), "stream is already being awaited");
        EXPECT_FALSE(b.ready());
        // A join whose "JoinRoom" gets no answer.
        auto unanswered = send_join(link.connection);
        CO_ASSERT(co_await link.side->next_request());
        // The connection ends: the joins still waiting, for a stream or for an answer,
        // fail with "connection reset".
        link.side->peer->close(0, "done");
        for (auto* waiting : {&b, &unanswered}) {
            auto got = co_await waiting->recv();
            CO_ASSERT(got && !*got);
            EXPECT_EQ(got->error().display(), "connection reset");
        }
        link.server->stop();
    });
}

// The error element of an answer is a string: one that is not UTF-8 makes the answer
// undecodable, which ends the main stream's dispatch; the join fails as its calls do, and
// the connection, which can serve no join any more, is closed.
TEST(Worker, AnErrorAnswerWhoseTextIsNotUtf8IsUndecodable) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto link = co_await link_worker(ex, pool);
        CO_ASSERT(link.side);
        auto reply = send_join(link.connection);
        auto r = co_await link.side->next_request();
        CO_ASSERT(r);
        const Bytes not_utf8{0xa3, 'n', 0xff, 'o'};  // "n\xffo"
        (void)co_await link.side->main.send.write_all(error_answer(r->id, not_utf8));
        auto got = co_await reply.recv();
        CO_ASSERT(got && !*got);
        EXPECT_EQ(got->error().kind, RequestError::Kind::Io);
        EXPECT_EQ(got->error().display(), "connection reset");
        // No later join could be served on it: the connection is closed, so that the pool
        // makes a new one.
        auto why = co_await link.side->peer->closed();
        EXPECT_EQ(why.kind, quic::ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "bye");
        co_await until([&] { return connection_state(link.connection).kind == ConnectionState::Kind::Closed; });
        EXPECT_EQ(connection_state(link.connection), (ConnectionState{ConnectionState::Kind::Closed, "closed"}));
        link.server->stop();
    });
    EXPECT_EQ(events.count(Level::Warn, kWorkerTarget, "ended; closing the connection"), 1u);
    EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc",
                           "failed reading rpc message; string found to be invalid utf8: invalid utf-8 sequence of 1 "
                           "bytes from index 1"),
              1u);
}

TEST(Worker, ReconnectTokensAndTheWaitsThatCloseEnds) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto link = co_await link_worker(ex, pool);
        CO_ASSERT(link.side);
        auto ask = [&](std::uint64_t peer) {
            auto [tx, rx] = runtime::make_oneshot<ReconnectTokenReply>();
            (void)link.connection.commands.send(GetReconnectToken{peer, std::move(tx)});
            return std::move(rx);
        };
        auto t1 = ask(5);
        auto r1 = co_await link.side->next_request();
        CO_ASSERT(r1);
        EXPECT_EQ(r1->method, "RequestReconnectToken");
        EXPECT_EQ(r1->params, (Bytes{0x81, 0xa7, 'p', 'e', 'e', 'r', '_', 'i', 'd', 0x05}));
        co_await link.side->answer(r1->id, str_value("new-token"));
        auto got1 = co_await t1.recv();
        CO_ASSERT(got1 && *got1);
        EXPECT_EQ(got1->value(), "new-token");

        auto t2 = ask(5);
        auto r2 = co_await link.side->next_request();
        CO_ASSERT(r2);
        const Bytes not_a_string{0x2a};
        co_await link.side->answer(r2->id, not_a_string);
        auto got2 = co_await t2.recv();
        CO_ASSERT(got2 && !*got2);
        EXPECT_TRUE(got2->error().is_decode());

        // While a reconnect-token call waits, a join is taken all the same; the pool's close
        // ends the call at once, and the join with it.
        auto t3 = ask(6);
        auto r3 = co_await link.side->next_request();
        CO_ASSERT(r3);
        auto join = send_join(link.connection);
        auto r4 = co_await link.side->next_request();
        CO_ASSERT(r4);
        EXPECT_EQ(r4->method, "JoinRoom");
        EXPECT_FALSE(t3.ready());
        EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "handling JoinRoom"), 1u);
        auto closing = runtime::spawn(ex, close_connection(link.connection.downgrade()));
        auto got3 = co_await t3.recv();
        CO_ASSERT(got3 && !*got3);
        EXPECT_EQ(got3->error().display(), "connection reset");
        (void)co_await closing.join();
        auto dropped = co_await join.recv();
        EXPECT_TRUE(!dropped || !*dropped);
        EXPECT_EQ(connection_state(link.connection), (ConnectionState{ConnectionState::Kind::Closed, "closed"}));
        auto why = co_await link.side->peer->closed();
        EXPECT_EQ(why.kind, quic::ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "bye");
        EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "connection to " + link.uri.text() + " closed; closed"), 1u);
        // Closing a connection that has ended returns at once.
        co_await close_connection(link.connection.downgrade());
        link.server->stop();
    });
}

// A renewal never holds the command loop: while a "RequestReconnectToken" call waits, joins
// are served at once. One call is in flight per connection; the next renewal waits for it.
// A server that never answers holds a renewal only up to the limit: its reply channel is
// dropped, and a late answer to the abandoned call is ignored.
TEST(Worker, RenewalsWaitBesideTheCommandLoopOneCallAtATime) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        WorkerOptions options;
        options.reconnect_token_limit = std::chrono::milliseconds(1000);
        auto link = co_await link_worker(ex, pool, options);
        CO_ASSERT(link.side);
        auto ask = [&](std::uint64_t peer) {
            auto [tx, rx] = runtime::make_oneshot<ReconnectTokenReply>();
            (void)link.connection.commands.send(GetReconnectToken{peer, std::move(tx)});
            return std::move(rx);
        };
        auto first = ask(5);
        auto r1 = co_await link.side->next_request();
        CO_ASSERT(r1);
        EXPECT_EQ(r1->method, "RequestReconnectToken");
        auto second = ask(6);
        auto join = send_join(link.connection);
        auto r2 = co_await link.side->next_request();
        CO_ASSERT(r2);
        EXPECT_EQ(r2->method, "JoinRoom");
        co_await link.side->answer_error(r2->id, "room is full");
        auto refused = co_await join.recv();
        CO_ASSERT(refused && !*refused);
        EXPECT_EQ(refused->error().display(), "room is full");
        EXPECT_FALSE(first.ready());

        auto gave_up = co_await first.recv();
        EXPECT_FALSE(gave_up.has_value());
        EXPECT_EQ(events.count(Level::Warn, kWorkerTarget,
                               "no answer to RequestReconnectToken within 1 s; renewal given up"),
                  1u);
        // Only now does the second renewal's call go out.
        auto r3 = co_await link.side->next_request();
        CO_ASSERT(r3);
        EXPECT_EQ(r3->method, "RequestReconnectToken");
        EXPECT_EQ(r3->params, (Bytes{0x81, 0xa7, 'p', 'e', 'e', 'r', '_', 'i', 'd', 0x06}));
        co_await link.side->answer(r1->id, str_value("late-token"));
        co_await link.side->answer(r3->id, str_value("token-six"));
        auto got = co_await second.recv();
        CO_ASSERT(got && *got);
        EXPECT_EQ(got->value(), "token-six");
        EXPECT_EQ(connection_state(link.connection).kind, ConnectionState::Kind::Connected);
        co_await close_connection(link.connection.downgrade());
        link.server->stop();
    });
}

TEST(Worker, DroppingEveryHandleClosesWithBye) {
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        auto server = quic::test::server(ex);
        const auto uri = server_uri(server->port());
        auto serving = spawn_result(ex, accept_client(server, expected_path(uri)));
        auto c = std::make_optional(connection_new(ex, pool.shared, uri, "cid"));
        auto shared = c->shared;
        auto s = co_await joined(serving);
        CO_ASSERT(s && *s);
        co_await until([&] { return connection_state(*c).kind == ConnectionState::Kind::Connected; });
        c.reset();
        auto why = co_await (*s)->peer->closed();
        EXPECT_EQ(why.reason, "bye");
        co_await shared->ended.wait();
        EXPECT_EQ(shared->state, (ConnectionState{ConnectionState::Kind::Closed, "closed"}));
        server->stop();
    });
}

// A connection whose last handle goes delivers what its room streams were given first: a peer
// that reads gets every byte and the stream's end before the close; a peer that never reads,
// and so owes no acknowledgement while the rest waits for its flow-control credit, holds the
// close up until the delivery bound, not just the (much shorter) stall limit: a reader that
// pauses between bursts loses nothing.
TEST(Worker, TheLastHandleGoingDeliversTheRoomStreamsFirst) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool reads;
        std::size_t messages;
        std::size_t size;
    };
    const Case cases[] = {
        {"a peer that reads", true, 200, 1000},
        {"a peer that never reads", false, 64, 64 << 10},
    };
    WorkerOptions options;
    options.delivery_bound = 3s;
    options.delivery_stall = 200ms;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        run([&](Executor ex) -> asio::awaitable<void> {
            FakePool pool;
            auto link = co_await link_worker(ex, pool, options);
            CO_ASSERT(link.side);
            auto join = send_join(link.connection);
            auto request = co_await link.side->next_request();
            CO_ASSERT(request);
            auto room = co_await open_room_stream(*link.side);
            co_await room.announce();
            co_await link.side->answer(request->id, native_answer(7, room.id()));
            auto reply = co_await join.recv();
            CO_ASSERT(reply && *reply);
            {
                rpc::RpcStream stream = std::move(*reply).value();
                for (std::size_t i = 0; i < k.messages; ++i) {
                    (void)rpc::queue_stream_write(
                        stream.writer, SharedBytes::from_vector(Bytes(k.size, static_cast<std::uint8_t>(i))));
                }
                rpc::queue_stream_finish(stream.writer);
            }
            auto shared = link.connection.shared;
            const auto dropped = std::chrono::steady_clock::now();
            link.connection = Connection{};
            if (k.reads) {
                std::size_t got = 0;
                bool ended = false;
                for (;;) {
                    auto chunk = co_await room.stream.recv.read_some(64 << 10);
                    if (!chunk) break;
                    if (!chunk->has_value()) {
                        ended = true;
                        break;
                    }
                    got += (*chunk)->size();
                }
                EXPECT_EQ(got, k.messages * k.size);
                EXPECT_TRUE(ended);
            }
            co_await shared->ended.wait();
            const auto took = std::chrono::steady_clock::now() - dropped;
            EXPECT_LT(took, 10s);
            if (!k.reads) {
                EXPECT_GE(took, options.delivery_bound);
            }
            auto why = co_await link.side->peer->closed();
            EXPECT_EQ(why.reason, "bye");
            link.server->stop();
        });
    }
}

TEST(Worker, SetUpFailuresEndTheWorkerOnceWithTheirText) {
    struct Case {
        const char* name;
        testbed::WebTransportFaults faults;
        std::string text;
    };
    testbed::WebTransportFaults not_found;
    not_found.connect = testbed::WebTransportFaults::Connect::NotFound;
    testbed::WebTransportFaults hello_refused;
    hello_refused.hello = testbed::WebTransportFaults::Hello::Error;
    testbed::WebTransportFaults connect_silent;
    connect_silent.connect = testbed::WebTransportFaults::Connect::Silent;
    testbed::WebTransportFaults hello_silent;
    hello_silent.hello = testbed::WebTransportFaults::Hello::Silent;
    const Case cases[] = {
        {"CONNECT 404", not_found, "\"404\""},
        {"Hello refused", hello_refused, "failed to acquire main stream"},
        // A server that never answers ends the wait at its limit, and the connection with it.
        {"CONNECT unanswered", connect_silent, "no answer to the CONNECT request within 300 ms"},
        {"Hello unanswered", hello_silent, "no answer to the main stream's Hello within 300 ms"},
    };
    WorkerOptions options;
    options.connect_answer_limit = options.hello_limit = std::chrono::milliseconds(300);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            FakePool pool;
            auto server = quic::test::server(ex);
            const auto uri = server_uri(server->port());
            Connection c = connection_new(ex, pool.shared, uri, "cid", options);
            auto peer = co_await server->accept();
            CO_ASSERT(peer);
            runtime::ScopedTask<void> serving(runtime::spawn(ex, testbed::serve_webtransport(peer, expected_path(uri), k.faults)));
            auto join = send_join(c);
            co_await c.shared->ended.wait();
            const auto state = connection_state(c);
            EXPECT_EQ(state.kind, ConnectionState::Kind::Closed);
            EXPECT_NE(state.text.find(k.text), std::string::npos) << state.text;
            auto reply = co_await join.recv();
            EXPECT_FALSE(reply);
            EXPECT_EQ(events.count(Level::Debug, kWorkerTarget, "closed; "), 1u);
            // The failed set-up's QUIC connection goes with the worker, whatever the server does.
            auto closed = co_await runtime::timeout(std::chrono::seconds(5), peer->closed());
            CO_ASSERT(closed);
            EXPECT_EQ(closed->reason, "bye");
            server->stop();
        });
    }
}

// A server that fills the room-stream allowance with streams that no join takes: each is
// released at its limit, its credit comes back, and a join gets its stream.
TEST(Worker, StreamsThatNoJoinTakesGiveTheirCreditBack) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"header never completes", {0x40}},
        {"never claimed", testbed::session_header()},
    };
    WorkerOptions options;
    options.stream_header_limit = options.parked_stream_life = 200ms;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        run([&](Executor ex) -> asio::awaitable<void> {
            FakePool pool;
            auto link = co_await link_worker(ex, pool, options);
            CO_ASSERT(link.side);
            std::vector<quic::BiStream> held;
            for (std::uint64_t i = 0; i < kMaxRoomStreams; ++i) {
                auto s = co_await testbed::open_bi_with(link.side->peer, k.bytes);
                CO_ASSERT(s);
                held.push_back(std::move(s).value());
            }
            auto reply = send_join(link.connection);
            auto r = co_await link.side->next_request();
            CO_ASSERT(r);
            // Generous bounds: they only turn a hang into a failure.
            auto room = co_await runtime::timeout(10s, open_room_stream(*link.side));
            CO_ASSERT(room);
            co_await room->announce();
            co_await link.side->answer(r->id, native_answer(7, room->id()));
            auto got = co_await runtime::timeout(10s, reply.recv());
            CO_ASSERT(got && *got && **got);
            EXPECT_EQ(co_await first_message((*got)->value()), "\\x93\\x02\\xa2Hi\\x90");
            link.server->stop();
        });
    }
}

TEST(Worker, ConnectDeadlineAgainstASilentServer) {
    run([&](Executor ex) -> asio::awaitable<void> {
        FakePool pool;
        testbed::QuicServerOptions options;
        options.misbehaviour = testbed::Misbehaviour::Silent;
        auto server = quic::test::server(ex, options);
        auto started = std::chrono::steady_clock::now();
        Connection c = connection_new(ex, pool.shared, server_uri(server->port()), "cid");
        auto join = send_join(c);
        co_await c.shared->ended.wait();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(connection_state(c), (ConnectionState{ConnectionState::Kind::Closed, "timed out"}));
        EXPECT_GE(took, std::chrono::seconds(9));
        auto reply = co_await join.recv();
        EXPECT_FALSE(reply);
        server->stop();
    });
}

}  // namespace
}  // namespace zarn::client::test
