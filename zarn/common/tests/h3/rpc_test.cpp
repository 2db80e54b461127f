/*
 * Tests the RPC layer that runs over QUIC streams and WebTransport sessions. The tests cover
 * opening a stream with a "Hello" exchange, matching answers to calls by msgid, handling
 * unsolicited traffic, holding back refusals under flow control, shutting the writer down and
 * counting what it failed to deliver, and whole sessions against the testbed server. Each test
 * runs a coroutine through run() and gets a client and peer from connect_pair. open_main opens a
 * client stream and answers its Hello from the server side, and start_rpc turns that stream into a
 * handle whose requests the test answers by writing raw bytes. Most tests end with p.stop(), and
 * several count WARN events captured by CaptureEvents.
 */
#include "support.hpp"

#include "zarn/common/session/bi_streams.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/runtime/task.hpp"

#include <set>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zarn::h3test {
namespace {

using namespace testbed;
using room_protocol::HelloParams;
using room_protocol::RequestReconnectTokenParams;

// Hello params for the main stream, used by most of the opens below.
const HelloParams kMainHello{HelloParams::Main{}};

// Builds the raw bytes of a successful answer that carries msgid id and the text s. The id is cast
// to one byte, so callers pass only small msgids (0, 1 or 2 here). The text length is OR'd into
// the low bits of 0xa0, so s must be shorter than 32 bytes or the header byte changes.
Bytes str_result(uint32_t id, std::string_view s) {
    return concat({{0x94, 0x01, static_cast<uint8_t>(id), 0xc0, static_cast<uint8_t>(0xa0 | s.size())},
                   text_bytes(s)});
}

// Waits on a fresh 5 ms timer `rounds` times, which is about 100 ms at the default of 20. This
// lets other tasks on ex run. It waits on time, not on a condition, so callers that need an event
// loop call it repeatedly.
asio::awaitable<void> settle(Executor ex, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
    }
}

// The msgid of a request the server read.
uint32_t request_id(const Bytes& m) {
    auto call = rpc::decode_rpc_message(m);
    EXPECT_TRUE(call);
    // Only a call that carries an id is accepted; a notification or a response leaves c null.
    const auto* c = call ? std::get_if<rpc::RpcCall>(&*call) : nullptr;
    EXPECT_TRUE(c && c->id);
    // Returns 0xffffffff when no id was found, after the EXPECTs above have already marked the
    // test failed.
    return c && c->id ? *c->id : 0xffffffff;
}

// Makes one RequestReconnectToken call with peer id 7 and decodes the result as an owned string.
// The handle is taken by value, so each spawned task holds its own copy.
asio::awaitable<core::Result<std::string, rpc::RpcError>> call_token(rpc::RpcHandle handle) {
    co_return co_await handle.call(RequestReconnectTokenParams{7},
                                   [](rpc::Bytes b) { return room_protocol::decode_owned_string(b); });
}

// A client stream opened with the main "Hello" and accepted by the server.
struct OpenStreams {
    // The client end, already past the Hello exchange.
    rpc::RpcStream client;
    // The server's end of the same stream; its hello field holds the bytes of the client's Hello.
    SessionStream server;
};

// The server's accept and the client's open are spawned together because the open waits for a
// Hello answer that the server sends only after it accepts. after_hello is appended to that
// answer. On failure it records the error through EXPECT and returns nullopt, so callers only need
// CO_ASSERT(s).
asio::awaitable<std::optional<OpenStreams>> open_main(Pair& p, Bytes after_hello = {}) {
    auto server_side = spawn_result(p.peer->executor(), accept_session_stream(p.peer));
    auto opening = spawn_result(p.client->executor(), rpc::open_rpc_stream(p.client, 0, kMainHello));
    auto accepted = co_await joined(server_side);
    EXPECT_TRUE(accepted && (*accepted));
    if (!accepted || !(*accepted)) co_return std::nullopt;
    SessionStream server = std::move((*accepted)).value();
    // The answer and any extra bytes go out in one write, so they can reach the client in the same
    // chunk.
    const Bytes answer = concat({hello_ok(), after_hello});
    (void)co_await server.send.write_all(answer);
    auto opened = co_await joined(opening);
    // When the open fails, the error's display text is added to the failure message.
    EXPECT_TRUE(opened && (*opened)) << (opened && !(*opened) ? ((*opened)).error().display() : "");
    if (!opened || !(*opened)) co_return std::nullopt;
    co_return OpenStreams{std::move((*opened)).value(), std::move(server)};
}

// A message that arrives in the same chunk as the Hello answer must not be consumed by the open.
// It must be the first message the client reads afterwards.
TEST(RpcOpen, HelloBytesAndNotificationInTheSameChunk) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        const Bytes notification{0x93, 0x02, 0xa1, 'N', 0x90};
        auto s = co_await open_main(p, notification);
        CO_ASSERT(s);
        // The expected encoding of kMainHello as the server receives it.
        const Bytes hello = concat({{0x94, 0x00, 0xce, 0x06, 0x86, 0x56, 0xc6, 0xa5},
                                    text_bytes("Hello"),
                                    {0x81, 0xa6},
                                    text_bytes("stream"),
                                    {0xa4},
                                    text_bytes("main")});
        // hello holds exactly the Hello message as the server read it.
        EXPECT_EQ(s->server.hello, hello);
        auto next = co_await rpc::read_rpc_message(s->client);
        CO_ASSERT(next && next->has_value());
        // to_vector turns the read message into owned bytes so it can be compared with the
        // literal.
        EXPECT_EQ((*next)->to_vector(), notification);
        p.stop();
    });
}

TEST(RpcOpen, HelloAnswersThatFailTheOpen) {
    struct HelloCase {
        const char* name;
        Bytes answer;
        bool finish;
        std::string expected;  // "kind: text"
    };
    // Each answer here must make the open fail. The expected text is the error kind, a colon and
    // the error's display text.
    const HelloCase cases[] = {
        {"error response", hello_error("room is full"), false, "remote: room is full"},
        {"empty error text", hello_error(""), false, "remote: "},
        {"result not nil", hello_not_nil(), false, "decode: "},
        {"answer to another msgid", {0x94, 0x01, 0x05, 0xc0, 0xc0}, false, "io: invalid data"},
        {"a request first", {0x94, 0x00, 0x05, 0xa1, 'X', 0x90}, false, "io: invalid data"},
        {"stream ends", {}, true, "io: connection reset"},
        {"undecodable envelope", {0x91, 0x07}, false, "decode: invalid code 7, expected 0-2, length: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            auto server_side = spawn_result(ex, accept_session_stream(p.peer));
            auto opening = spawn_result(ex, rpc::open_rpc_stream(p.client, 0, kMainHello));
            auto accepted = co_await joined(server_side);
            CO_ASSERT(accepted && (*accepted));
            auto& server = ((*accepted)).value();
            // An empty answer writes nothing, so the "stream ends" case rests on finish alone.
            if (!c.answer.empty()) (void)co_await server.send.write_all(c.answer);
            // Finishing the send side without an answer gives the client an end of stream while it
            // waits for the Hello answer.
            if (c.finish) (void)server.send.finish();
            auto opened = co_await joined(opening);
            CO_ASSERT(opened && !(*opened));
            const auto& e = ((*opened)).error();
            // The kinds are tested in the order remote, decode, io; anything else is reported as
            // encode.
            std::string kind = e.is_remote() ? "remote" : e.is_decode() ? "decode" : e.is_io() ? "io" : "encode";
            std::string got = kind + ": " + e.display();
            // For "result not nil" only the kind is compared: the text is cut to its first 8
            // characters, which are exactly "decode: ".
            if (c.expected == "decode: ") got = got.substr(0, 8);
            EXPECT_EQ(got, c.expected);
            p.stop();
        });
    }
}

TEST(RpcCalls, AnswersInEitherOrderReachTheirCalls) {
    // Runs twice: the two answers go out in one chunk, first in request order and then reversed.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "answers reversed" : "answers in order");
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            auto s = co_await open_main(p);
            CO_ASSERT(s);
            // start_rpc takes over the client stream and returns a handle through which calls are
            // made.
            auto handle = rpc::start_rpc(std::move(s->client), ex);
            // Both calls are spawned before either request is read, so they get msgids 1 and 2 in
            // an order the test does not assume.
            auto first = spawn_result(ex, call_token(handle));
            auto second = spawn_result(ex, call_token(handle));
            auto m1 = co_await s->server.reader.next();
            auto m2 = co_await s->server.reader.next();
            CO_ASSERT(m1 && m1->has_value() && m2 && m2->has_value());
            uint32_t id1 = request_id(**m1), id2 = request_id(**m2);
            // On a new handle after the Hello, the two calls use msgids 1 and 2, in whichever
            // order the tasks ran.
            EXPECT_EQ(std::min(id1, id2), 1u);
            EXPECT_EQ(std::max(id1, id2), 2u);
            // Each answer is built for the id its request carried, so the right pairing is known
            // regardless of order.
            Bytes a1 = str_result(id1, "one"), a2 = str_result(id2, "two");
            const Bytes answers = reversed ? concat({a2, a1}) : concat({a1, a2});
            (void)co_await s->server.send.write_all(answers);
            auto r1 = co_await joined(first);
            auto r2 = co_await joined(second);
            CO_ASSERT(r1 && (*r1) && r2 && (*r2));
            // Each call gets the answer to its own msgid, whichever was sent first.
            EXPECT_EQ(((*r1)).value(), id1 == 1 ? (id1 == request_id(**m1) ? "one" : "two") : "two");
            // The set holds both strings only if each answer reached exactly one call.
            std::set<std::string> results{((*r1)).value(), ((*r2)).value()};
            EXPECT_EQ(results, (std::set<std::string>{"one", "two"}));
            // After both answers the pending table is empty, so an answer that is delivered
            // removes its entry.
            EXPECT_EQ(handle.pending()->size(), 0u);
            p.stop();
        });
    }
}

TEST(RpcCalls, MsgidWrapsAndRemoteErrorsReachTheCaller) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        auto handle = rpc::start_rpc(std::move(s->client), ex);
        // Sets the counter to the largest 32-bit value, so the next two calls use 4294967295 and
        // then wrap to 0.
        handle.set_next_msgid(4294967295u);
        auto last = spawn_result(ex, call_token(handle));
        auto m = co_await s->server.reader.next();
        CO_ASSERT(m && m->has_value());
        EXPECT_EQ(request_id(**m), 4294967295u);
        auto wrapped = spawn_result(ex, call_token(handle));
        auto m0 = co_await s->server.reader.next();
        CO_ASSERT(m0 && m0->has_value());
        EXPECT_EQ(request_id(**m0), 0u);
        // One chunk carries an error answer with text "nope" for 4294967295 and then a result for
        // msgid 0. The second call must still get its answer after the error.
        const Bytes answers = concat({{0x94, 0x01, 0xce, 0xff, 0xff, 0xff, 0xff, 0xa4}, text_bytes("nope"), {0xc0},
                                      str_result(0, "zero")});
        (void)co_await s->server.send.write_all(answers);
        auto r = co_await joined(last);
        CO_ASSERT(r && !(*r));
        // An error answer from the server reaches the caller as a remote error whose display is
        // the server's text.
        EXPECT_TRUE(((*r)).error().is_remote());
        EXPECT_EQ(((*r)).error().display(), "nope");
        auto r0 = co_await joined(wrapped);
        CO_ASSERT(r0 && (*r0));
        EXPECT_EQ(((*r0)).value(), "zero");
        p.stop();
    });
}

TEST(RpcDispatch, UnknownRequestsUnexpectedAnswersAndBadMessages) {
    // Events are captured for the whole run so the WARN counts can be checked at the end.
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        auto handle = rpc::start_rpc(std::move(s->client), ex);
        // This call stays pending throughout; it shows that dispatch carries on past the harmless
        // messages until the undecodable one.
        auto pending = spawn_result(ex, call_token(handle));
        auto m = co_await s->server.reader.next();
        CO_ASSERT(m && m->has_value());
        // A notification (ignored), a request for a method nobody serves (refused), an
        // answer nobody waits for (logged), then the refusal arrives.
        const Bytes traffic = concat({{0x93, 0x02, 0xa1, 'N', 0x90},
                                                        {0x94, 0x00, 0x09, 0xa4},
                                                        text_bytes("Ping"),
                                                        {0x91, 0x01},
                                                        {0x94, 0x01, 0x4d, 0xc0, 0xc0}});
        (void)co_await s->server.send.write_all(traffic);
        auto refusal = co_await s->server.reader.next();
        CO_ASSERT(refusal && refusal->has_value());
        // The refusal reuses the request's msgid and carries the text "method not implemented".
        EXPECT_EQ(**refusal, concat({{0x94, 0x01, 0x09, 0xb6}, text_bytes("method not implemented"), {0xc0}}));
        // Gives dispatch time to handle the unexpected answer that follows the request in the same
        // chunk.
        co_await settle(ex);
        // The call is still pending: the dispatch task goes on. Then [7] ends it.
        EXPECT_FALSE(pending.is_finished());
        const Bytes bad{0x91, 0x07};
        (void)co_await s->server.send.write_all(bad);
        auto r = co_await joined(pending);
        CO_ASSERT(r && !(*r));
        // When dispatch ends on a decode error, the pending call fails with "connection reset",
        // not with the decode text.
        EXPECT_EQ(((*r)).error().display(), "connection reset");
        // Messages are handled in order, so the answer to 77 was logged before [7] ended the task.
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc", "got unexpected rpc response (id:77)"), 1u);
        // The decode failure is logged once with its detail appended after a semicolon.
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc",
                               "failed reading rpc message; invalid code 7, expected 0-2, length: 1"),
                  1u);
        // A call made after dispatch has ended fails at once with the same text instead of waiting
        // for an answer.
        auto later = co_await call_token(handle);
        CO_ASSERT(!later);
        EXPECT_EQ(later.error().display(), "connection reset");
        p.stop();
    });
}

// A server that sends requests and does not read the refusals meets flow control: the
// client stops reading once the refusals it holds unsent reach their bound, and sends every
// one of them, in order, once the server reads.
TEST(RpcDispatch, UnreadRefusalsStopTheReading) {
    // The run limit is raised to 240 s below because megabytes of requests and refusals pass
    // through.
    core::events::CaptureEvents events;
    run(
        [&](Executor ex) -> asio::awaitable<void> {
            // A small receive window, so that what the client buffers unread stays small too.
            quic::TransportConfig transport;
            // Both the initial and the maximum stream window are 256 << 10 = 262144 bytes for this
            // pair.
            transport.stream_window = transport.max_stream_window = 256 << 10;
            auto p = co_await connect_pair(ex, transport);
            auto s = co_await open_main(p);
            CO_ASSERT(s);
            auto handle = rpc::start_rpc(std::move(s->client), ex);

            // Requests of 39 bytes, [0, msgid, "P", 29-byte text], 8 MiB of them.
            constexpr uint32_t kRequests = (8u << 20) / 39;
            // Progress is shared between the writer task and the watching loop; the shared_ptr
            // keeps it alive for the writer whatever happens to the test body.
            struct Progress {
                size_t written = 0;
                bool done = false;
            };
            auto progress = std::make_shared<Progress>();
            auto writer = runtime::spawn(
                ex, [](quic::SendStream& send, std::shared_ptr<Progress> progress) -> asio::awaitable<void> {
                    Bytes batch;
                    for (uint32_t id = 0; id < kRequests; ++id) {
                        // The msgid is written big-endian in four bytes after 0xce, so every id
                        // below kRequests fits. The header is 10 bytes and the text 29 bytes,
                        // which makes 39 bytes per request as the comment above states.
                        const Bytes request = concat({{0x94, 0x00, 0xce, static_cast<uint8_t>(id >> 24),
                                                       static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                                       static_cast<uint8_t>(id), 0xa1, 'P', 0xa0 | 29},
                                                      Bytes(29, 'x')});
                        batch.insert(batch.end(), request.begin(), request.end());
                        // Writes in batches of at least 16 KiB, which is 421 requests or 16419
                        // bytes. The last batch is written whatever its size.
                        if (batch.size() >= (16u << 10) || id + 1 == kRequests) {
                            CO_ASSERT(co_await send.write_all(batch));
                            // written counts only finished batches, so a write_all that stalls
                            // freezes it.
                            progress->written += batch.size();
                            batch.clear();
                        }
                    }
                    progress->done = true;
                }(s->server.send, progress));

            // Wait until the writes stall: no progress for 2 s (the client has stopped reading).
            size_t last = 0;
            auto last_change = std::chrono::steady_clock::now();
            // Polls every 50 ms and stops once written has not changed for 2 s or the writer has
            // finished.
            while (!progress->done && std::chrono::steady_clock::now() - last_change < std::chrono::seconds(2)) {
                asio::steady_timer t(ex, std::chrono::milliseconds(50));
                co_await t.async_wait(asio::use_awaitable);
                if (progress->written != last) {
                    last = progress->written;
                    last_change = std::chrono::steady_clock::now();
                }
            }
            EXPECT_FALSE(progress->done) << "the client read every request while the refusals piled up unsent";
            // What the client took in: the requests whose refusals went out (into the server's
            // receive window and the client's send buffer) or fill the bound, plus the client's
            // receive window and one read chunk; far below the 8 MiB on offer.
            const size_t refusal = rpc::encode_error_response(kRequests, rpc::kMethodNotImplemented).size();
            const quic::TransportConfig defaults;
            // Refusals already sent are those that fit in the default stream window plus send
            // buffer. Refusals held back are those that fit in kMaxUnsentRefusalBytes at refusal +
            // kRefusalOverhead bytes each.
            const size_t refused = (defaults.stream_window + defaults.stream_send_buffer) / refusal +
                                   rpc::kMaxUnsentRefusalBytes / (refusal + rpc::kRefusalOverhead);
            // Each refused request took in 39 bytes; add the configured window and one 64 KiB read
            // chunk.
            const size_t taken_in = refused * 39 + transport.stream_window + (64 << 10);
            // The received byte count may exceed the estimate by at most a further 256 KiB.
            EXPECT_LE(p.client->stats().stream_bytes_received, taken_in + (256 << 10));
            // The stall is logged exactly once, however long reading stays paused.
            EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc", "peer does not read its rpc stream"),
                      1u);

            // Reading now brings every refusal, in order, and the writes complete.
            for (uint32_t id = 0; id < kRequests; ++id) {
                // Every refusal must arrive in msgid order, with none dropped while reading was
                // paused.
                auto m = co_await s->server.reader.next();
                CO_ASSERT(m && m->has_value());
                CO_ASSERT(**m == rpc::encode_error_response(id, rpc::kMethodNotImplemented).to_vector());
            }
            // Once the server reads, the client reads again and the writer can finish all its
            // batches.
            co_await writer.join();
            EXPECT_TRUE(progress->done);
            // No read failure was logged, so the pause did not end dispatch.
            EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc", "failed reading rpc message"), 0u);
            p.stop();
        },
        std::chrono::seconds(240));
}

TEST(RpcDispatch, PeerFinishingFailsPendingCallsWithoutLog) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        auto handle = rpc::start_rpc(std::move(s->client), ex);
        auto pending = spawn_result(ex, call_token(handle));
        auto m = co_await s->server.reader.next();
        CO_ASSERT(m && m->has_value());
        (void)s->server.send.finish();
        auto r = co_await joined(pending);
        CO_ASSERT(r && !(*r));
        EXPECT_EQ(((*r)).error().display(), "connection reset");
        // An ordinary end of stream logs no WARN from async_rpc at all, unlike an undecodable
        // message.
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc"), 0u);
        p.stop();
    });
}

TEST(RpcStreams, ReleasingTheLastHandleFinishesAfterQueuedWrites) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        // The writer is copied before the stream moves into start_rpc, so the test can still queue
        // on it after the handle is gone.
        rpc::StreamWriter writer = s->client.writer;
        {
            // The only handle lives in this block; leaving the block releases it.
            auto handle = rpc::start_rpc(std::move(s->client), ex);
            // This write is queued while the handle lives; the finish that follows the release
            // must come after it.
            EXPECT_TRUE(rpc::queue_stream_write(writer, SharedBytes::copy_of(Bytes{0x93, 0x02, 0xa1, 'A', 0x90})));
        }
        auto a = co_await s->server.reader.next();
        CO_ASSERT(a && a->has_value());
        EXPECT_EQ(**a, (Bytes{0x93, 0x02, 0xa1, 'A', 0x90}));
        // After the queued message the server sees the end of stream, which is a successful read
        // with no value.
        auto end = co_await s->server.reader.next();
        CO_ASSERT(end);
        EXPECT_FALSE(end->has_value());
        // After the finish, the surviving writer copy refuses new writes.
        auto refused = rpc::queue_stream_write(writer, SharedBytes::copy_of(Bytes{0xc0}));
        CO_ASSERT(!refused);
        EXPECT_EQ(refused.error().display(), "connection reset");
        // A request now cannot be refused any more: the dispatch task ends with a WARN.
        const Bytes request{0x94, 0x00, 0x09, 0xa1, 'P', 0x90};
        (void)co_await s->server.send.write_all(request);
        // Wait for the event however slow the machine is; run()'s guard ends a hang.
        while (events.count(Level::Warn, "zarn_common::rpc::async_rpc") == 0) {
            // Checks every 5 ms until a WARN from async_rpc appears.
            co_await settle(ex, 1);
        }
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::async_rpc", "failed reading rpc message; connection reset"),
                  1u);
        p.stop();
    });
}

TEST(RpcStreams, BytesThatNeverFormAMessageEndTheStream) {
    struct BadCase {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Both byte runs arrive with the stream left open, so the error has to come from the bytes
    // themselves and not from an end of stream.
    const BadCase cases[] = {
        {"reserved marker", {0xc1, 0x00, 0x00, 0x00}, "invalid data"},
        {"announced 32 MiB", {0xc6, 0x02, 0x00, 0x00, 0x00, 0x01}, "rpc message larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Captured per case, so the count after run belongs to this case only.
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            // The bytes arrive behind the Hello answer; the stream is never finished.
            auto s = co_await open_main(p, c.bytes);
            CO_ASSERT(s);
            auto r = co_await rpc::read_rpc_message(s->client);
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().display(), c.error);
            p.stop();
        });
        // Exactly one "ending rpc stream" WARN is logged for each bad stream.
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::quic", "ending rpc stream"), 1u);
    }
}

TEST(RpcCalls, PendingEntryGoesWhenQueueingFailsOrTheCallerStops) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        auto handle = rpc::start_rpc(std::move(s->client), ex);
        // A caller that stops waiting takes its entry with it.
        auto abandoned = spawn_result(ex, call_token(handle));
        auto m = co_await s->server.reader.next();
        CO_ASSERT(m && m->has_value());
        // The request has reached the server, so exactly one entry is pending.
        EXPECT_EQ(handle.pending()->size(), 1u);
        // Aborting the caller must remove its pending entry even though no answer ever came.
        abandoned.abort();
        auto gone = co_await joined(abandoned);
        // An aborted task yields no result.
        EXPECT_FALSE(gone.has_value());
        EXPECT_EQ(handle.pending()->size(), 0u);
        // The writer has ended while the dispatch task still runs: queueing fails.
        rpc::queue_stream_finish(handle.writer());
        auto end = co_await s->server.reader.next();
        CO_ASSERT(end && !end->has_value());
        // The call fails as soon as its request cannot be queued.
        auto failed = co_await call_token(handle);
        CO_ASSERT(!failed);
        EXPECT_EQ(failed.error().display(), "connection reset");
        // The failed call leaves no entry behind.
        EXPECT_EQ(handle.pending()->size(), 0u);
        p.stop();
    });
}

// A failed write is logged with the server's address and closes the queue for good.
TEST(RpcStreams, FailedWriteEndsTheWriter) {
    core::events::CaptureEvents events;
    // Filled inside run, because the port is known only after connecting.
    std::string expected;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        expected = core::fill("failed writing to quic stream 127.0.0.1:{}; ConnectionLost(closed)",
                              p.client->remote_address().port());
        // Closing the client connection makes the writer task's next stream write fail.
        p.client->close(0, "done");
        // Queueing still succeeds; the failure shows only when the writer task tries the write.
        EXPECT_TRUE(rpc::queue_stream_write(s->client.writer, SharedBytes::copy_of(Bytes{0xc0})));
        // The writer task runs on this thread: a few turns of the executor let it fail.
        for (int i = 0; i < 100 && !s->client.writer.is_closed(); ++i) co_await asio::post(ex, asio::use_awaitable);
        auto refused = rpc::queue_stream_write(s->client.writer, SharedBytes::copy_of(Bytes{0xc0}));
        CO_ASSERT(!refused);
        EXPECT_EQ(refused.error().display(), "connection reset");
        p.server->stop();
    });
    std::vector<std::string> warnings;
    // Only WARNs from rpc::quic are collected, and the list must hold exactly the expected one, so
    // the failure is logged once.
    for (const auto& e : events.events()) {
        if (e.target == "zarn_common::rpc::quic" && e.level == Level::Warn) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{expected});
}

// When the writer ends it has counted the messages it was given and those the peer did not
// acknowledge whole: none when the peer read everything after the stream's end; exactly those
// past the acknowledged bytes when the peer reads nothing (its window full) and the writer is
// given up or the connection closes.
TEST(RpcStreams, TheWriterCountsWhatThePeerDidNotAcknowledge) {
    enum class End { PeerReadsAll, GivenUp, ConnectionClosed };
    // Each message is 65536 bytes.
    constexpr std::size_t kSize = 64 << 10;
    constexpr std::uint64_t kCount = 40;  // 2.5 MiB: more than the stream's window of 1 MiB
    for (End end : {End::PeerReadsAll, End::GivenUp, End::ConnectionClosed}) {
        SCOPED_TRACE(static_cast<int>(end));
        core::events::CaptureEvents events;
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            auto s = co_await open_main(p);
            CO_ASSERT(s);
            // The outcome is shared, so it can be read after the writer has ended.
            std::shared_ptr<rpc::WriteOutcome> outcome = s->client.outcome;
            CO_ASSERT(outcome);
            // The "Hello" and its answer are through: what the writer had before is delivered.
            const std::uint64_t before = outcome->messages;
            // Byte offset where the queued messages start; acked() minus base is the number of
            // their bytes the peer acknowledged.
            const std::uint64_t base = outcome->send.written();
            for (std::uint64_t i = 0; i < kCount; ++i) {
                EXPECT_TRUE(rpc::queue_stream_write(s->client.writer, SharedBytes::copy_of(Bytes(kSize, 0x00))));
            }
            rpc::queue_stream_finish(s->client.writer);
            if (end == End::PeerReadsAll) {
                for (;;) {
                    // Reads chunks of up to 1 MiB until the end of stream, so the peer takes
                    // everything.
                    auto chunk = co_await s->server.reader.stream().read_some(1 << 20);
                    CO_ASSERT(chunk);
                    if (!chunk->has_value()) break;
                }
            } else {
                // The window is full and acknowledged; nothing more moves while the peer reads nothing.
                while (outcome->send.acked() < base + (1 << 20) - kSize) co_await settle(ex, 1);
                if (end == End::GivenUp) {
                    rpc::give_up_writing(*outcome);
                } else {
                    p.client->close(0, "done");
                }
            }
            // Waits until the writer has finished counting.
            co_await outcome->ended.wait();
            // messages counts every message handed to the writer, whether it was delivered or not.
            EXPECT_EQ(outcome->messages, before + kCount);
            // Counts whole messages covered by the acknowledged bytes, capped at kCount. For
            // example, if exactly 983040 bytes are acknowledged, 15 are delivered and 25 are
            // undelivered.
            const std::uint64_t delivered = std::min<std::uint64_t>((outcome->send.acked() - base) / kSize, kCount);
            EXPECT_EQ(outcome->undelivered, kCount - delivered);
            if (end == End::PeerReadsAll) {
                EXPECT_EQ(outcome->undelivered, 0u);
            } else {
                EXPECT_GT(outcome->undelivered, 0u);
            }
            p.stop();
        });
    }
}

// The server stops reading the client's stream: the next request cannot be written, the
// writer ends with its WARN, and the call fails at once instead of waiting for an answer
// that can never come.
TEST(RpcStreams, CallFailsOnceTheServerStoppedTheStream) {
    core::events::CaptureEvents events;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await open_main(p);
        CO_ASSERT(s);
        auto handle = rpc::start_rpc(std::move(s->client), ex);
        // The datagram count before the stop, so the loop below can see a packet leave the server.
        const uint64_t sent_before = p.peer->stats().udp_tx_datagrams;
        // The server stops reading the client's stream with application code 0x10c.
        CO_ASSERT(s->server.reader.stream().stop(0x10c));
        // The client has taken STOP_SENDING in once the server saw it acknowledged.
        for (int i = 0; i < 2000 && (p.peer->stats().udp_tx_datagrams == sent_before ||
                                     p.peer->stats().bytes_in_flight > 0);
             ++i)
            co_await settle(ex, 1);
        // The 2 s timeout tells a call that fails at once apart from one that waits for an answer
        // that never comes.
        auto r = co_await runtime::timeout(std::chrono::seconds(2), call_token(handle));
        CO_ASSERT(r.has_value());  // not failed within 2 s otherwise
        CO_ASSERT(!*r);
        EXPECT_EQ(r->error().display(), "connection reset");
        // The writer's WARN containing "; Stopped(" is logged exactly once.
        EXPECT_EQ(events.count(Level::Warn, "zarn_common::rpc::quic", "; Stopped("), 1u);
        // Every later call fails at once too.
        auto later = co_await runtime::timeout(std::chrono::seconds(2), call_token(handle));
        // The timeout must not fire, and the call itself must fail.
        CO_ASSERT(later.has_value() && !*later);
        EXPECT_EQ(later->error().display(), "connection reset");
        p.stop();
    });
}

// A task may start after the caller's params (and the handle object it was made from) are
// gone: the "Hello" and the request still carry them.
TEST(RpcStreams, ParamsOutliveTheCallersCopy) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        // The Hello params are owned by a unique_ptr so the test can destroy them before the open
        // runs.
        auto hello = std::make_unique<HelloParams>(HelloParams{
            HelloParams::Room{std::string(48, 't'), std::string(40, 'r'), {1, 2, 3}, {1.5f, 2.5f, std::nullopt}}});
        // The expected bytes are computed before the params are destroyed.
        const Bytes expected_hello = room_protocol::encode_rpc_message(rpc::kHelloMsgid, *hello).to_vector();
        auto server_side = spawn_result(ex, accept_session_stream(p.peer));
        // The task is created here but not yet started, and hello is reset next, so the task must
        // carry its own copy of the params.
        auto opening_task = rpc::open_rpc_stream(p.client, 0, *hello);
        hello.reset();
        auto opening = spawn_result(ex, std::move(opening_task));
        auto accepted = co_await joined(server_side);
        CO_ASSERT(accepted && (*accepted));
        auto& server = (*accepted).value();
        EXPECT_EQ(server.hello, expected_hello);
        (void)co_await server.send.write_all(hello_ok());
        auto opened = co_await joined(opening);
        CO_ASSERT(opened && (*opened));

        auto handle = rpc::start_rpc(std::move(*opened).value(), ex);
        auto join = std::make_unique<room_protocol::JoinRoomParams>(room_protocol::JoinRoomParams{
            std::string(48, 'k'), std::string(40, 'q'), {4, 5}, {0.5f, 1.0f, 2.0f}});
        // The first call on a new handle uses msgid 1.
        const Bytes expected_call = room_protocol::encode_rpc_message(1u, *join).to_vector();
        // The call is made through a copy of the handle that is gone before the call starts.
        auto copy = std::make_unique<rpc::RpcHandle>(handle);
        auto call_task = copy->call(*join, [](rpc::Bytes b) { return room_protocol::decode_owned_string(b); });
        join.reset();
        copy.reset();
        auto calling = spawn_result(ex, std::move(call_task));
        auto request = co_await server.reader.next();
        CO_ASSERT(request && request->has_value());
        // The request still carries the destroyed params exactly.
        EXPECT_EQ(**request, expected_call);
        (void)co_await server.send.write_all(str_result(1, "joined"));
        auto r = co_await joined(calling);
        CO_ASSERT(r && (*r));
        EXPECT_EQ((*r).value(), "joined");
        p.stop();
    });
}

}  // namespace
}  // namespace zarn::h3test

namespace zarn::h3test {
namespace {

// The whole client sequence against the well-behaved server: control streams, CONNECT,
// the main stream's "Hello", then calls answered by the server's echo.
TEST(RpcSession, FullSequenceAgainstTheTestbedServer) {
    core::events::CaptureEvents events;
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        // Serves WebTransport on the peer side for kPath in the background.
        spawn_detached(ex, testbed::serve_webtransport(p.peer, kPath));
        spawn_detached(ex, h3::drive_h3_connection(p.client));
        auto session = co_await h3::open_webtransport_session(p.client, kPath);
        CO_ASSERT(session);
        // The first session gets id 0.
        EXPECT_EQ(*session, 0u);
        // Accepts the client's incoming bidirectional streams for this session in the background.
        spawn_detached(ex, h3::accept_bi_streams(p.client, *session));
        auto stream = co_await rpc::open_rpc_stream(p.client, *session, kMainHello);
        CO_ASSERT(stream);
        auto handle = rpc::start_rpc(std::move(stream).value(), ex);
        struct EchoCase {
            uint64_t peer_id;
            Bytes id_bytes;
        };
        // Peer ids 1, 300 and 70000 encode to 1, 3 and 5 bytes, as id_bytes shows.
        const EchoCase cases[] = {{1, {0x01}}, {300, {0xcd, 0x01, 0x2c}}, {70000, {0xce, 0x00, 0x01, 0x11, 0x70}}};
        for (const auto& c : cases) {
            // The server echoes the params as the result: {"peer_id": id}.
            auto r = co_await handle.call(RequestReconnectTokenParams{c.peer_id},
                                          [](rpc::Bytes b) -> core::Result<Bytes, msgpack::MsgpackDecodeError> {
                                              // Returns the raw result bytes so the echoed map can
                                              // be compared exactly.
                                              return Bytes(b.begin(), b.end());
                                          });
            CO_ASSERT(r);
            EXPECT_EQ(r.value(), concat({{0x81, 0xa7}, text_bytes("peer_id"), c.id_bytes}));
        }
        // No calls or streams caused the client connection to close.
        EXPECT_FALSE(p.client->close_reason().has_value());
        p.stop();
    });
    // Checked after run: no ERROR came from uni_streams during the whole sequence.
    EXPECT_EQ(events.count(Level::Error, "zarn_common::h3::uni_streams"), 0u);
}

}  // namespace
}  // namespace zarn::h3test

namespace zarn::h3test {
namespace {

// What the client sequence comes to against a server with one switch set: a close the
// server observes, or how far the client got.
TEST(RpcSession, ServerSwitchesAndWhatTheClientMakesOfThem) {
    using F = testbed::WebTransportFaults;
    // Each case names a fault, a setter for it, and the text the test expects to build.
    struct SwitchCase {
        const char* name;
        // Changes a default WebTransportFaults to the case's fault before the server starts.
        std::function<void(F&)> set;
        std::string expected;
    };
    // Cases whose expected text starts with "closed " are judged by the close code and reason the
    // server observes.
    const SwitchCase cases[] = {
        {"well-behaved", [](F&) {}, "ok"},
        {"no datagrams", [](F& f) { f.control = control::settings_without_datagrams(); },
         "closed 0x10a datagrams must be enabled"},
        {"second control stream", [](F& f) { f.second_control_stream = true; },
         "closed 0x103 multiple control streams per connection"},
        {"CONNECT 404", [](F& f) { f.connect = F::Connect::NotFound; }, "connect Rejected(Some(\"404\"))"},
        {"CONNECT DATA", [](F& f) { f.connect = F::Connect::Data; }, "connect Rejected(Some(\"444\"))"},
        {"CONNECT unanswered", [](F& f) { f.connect = F::Connect::NoAnswer; },
         "connect Frame(not enough data in buffer)"},
        {"session closed", [](F& f) { f.connect = F::Connect::OkThenFinish; },
         "closed 0x100 webtransport session was closed"},
        {"Hello error", [](F& f) { f.hello = F::Hello::Error; }, "hello refused"},
        {"Hello not nil", [](F& f) { f.hello = F::Hello::NotNil; }, "hello decode"},
        {"push stream, unknown request and answer, draft datagrams",
         [](F& f) {
             f.control = control::settings_draft_datagrams_only();
             f.extra_uni_stream = Bytes{0x01};
             f.unknown_request = true;
             f.unknown_response = true;
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](Executor ex) -> asio::awaitable<void> {
            F faults;
            c.set(faults);
            // For close cases the client does not open the Hello stream; it only waits for the
            // peer to see the close.
            const bool closes = c.expected.rfind("closed ", 0) == 0;
            auto p = co_await connect_pair(ex);
            spawn_detached(ex, testbed::serve_webtransport(p.peer, kPath, faults));
            spawn_detached(ex, h3::drive_h3_connection(p.client));
            std::string got;
            auto session = co_await h3::open_webtransport_session(p.client, kPath);
            if (!session) {
                // A failed CONNECT is reported with the error's debug text.
                got = "connect " + session.error().debug();
            } else if (!closes) {
                auto stream = co_await rpc::open_rpc_stream(p.client, *session, kMainHello);
                if (!stream) {
                    // Hello decode errors are reported only by their kind; other errors use their
                    // display text.
                    got = "hello " + (stream.error().is_decode() ? std::string("decode") : stream.error().display());
                } else {
                    auto handle = rpc::start_rpc(std::move(stream).value(), ex);
                    // The echo's result is the params map.
                    auto r = co_await handle.call(
                        RequestReconnectTokenParams{7},
                        [](rpc::Bytes b) -> core::Result<size_t, msgpack::MsgpackDecodeError> { return b.size(); });
                    got = r ? "ok" : "call " + r.error().display();
                }
            }
            if (closes) {
                // Waits for the peer's connection to close and renders its code and reason through
                // close_text.
                auto closed = co_await p.peer->closed();
                got = "closed " + close_text(closed);
            }
            EXPECT_EQ(got, c.expected);
            p.stop();
        });
    }
}

}  // namespace
}  // namespace zarn::h3test
