#include "relay.hpp"
#include "support.hpp"

#include "testbed/gapped_streams.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <thread>

namespace zarn::quic::test {
namespace {

using testbed::Misbehaviour;

TlsConfig no_verify() { return build_tls_config({"h3"}, true, false); }

// A connected client and the server side of the same connection.
struct Pair {
    std::shared_ptr<testbed::QuicServer> server;
    std::shared_ptr<Connection> client;
    std::shared_ptr<Connection> peer;
};

asio::awaitable<Pair> connect_pair(Executor ex, TransportConfig transport = {}) {
    Pair p;
    p.server = server(ex);
    p.client = start(ex, p.server->endpoint(), no_verify(), "localhost", transport);
    auto hs = co_await p.client->handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().display());
    p.peer = co_await p.server->accept();
    co_return p;
}

asio::awaitable<void> sleep_for(Executor ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `done` every millisecond; false when `limit` passed first.
asio::awaitable<bool> poll_until(Executor ex, std::function<bool()> done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleep_for(ex, std::chrono::milliseconds(1));
    }
    co_return true;
}

TEST(QuicConnection, HandshakeChoosesH3AndKnowsAddresses) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        EXPECT_EQ(p.client->alpn(), "h3");
        EXPECT_EQ(p.peer->alpn(), "h3");
        EXPECT_EQ(p.client->remote_address(), p.server->endpoint());
        EXPECT_EQ(p.peer->remote_address().port(), p.client->local_address().port());
        EXPECT_TRUE(p.client->max_datagram_size().has_value());
        p.client->close(0, "done");
        p.server->stop();
    });
}

TEST(QuicConnection, DatagramsBothWays) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        for (size_t size : {size_t{0}, size_t{1}, size_t{100}, *p.client->max_datagram_size()}) {
            auto sent = pattern(size, static_cast<uint8_t>(size));
            EXPECT_TRUE(p.client->send_datagram(sent));
            auto got = co_await p.peer->read_datagram();
            EXPECT_TRUE(got && got.value() == sent) << "client to server, size " << size;
            EXPECT_TRUE(p.peer->send_datagram(sent));
            auto back = co_await p.client->read_datagram();
            EXPECT_TRUE(back && back.value() == sent) << "server to client, size " << size;
        }
        auto too_large = p.client->send_datagram(Bytes(*p.client->max_datagram_size() + 1));
        CO_ASSERT(!too_large);
        EXPECT_EQ(too_large.error().kind, DatagramError::Kind::TooLarge);
        EXPECT_EQ(too_large.error().display(), "datagram too large");
        EXPECT_EQ(p.client->stats().datagrams_sent, 4u);
        EXPECT_EQ(p.client->stats().datagrams_received, 4u);
        EXPECT_EQ(p.peer->stats().datagrams_received, 4u);
        EXPECT_EQ(p.client->stats().datagrams_dropped, 0u);
        p.client->close(0, "done");
        p.server->stop();
    });
}

// A datagram is handed to its reader before the connection answers the packet that
// carried it: the reader never finds the ACK for it sent already. Each round starts with
// nothing unanswered on either side (so no answer or repeat is due when it begins) and
// sends two full-size datagrams, two packets, the second of which the stack answers at
// once. Both ways in: the client's socket and the server's listener.
TEST(QuicConnection, ADatagramReachesItsReaderBeforeItsPacketIsAnswered) {
    for (bool to_client : {true, false}) {
        SCOPED_TRACE(to_client ? "server to client" : "client to server");
        run([to_client](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            auto receiver = to_client ? p.client : p.peer;
            auto sender = to_client ? p.peer : p.client;
            auto settled = [&] {
                return sender->stats().bytes_in_flight == 0 && receiver->stats().bytes_in_flight == 0;
            };
            const size_t size = *sender->max_datagram_size();
            for (uint8_t round = 0; round < 4; ++round) {
                CO_ASSERT(co_await poll_until(ex, settled, std::chrono::seconds(10)));
                const uint64_t answered_before = receiver->stats().udp_tx_datagrams;
                for (uint8_t i = 0; i < 2; ++i) CO_ASSERT(sender->send_datagram(pattern(size, 2 * round + i)));
                for (uint8_t i = 0; i < 2; ++i) {
                    auto d = co_await receiver->read_datagram();
                    CO_ASSERT(d && d.value() == pattern(size, 2 * round + i));
                    EXPECT_EQ(receiver->stats().udp_tx_datagrams, answered_before)
                        << "datagram " << int{i} << " of round " << int{round}
                        << " was read after its packet was answered";
                }
            }
            p.client->close(0, "done");
            p.server->stop();
        });
    }
}

TEST(QuicConnection, DatagramsFromAnotherThread) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        constexpr int kCount = 50;
        auto client = p.client;
        std::thread sender([client] {
            for (int i = 0; i < kCount; ++i) (void)client->send_datagram(Bytes{static_cast<uint8_t>(i)});
        });
        std::vector<int> seen;
        while (seen.size() < kCount) {
            auto d = co_await p.peer->read_datagram();
            if (!d) break;
            seen.push_back(d.value().at(0));
        }
        sender.join();
        CO_ASSERT(seen.size() == size_t{kCount});
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[i], i);
        p.client->close(0, "done");
        p.server->stop();
    });
}

TEST(QuicConnection, MegabyteEchoOnBidirectionalStream) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto server_ = server(ex);
        asio::co_spawn(ex, testbed::run_echo(server_), asio::detached);
        auto client = start(ex, server_->endpoint(), no_verify());
        EXPECT_TRUE(co_await client->handshake());
        auto s = co_await client->open_bi();
        EXPECT_TRUE(s);
        EXPECT_EQ(s.value().send.id(), 0u);
        auto payload = pattern(1 << 20);
        auto reader = runtime::spawn(ex, [](RecvStream r, size_t n) -> asio::awaitable<Bytes> {
            auto got = co_await r.read_exact(n);
            EXPECT_TRUE(got);
            auto end = co_await r.read_some(10);
            EXPECT_TRUE(end && !end.value().has_value()) << "stream end after the echo";
            co_return got ? got.value() : Bytes{};
        }(s.value().recv, payload.size()));
        EXPECT_TRUE(co_await s.value().send.write_all(payload));
        EXPECT_TRUE(s.value().send.finish());
        auto echoed = co_await reader.join();
        EXPECT_TRUE(echoed && *echoed == payload);
        auto st = client->stats();
        EXPECT_GE(st.stream_bytes_sent, payload.size());
        EXPECT_GE(st.stream_bytes_received, payload.size());
        EXPECT_GT(st.udp_tx_datagrams, (1u << 20) / 1500);
        EXPECT_GT(st.udp_rx_bytes, 1u << 20);
        EXPECT_GT(st.smoothed_rtt.count(), 0);
        client->close(0, "done");
        server_->stop();
    });
}

// Stream data written in many small pieces is lost and sent again: the QUIC stack splits
// and merges the lost frames of many pieces each while it resends them, and the echo comes
// back whole. Run under LeakSanitizer, this also checks that nothing the stack allocated
// for the resent frames outlives the connection.
TEST(QuicConnection, StreamDataLostInManySmallPiecesArrivesWhole) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto srv = server(ex);
        asio::co_spawn(ex, testbed::run_echo(srv), asio::detached);
        auto relay = Relay::start(ex, srv->endpoint());
        auto client = start(ex, relay->endpoint(), no_verify());
        CO_ASSERT(co_await client->handshake());
        auto s = co_await client->open_bi();
        CO_ASSERT(s);
        // Pieces of 7 to 99 bytes: each packet carries frames of many of them. All of it fits
        // in the first congestion window, so it all goes out while the path is silent.
        constexpr size_t kTotal = 6000;
        const Bytes payload = pattern(kTotal, 7);
        auto reader = runtime::spawn(ex, [](RecvStream r, size_t n) -> asio::awaitable<Bytes> {
            auto got = co_await r.read_exact(n);
            EXPECT_TRUE(got) << (got ? "" : got.error().display());
            co_return got ? got.value() : Bytes{};
        }(s.value().recv, kTotal));
        relay->set_silent(true);
        for (size_t at = 0, i = 0; at < kTotal; ++i) {
            const size_t n = std::min(kTotal - at, 7 + (i * 37) % 93);
            CO_ASSERT(co_await s.value().send.write_all(std::span(payload).subspan(at, n)));
            at += n;
        }
        CO_ASSERT(s.value().send.finish());
        // Everything handed to the stack and sent, then resent at least twice into the silence.
        CO_ASSERT(co_await poll_until(ex, [&] { return client->stream_bytes_handed() == kTotal; },
                                      std::chrono::seconds(20)));
        const uint64_t first_pass = client->stats().udp_tx_datagrams;
        CO_ASSERT(co_await poll_until(ex, [&] { return client->stats().udp_tx_datagrams >= first_pass + 2; },
                                      std::chrono::seconds(20)));
        EXPECT_EQ(client->stream_bytes_acked(), 0u);
        relay->set_silent(false);
        auto echoed = co_await reader.join();
        EXPECT_TRUE(echoed && *echoed == payload);
        client->close(0, "done");
        relay->stop();
        srv->stop();
    });
}

TEST(QuicConnection, UnidirectionalStreamsBothWays) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto server_ = server(ex);
        asio::co_spawn(ex, testbed::run_echo(server_), asio::detached);
        auto client = start(ex, server_->endpoint(), no_verify());
        EXPECT_TRUE(co_await client->handshake());
        auto out = co_await client->open_uni();
        EXPECT_TRUE(out);
        EXPECT_EQ(out.value().id(), 2u);
        auto payload = pattern(70000, 7);
        EXPECT_TRUE(co_await out.value().write_all(payload));
        EXPECT_TRUE(out.value().finish());
        auto in = co_await client->accept_uni();
        EXPECT_TRUE(in);
        EXPECT_EQ(in.value().id(), 3u) << "first server-opened unidirectional stream";
        auto got = co_await in.value().read_exact(payload.size());
        EXPECT_TRUE(got && got.value() == payload);
        client->close(0, "done");
        server_->stop();
    });
}

TEST(QuicConnection, ServerOpensBidirectionalStream) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await p.peer->open_bi();
        EXPECT_TRUE(s);
        EXPECT_TRUE(co_await s.value().send.write_all(pattern(10)));
        auto accepted = co_await p.client->accept_bi();
        EXPECT_TRUE(accepted);
        EXPECT_EQ(accepted.value().recv.id(), 1u);
        auto got = co_await accepted.value().recv.read_exact(10);
        EXPECT_TRUE(got && got.value() == pattern(10));
        p.client->close(0, "done");
        p.server->stop();
    });
}

TEST(QuicConnection, ResetAndStopCodesReachThePeer) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        // The client resets its send half: the server's read fails with the code.
        auto a = co_await p.client->open_bi();
        EXPECT_TRUE(co_await a.value().send.write_all(pattern(5)));
        auto a_peer = co_await p.peer->accept_bi();
        EXPECT_TRUE(co_await a_peer.value().recv.read_exact(5));
        EXPECT_TRUE(a.value().send.reset(0x52));
        auto r = co_await a_peer.value().recv.read_some(100);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, StreamError::Kind::Reset);
        EXPECT_EQ(r.error().code, 0x52u);

        // The client stops its receive half and finishes its send half: once the server has
        // read to the end, its send half reports the code and refuses writes.
        auto b = co_await p.client->open_bi();
        EXPECT_TRUE(co_await b.value().send.write_all(pattern(1)));
        auto b_peer = co_await p.peer->accept_bi();
        EXPECT_TRUE(b.value().recv.stop(0x77));
        EXPECT_TRUE(b.value().send.finish());
        auto all = co_await b_peer.value().recv.read_exact(1);
        EXPECT_TRUE(all);
        auto end = co_await b_peer.value().recv.read_some(1);
        EXPECT_TRUE(end && !end.value());
        auto code = co_await b_peer.value().send.stopped();
        EXPECT_EQ(code, std::optional<uint64_t>(0x77));
        auto w = co_await b_peer.value().send.write_all(pattern(10));
        CO_ASSERT(!w);
        EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
        EXPECT_EQ(w.error().display(), "sending stopped by peer: error 119");
        p.client->close(0, "done");
        p.server->stop();
    });
}

TEST(QuicConnection, StopSendingEndsAWriterWaitingOnFlowControl) {
    run([](Executor ex) -> asio::awaitable<void> {
        TransportConfig small;
        small.stream_window = 16 << 10;
        small.max_stream_window = 16 << 10;
        testbed::QuicServerOptions options;
        options.transport = small;
        auto srv = server(ex, options);
        auto client = start(ex, srv->endpoint(), no_verify());
        EXPECT_TRUE(co_await client->handshake());
        auto peer = co_await srv->accept();
        auto s = co_await client->open_bi();
        CO_ASSERT(s);
        // More than the peer's window plus the send buffer: the write waits for credit
        // that the peer never gives, since it stops the stream while keeping its own
        // sending half open.
        auto writer = runtime::spawn(ex, [](SendStream out) -> asio::awaitable<core::Result<void, StreamError>> {
            co_return co_await out.write_all(pattern(256 << 10));
        }(s.value().send));
        auto accepted = co_await peer->accept_bi();
        CO_ASSERT(accepted);
        // Stop only once the client has used up the window and seen it all acknowledged,
        // so that it has found the stream blocked.
        const uint64_t window = small.stream_window;
        asio::steady_timer poll(ex);
        while (client->stats().stream_bytes_sent < window || peer->stats().stream_bytes_received < window ||
               client->stats().bytes_in_flight > 0) {
            poll.expires_after(std::chrono::milliseconds(1));
            co_await poll.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(accepted.value().recv.stop(0x33));
        auto written = co_await writer.join();
        CO_ASSERT(written.has_value());
        CO_ASSERT(!*written);
        EXPECT_EQ(written->error().kind, StreamError::Kind::Stopped);
        client->close(0, "done");
        srv->stop();
    });
}

// The peer stops the client's send half and keeps its own open, so the stream stays open:
// small writes that would fit the send buffer fail all the same, and so does finishing.
TEST(QuicConnection, AStoppedSendHalfFailsEveryLaterWrite) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await p.client->open_bi();
        CO_ASSERT(s);
        CO_ASSERT(co_await s.value().send.write_all(pattern(10)));
        auto accepted = co_await p.peer->accept_bi();
        CO_ASSERT(accepted);
        const uint64_t sent_before = p.peer->stats().udp_tx_datagrams;
        EXPECT_TRUE(accepted.value().recv.stop(0x21));
        // The client has taken STOP_SENDING in once the server saw it acknowledged.
        CO_ASSERT(co_await poll_until(
            ex,
            [&] { return p.peer->stats().udp_tx_datagrams > sent_before && p.peer->stats().bytes_in_flight == 0; },
            std::chrono::milliseconds(5000)));
        for (int i = 0; i < 2; ++i) {
            auto w = co_await s.value().send.write_all(pattern(10));
            CO_ASSERT(!w);
            EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped) << "write " << i;
        }
        auto f = s.value().send.finish();
        CO_ASSERT(!f);
        EXPECT_EQ(f.error().kind, StreamError::Kind::Stopped);
        // The other direction still works.
        CO_ASSERT(co_await accepted.value().send.write_all(pattern(4, 9)));
        auto got = co_await s.value().recv.read_exact(4);
        EXPECT_TRUE(got && got.value() == pattern(4, 9));
        p.client->close(0, "done");
        p.server->stop();
    });
}

TEST(QuicConnection, CloseCodeAndReasonReachThePeerAndWakeWaiters) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        auto s = co_await p.client->open_bi();
        EXPECT_TRUE(co_await s.value().send.write_all(pattern(1)));
        auto waiting_read = runtime::spawn(ex, [](RecvStream r) -> asio::awaitable<StreamError> {
            auto got = co_await r.read_some(10);
            co_return got ? StreamError{StreamError::Kind::UnknownStream} : got.error();
        }(s.value().recv));
        auto waiting_accept = runtime::spawn(ex, [](std::shared_ptr<Connection> c) -> asio::awaitable<bool> {
            co_return !(co_await c->accept_uni());
        }(p.client));
        p.client->close(42, "going away");
        auto seen = co_await p.peer->closed();
        EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(seen.code, 42u);
        EXPECT_EQ(seen.reason, "going away");
        EXPECT_EQ(seen.display(), "aborted by peer: error 42: going away");
        auto local = co_await p.client->closed();
        EXPECT_EQ(local.display(), "closed");
        auto read_error = co_await waiting_read.join();
        EXPECT_EQ(read_error->kind, StreamError::Kind::ConnectionLost);
        EXPECT_EQ(co_await waiting_accept.join(), std::optional<bool>(true));
        auto late = p.client->send_datagram(Bytes{1});
        EXPECT_FALSE(late);
        p.server->stop();
    });
}

// A close reason is the peer's bytes: what this side makes of it is always valid UTF-8.
TEST(QuicConnection, ACloseReasonThatIsNotUtf8ArrivesAsValidText) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string reason;
        std::string text;
    };
    const Case cases[] = {
        {"\xFF", r},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"cut \xE2\x82", "cut " + r},
    };
    for (const auto& c : cases) {
        run([&](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            p.client->close(7, c.reason);
            auto seen = co_await p.peer->closed();
            EXPECT_EQ(seen.reason, c.text);
            EXPECT_EQ(seen.display(), "aborted by peer: error 7: " + c.text);
            p.server->stop();
        });
    }
}

TEST(QuicConnection, DroppingTheLastHandleClosesWithCodeZero) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        p.client.reset();
        auto seen = co_await p.peer->closed();
        EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(seen.code, 0u);
        p.server->stop();
    });
}

TEST(QuicConnection, ManyStreamsBeyondTheInitialLimit) {
    run([](Executor ex) -> asio::awaitable<void> {
        testbed::QuicServerOptions options;
        options.transport.max_streams_bidi = 4;
        auto server_ = server(ex, options);
        asio::co_spawn(ex, testbed::run_echo(server_), asio::detached);
        auto client = start(ex, server_->endpoint(), no_verify());
        EXPECT_TRUE(co_await client->handshake());
        for (int i = 0; i < 12; ++i) {
            auto s = co_await client->open_bi();
            EXPECT_TRUE(s);
            EXPECT_TRUE(co_await s.value().send.write_all(pattern(3, static_cast<uint8_t>(i))));
            EXPECT_TRUE(s.value().send.finish());
            auto got = co_await s.value().recv.read_exact(3);
            EXPECT_TRUE(got && got.value() == pattern(3, static_cast<uint8_t>(i))) << "stream " << i;
            auto end = co_await s.value().recv.read_some(1);
            EXPECT_TRUE(end && !end.value());
        }
        client->close(0, "done");
        server_->stop();
    });
}

// The server fills more than the whole connection window with streams that the client never
// reads: four that the server resets once the client holds all their bytes, four that the
// client drops as soon as it has accepted them. A short message after them still arrives.
TEST(QuicConnection, UnreadStreamsGiveTheirCreditBack) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto p = co_await connect_pair(ex);
        constexpr size_t kMiB = 1 << 20;
        constexpr int kEach = 4;
        const TransportConfig defaults;
        EXPECT_LE(defaults.connection_window, kEach * kMiB) << "the reset streams alone fill the window";

        auto server_side = [](Executor ex, std::shared_ptr<Connection> peer,
                              std::shared_ptr<Connection> client) -> asio::awaitable<void> {
            for (int i = 0; i < 2 * kEach; ++i) {
                auto s = co_await peer->open_bi();
                CO_ASSERT(s);
                auto w = co_await s.value().send.write_all(pattern(kMiB, static_cast<uint8_t>(i)));
                if (i >= kEach) continue;  // dropped by the client: the write may fail with Stopped
                CO_ASSERT(w);
                // Reset only once the client holds every byte of the stream, unread.
                const uint64_t target = (static_cast<uint64_t>(i) + 1) * kMiB;
                CO_ASSERT(co_await poll_until(
                    ex, [&] { return client->stats().stream_bytes_received >= target; },
                    std::chrono::milliseconds(10000)));
                EXPECT_TRUE(s.value().send.reset(0x11));
            }
            auto last = co_await peer->open_uni();
            CO_ASSERT(last);
            EXPECT_TRUE(co_await last.value().write_all(pattern(5, 0x77)));
            EXPECT_TRUE(last.value().finish());
        };
        auto server_task = runtime::spawn(ex, server_side(ex, p.peer, p.client));

        std::vector<RecvStream> held;
        for (int i = 0; i < 2 * kEach; ++i) {
            auto s = co_await p.client->accept_bi();
            CO_ASSERT(s);
            if (i < kEach) held.push_back(s.value().recv);  // dropped ones go out of scope here
        }
        auto message = co_await runtime::timeout(
            std::chrono::seconds(5), [](std::shared_ptr<Connection> c) -> asio::awaitable<Bytes> {
                auto in = co_await c->accept_uni();
                if (!in) co_return Bytes{};
                auto got = co_await in.value().read_exact(5);
                co_return got ? got.value() : Bytes{};
            }(p.client));
        EXPECT_TRUE(message.has_value()) << "the short message did not arrive within 5 s";
        EXPECT_EQ(message.value_or(Bytes{}), pattern(5, 0x77));
        for (auto& r : held) {
            auto read = co_await r.read_some(10);
            CO_ASSERT(!read);
            EXPECT_EQ(read.error().kind, StreamError::Kind::Reset);
            EXPECT_EQ(read.error().code, 0x11u);
        }
        p.client->close(0, "done");
        co_await server_task.join();
        p.server->stop();
    });
}

// A server fills stream after stream's window with bytes the client cannot deliver (the
// testbed's gaps: a byte every 4 KiB, the two-byte head last) and never answers the
// client's STOP_SENDING with RESET_STREAM: the stack keeps each stopped stream's bytes while
// it gives their credit back. The client closes the connection with H3_EXCESSIVE_LOAD once
// they pass its bound, long before 64 such streams. The same bytes sent in order, their
// streams ended by the stack's answer to STOP_SENDING, keep the connection open.
TEST(QuicConnection, StoppedStreamsThatThePeerLeavesOpenCloseTheConnectionPastABound) {
    for (bool gapped : {true, false}) {
        SCOPED_TRACE(gapped ? "gaps, STOP_SENDING unanswered" : "in order, STOP_SENDING answered");
        run([gapped](Executor ex) -> asio::awaitable<void> {
            auto p = co_await connect_pair(ex);
            constexpr int kStreams = 64;
            const size_t window = TransportConfig{}.stream_window;
            static_assert(kStreams * (uint64_t{1} << 20) > 2 * kMaxStoppedStreamBytes + (24u << 20));
            auto gaps = std::make_shared<testbed::GappedStreams>(4096);
            if (gapped) *p.server->frame_filter(*p.peer) = [gaps](std::span<uint8_t> frames) { gaps->filter(frames); };
            auto server_side = [](std::shared_ptr<Connection> peer, std::shared_ptr<testbed::GappedStreams> gaps,
                                  size_t window) -> asio::awaitable<void> {
                std::vector<BiStream> kept;
                for (int i = 0; i < kStreams; ++i) {
                    auto s = co_await peer->open_bi();
                    if (!s) co_return;
                    Bytes data = pattern(window, static_cast<uint8_t>(i));
                    data[0] = data[1] = 0xee;
                    gaps->add(s.value().send.id(), window, std::span<const uint8_t>(data).first(2));
                    // A stream the client stopped before it had everything fails its write.
                    (void)co_await s.value().send.write_all(data);
                    kept.push_back(std::move(s).value());
                }
                (void)co_await peer->closed();
            };
            auto server_task = runtime::spawn(ex, server_side(p.peer, gaps, window));

            int refused = 0;
            for (; refused < kStreams; ++refused) {
                auto s = co_await runtime::timeout(std::chrono::seconds(10), p.client->accept_bi());
                CO_ASSERT(s.has_value());
                if (!*s) break;
                auto head = co_await runtime::timeout(std::chrono::seconds(10), s->value().recv.read_exact(2));
                CO_ASSERT(head.has_value());
                if (!*head) break;
                EXPECT_EQ(head->value(), Bytes({0xee, 0xee}));
                EXPECT_TRUE(s->value().recv.stop(0x10d));
                EXPECT_TRUE(s->value().send.finish());
            }
            if (gapped) {
                EXPECT_LT(refused, kStreams);
                auto why = p.client->close_reason();
                EXPECT_TRUE(why.has_value());
                if (why) {
                    EXPECT_EQ(why->kind, ConnectionError::Kind::LocallyClosed);
                    EXPECT_EQ(why->code, kExcessiveLoadCode);
                    // The reason goes to the peer; a connection we closed shows as "closed".
                    EXPECT_EQ(why->display(), "closed");
                    auto peer_why = co_await p.peer->closed();
                    EXPECT_EQ(peer_why.kind, ConnectionError::Kind::ApplicationClosed);
                    EXPECT_EQ(peer_why.code, 0x107u);
                    EXPECT_EQ(peer_why.reason, kStoppedStreamsReason);
                }
            } else {
                EXPECT_EQ(refused, kStreams);
                EXPECT_FALSE(p.client->close_reason().has_value());
            }
            p.client->close(0, "done");
            co_await server_task.join();
            p.server->stop();
        });
    }
}

// Voice sent while the path is silent: the send queue keeps only what may still be useful,
// and when the path comes back nothing stale goes out.
TEST(QuicConnection, DatagramsQueuedOnASilentPathStayBoundedAndFresh) {
    run([](Executor ex) -> asio::awaitable<void> {
        using Clock = std::chrono::steady_clock;
        const TransportConfig defaults;
        auto srv = server(ex);
        auto relay = Relay::start(ex, srv->endpoint());
        auto client = start(ex, relay->endpoint(), no_verify());
        CO_ASSERT(co_await client->handshake());
        auto peer = co_await srv->accept();
        CO_ASSERT(peer);

        auto stamped = [] {
            Bytes d(100, 0x5a);
            auto now = Clock::now().time_since_epoch().count();
            std::memcpy(d.data(), &now, sizeof now);
            return d;
        };

        struct Arrivals {
            Clock::duration oldest{0};
            size_t count = 0;
            Clock::time_point recovered = Clock::time_point::max();
            bool fresh_after_recovery = false;
        } seen;
        auto reader = runtime::spawn(ex, [](std::shared_ptr<Connection> peer, Arrivals* seen) -> asio::awaitable<void> {
            for (;;) {
                auto d = co_await peer->read_datagram();
                if (!d) co_return;
                Clock::rep sent = 0;
                std::memcpy(&sent, d.value().data(), sizeof sent);
                const Clock::time_point sent_at{Clock::duration(sent)};
                ++seen->count;
                seen->oldest = std::max(seen->oldest, Clock::now() - sent_at);
                if (sent_at > seen->recovered) seen->fresh_after_recovery = true;
            }
        }(peer, &seen));

        constexpr auto kTick = std::chrono::milliseconds(20);  // 50 datagrams a second
        uint64_t most_queued = 0;
        bool all_accepted = true;
        auto send_one = [&] {
            all_accepted = all_accepted && static_cast<bool>(client->send_datagram(stamped()));
            most_queued = std::max(most_queued, client->stats().datagrams_queued);
        };
        relay->set_silent(true);
        for (int i = 0; i < 250; ++i) {
            send_one();
            co_await sleep_for(ex, kTick);
        }
        relay->set_silent(false);
        seen.recovered = Clock::now();
        const auto give_up = seen.recovered + std::chrono::seconds(15);
        while (!seen.fresh_after_recovery && Clock::now() < give_up) {
            send_one();
            co_await sleep_for(ex, kTick);
        }
        std::printf("silent path: %llu datagrams expired, at most %llu queued, oldest arrival %lld ms\n",
                    static_cast<unsigned long long>(client->stats().datagrams_expired),
                    static_cast<unsigned long long>(most_queued),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen.oldest).count()));
        EXPECT_TRUE(seen.fresh_after_recovery) << "no datagram got through after the path came back";
        EXPECT_TRUE(all_accepted);
        EXPECT_LE(most_queued, defaults.datagram_send_queue);
        // The age bound, plus room for a loaded machine between sending and reading.
        const auto bound = defaults.datagram_max_age + std::chrono::milliseconds(250);
        EXPECT_LT(seen.oldest, bound) << "a datagram arrived "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(seen.oldest).count()
                                 << " ms after it was sent";
        EXPECT_GT(client->stats().datagrams_expired, 0u);
        EXPECT_GT(seen.count, 0u);
        client->close(0, "done");
        co_await reader.join();
        relay->stop();
        srv->stop();
    });
}

// The server goes silent on a path with a 100 ms round trip. close() wakes every waiter at
// once, and nothing of the connection keeps its io_context running afterwards.
TEST(QuicConnection, CloseDoesNotWaitForASilentPeer) {
    asio::io_context server_io(1);
    auto srv = server(server_io.get_executor());
    ASSERT_TRUE(srv);
    auto relay = Relay::start(server_io.get_executor(), srv->endpoint(), std::chrono::milliseconds(50));
    asio::co_spawn(server_io, testbed::run_echo(srv), asio::detached);
    auto work = asio::make_work_guard(server_io);
    std::thread server_thread([&] { server_io.run(); });

    using Clock = std::chrono::steady_clock;
    Clock::time_point closing{}, all_woken{};
    size_t woken = 0;
    {
        asio::io_context io(1);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto ex = io.get_executor();
            auto client = start(ex, relay->endpoint(), no_verify());
            CO_ASSERT(co_await client->handshake());
            auto s = co_await client->open_bi();
            CO_ASSERT(s);
            CO_ASSERT(co_await s.value().send.write_all(pattern(100)));
            CO_ASSERT(co_await s.value().recv.read_exact(100));
            relay->set_silent(true);
            // Unanswered data in flight, and a waiter of every kind.
            CO_ASSERT(co_await s.value().send.write_all(pattern(3000)));
            std::vector<runtime::JoinHandle<bool>> waiters;
            waiters.push_back(runtime::spawn(ex, [](RecvStream r) -> asio::awaitable<bool> {
                co_return !(co_await r.read_some(10));
            }(s.value().recv)));
            waiters.push_back(runtime::spawn(ex, [](std::shared_ptr<Connection> c) -> asio::awaitable<bool> {
                co_return !(co_await c->accept_bi());
            }(client)));
            waiters.push_back(runtime::spawn(ex, [](std::shared_ptr<Connection> c) -> asio::awaitable<bool> {
                co_return !(co_await c->read_datagram());
            }(client)));
            waiters.push_back(runtime::spawn(ex, [](SendStream w) -> asio::awaitable<bool> {
                co_return !(co_await w.write_all(pattern(1 << 20)));
            }(s.value().send)));
            co_await sleep_for(ex, std::chrono::milliseconds(20));
            closing = Clock::now();
            client->close(7, "leaving");
            for (auto& w : waiters)
                if (co_await w.join() == std::optional<bool>(true)) ++woken;
            all_woken = Clock::now();
        }, asio::detached);
        io.run();
        auto returned = Clock::now();
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        ASSERT_NE(closing, Clock::time_point{}) << "the client never got to close";
        EXPECT_EQ(woken, 4u);
        std::printf("close: waiters woken after %.2f ms, io_context returned after %.2f ms\n", ms(all_woken - closing),
                    ms(returned - closing));
        // Its closing period would last three probe timeouts, well over 300 ms on this path.
        EXPECT_LT(returned - closing, std::chrono::milliseconds(200));
    }
    asio::post(server_io, [&] {
        relay->stop();
        srv->stop();
    });
    work.reset();
    server_thread.join();
}

// A server that does not know a connection (one started in place of the server that had it)
// answers its packets with a stateless reset whose token comes from its reset secret. When the
// secret is the one the old server had, the reset verifies and the client ends with "reset by
// peer" at its next packet; with another secret the client carries on.
TEST(QuicConnection, AServerStartedAgainWithTheSameSecretResetsTheOldConnections) {
    for (const char* secret : {"first", "second"}) {
        SCOPED_TRACE(secret);
        run([secret](Executor ex) -> asio::awaitable<void> {
            testbed::QuicServerOptions before, after;
            before.reset_secret = testbed::reset_secret_from("first");
            after.reset_secret = testbed::reset_secret_from(secret);
            auto old_server = server(ex, before);
            auto new_server = server(ex, after);
            auto relay = Relay::start(ex, old_server->endpoint());
            auto client = start(ex, relay->endpoint(), no_verify());
            CO_ASSERT(co_await client->handshake());
            auto peer = co_await old_server->accept();
            CO_ASSERT(peer);
            relay->set_server(new_server->endpoint());
            const bool same = std::string(secret) == "first";
            auto ended = [&] { return client->close_reason().has_value(); };
            for (int i = 0; i < 10 && !ended(); ++i) {
                (void)client->send_datagram(pattern(100));
                co_await sleep_for(ex, std::chrono::milliseconds(same ? 200 : 50));
            }
            EXPECT_EQ(ended(), same);
            if (same && ended()) {
                EXPECT_EQ(client->close_reason()->display(), "reset by peer");
            }
            client->close(0, "done");
            peer->close(0, "done");
            relay->stop();
            old_server->stop();
            new_server->stop();
        });
    }
}

// A connection on which nothing is sent reaches the idle timeout, unless one side keeps it
// alive with PINGs. Here the client's idle timeout is short and only the server may send them.
TEST(QuicConnection, AServerKeepAliveKeepsAQuietConnectionOpen) {
    for (bool keep_alive : {true, false}) {
        SCOPED_TRACE(keep_alive);
        run([keep_alive](Executor ex) -> asio::awaitable<void> {
            testbed::QuicServerOptions options;
            if (keep_alive) options.transport.keep_alive = std::chrono::milliseconds(200);
            auto srv = server(ex, options);
            TransportConfig quiet_client;
            quiet_client.idle_timeout = std::chrono::milliseconds(1500);
            auto client = start(ex, srv->endpoint(), no_verify(), "localhost", quiet_client);
            CO_ASSERT(co_await client->handshake());
            auto peer = co_await srv->accept();
            CO_ASSERT(peer);
            co_await sleep_for(ex, std::chrono::milliseconds(4500));  // three idle timeouts
            EXPECT_EQ(client->close_reason().has_value(), !keep_alive);
            if (!keep_alive && client->close_reason()) {
                EXPECT_EQ(client->close_reason()->display(), "timed out");
            }
            client->close(0, "done");
            peer->close(0, "done");
            srv->stop();
        });
    }
}

TEST(QuicConnection, HandleMayOutliveItsContext) {
    std::shared_ptr<Connection> kept;
    {
        asio::io_context io(1);
        auto srv = server(io.get_executor());
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            kept = start(io.get_executor(), srv->endpoint(), no_verify());
            EXPECT_TRUE(co_await kept->handshake());
            io.stop();
        }, asio::detached);
        io.run_for(std::chrono::seconds(30));
        ASSERT_TRUE(kept);
    }
    // The context is gone: the handle only reports the end.
    std::thread other([&] {
        auto r = kept->send_datagram(Bytes{1, 2, 3});
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind, DatagramError::Kind::ConnectionLost);
        }
    });
    other.join();
    EXPECT_TRUE(kept->close_reason().has_value());
    kept.reset();
}

}  // namespace
}  // namespace zarn::quic::test
