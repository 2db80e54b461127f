// A client of the testbed built from the transport pieces alone (QUIC connect, HTTP/3 driver,
// CONNECT, RPC streams), so that the server is checked without the room client: it joins
// with "JoinRoom" on its main stream, takes the room stream the server opens, and collects
// what arrives on it and as datagrams.
#pragma once

#include "testbed/testbed.hpp"
#include "zarn/common/tests/quic/support.hpp"
#include "testbed/token_authority.hpp"
#include "zarn/common/http.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/session/bi_streams.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/token/generator.hpp"
#include "zarn/common/token/random.hpp"
#include "zarn/common/token/uri.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace testbed::test {

namespace quic = zarn::quic;
namespace rpc = zarn::rpc;
namespace rp = zarn::room_protocol;
namespace token = zarn::token;
using quic::Bytes;
using quic::Executor;
using namespace std::chrono_literals;

using zarn::quic::test::run;  // the body on an io_context of the test's own

// A fixture with a testbed of its own, started with the default options.
class WithTestbed : public ::testing::Test {
protected:
    // Each test gets a fresh testbed. An ASSERT failure in SetUp stops the test before its body
    // runs, leaving tb null.
    void SetUp() override {
        auto started = Testbed::start({});
        ASSERT_TRUE(started) << started.error();
        tb = std::move(started).value();
    }
    std::unique_ptr<Testbed> tb;
};

// Suspends on a timer of the current executor instead of blocking the thread, so the other tasks
// on the same io_context keep running.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Items that a background task collects, and whether (and why) their source ended.
template <class T>
struct Inbox {
    // First in, first out. Items pushed before end() stay readable after it.
    std::deque<T> items;
    std::optional<std::string> ended;
    // Every push and end bumps its version, and next and wait_end wait on that version.
    zarn::runtime::Notifier notifier;

    void push(T item) {
        items.push_back(std::move(item));
        notifier.notify();
    }
    void end(std::string why) {
        ended = std::move(why);
        notifier.notify();
    }
    // The next item, or nullopt once the source ended or the limit passed.
    asio::awaitable<std::optional<T>> next(std::chrono::milliseconds limit = 10s) {
        // The version is read before items and ended are checked. A push or end that lands between
        // the check and the wait then changes the version, and wait_until returns at once instead
        // of missing the wakeup. Queued items come before the end, so everything pushed is drained
        // before nullopt. A timeout also gives nullopt; callers that need to tell a timeout from
        // an end check `ended`.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const uint64_t seen = notifier.version();
            if (!items.empty()) {
                T item = std::move(items.front());
                items.pop_front();
                co_return item;
            }
            if (ended) co_return std::nullopt;
            if (!co_await notifier.wait_until(seen, deadline)) co_return std::nullopt;
        }
    }
    // Waits until the source ended (true) or the limit passed.
    asio::awaitable<bool> wait_end(std::chrono::milliseconds limit = 10s) {
        // Same version pattern as next(). Queued items do not count, only the end does.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const uint64_t seen = notifier.version();
            if (ended) co_return true;
            if (!co_await notifier.wait_until(seen, deadline)) co_return false;
        }
    }
};

// One decoded notification of a room stream.
struct Notification {
    std::string method;
    Bytes params;
    // The undecoded message, kept for byte-exact checks.
    Bytes raw;
};

// Gives nullopt when the bytes do not decode, or when they decode to something other than an
// RpcCall, such as a response. The params are copied into owned bytes.
inline std::optional<Notification> as_notification(const Bytes& raw) {
    auto m = rpc::decode_rpc_message(raw);
    if (!m) return std::nullopt;
    const auto* call = std::get_if<rpc::RpcCall>(&*m);
    if (!call) return std::nullopt;
    return Notification{std::string(call->method), Bytes(call->params.begin(), call->params.end()), raw};
}

// The single update of a "RoomUpdated" notification.
inline std::optional<rp::RoomUpdate> single_update(const Notification& n) {
    // Another method, params that do not decode, and an update count other than one all give
    // nullopt. A batch of two updates therefore looks the same as no update.
    if (n.method != "RoomUpdated") return std::nullopt;
    auto r = rp::decode_room_updated(n.params);
    if (!r || r->updates.size() != 1) return std::nullopt;
    return r->updates[0];
}

class RawClient : public std::enable_shared_from_this<RawClient> {
public:
    // Each background task keeps its own copy of this pointer, so the connection lives as long as
    // the tasks do.
    std::shared_ptr<quic::Connection> conn;
    // Set by connect() before it returns a client, so it is present on every client that connect()
    // gives back.
    std::optional<rpc::RpcHandle> main;
    // Bidirectional streams opened by the server, filled by accept_streams. join() takes them from
    // here.
    Inbox<quic::BiStream> server_streams;
    // Filled by read_datagrams. It is ended with the connection's error text.
    Inbox<Bytes> datagrams;
    // The joined room.
    uint64_t peer_id = 0;
    // Used by send_room and finish_room, so it is only usable after a successful join().
    rpc::StreamWriter room_writer;
    Inbox<Bytes> room;  // raw messages on the room stream

    RawClient() = default;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // Closes the connection, which ends the client's background tasks.
    ~RawClient() {
        // The background tasks hold only weak pointers to the client, so this destructor can run
        // while they are suspended. Closing the connection then makes their pending awaits return.
        if (conn) conn->close(0, "client gone");
    }

    // Connects, sets up the session and opens the main stream.
    static asio::awaitable<std::shared_ptr<RawClient>> connect(uint16_t media_port) {
        // The steps run in order: QUIC connect, start the HTTP/3 driver, open the WebTransport
        // session, open the main RPC stream with a Main hello, start the two collectors. Any
        // failed step records a test failure and gives nullptr.
        auto ex = co_await asio::this_coro::executor;
        auto c = std::make_shared<RawClient>();
        auto conn = co_await quic::connect("127.0.0.1", media_port);
        EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
        if (!conn) co_return nullptr;
        c->conn = conn.value();
        asio::co_spawn(ex, zarn::h3::drive_h3_connection(c->conn), asio::detached);
        auto uri = token::parse_http_uri("https://127.0.0.1:" + std::to_string(media_port));
        // The session path is built from the media URI, the version string "0.0.1" and this
        // process's instance uid.
        auto path = quic::session_request_path(*uri, "0.0.1", token::instance_uid());
        auto session = co_await zarn::h3::open_webtransport_session(c->conn, path.value());
        EXPECT_TRUE(session) << (session ? "" : session.error().display());
        if (!session) co_return nullptr;
        auto stream = co_await rpc::open_rpc_stream(c->conn, *session, rp::HelloParams{rp::HelloParams::Main{}});
        EXPECT_TRUE(stream) << (stream ? "" : stream.error().display());
        if (!stream) co_return nullptr;
        // The main RPC runs on the connection's executor.
        c->main.emplace(rpc::start_rpc(std::move(stream).value(), c->conn->executor()));
        asio::co_spawn(ex, accept_streams(c), asio::detached);
        asio::co_spawn(ex, read_datagrams(c), asio::detached);
        co_return c;
    }

    // "JoinRoom" and the room stream the answer names. Without `read_room` nothing is read
    // from the room stream (a client that stalls).
    asio::awaitable<zarn::core::Result<rp::JoinRoomResponse::Native, std::string>> join(std::string token_text,
                                                                                        std::string room_id,
                                                                                        Bytes user_data = {},
                                                                                        bool read_room = true) {
        using Out = zarn::core::Result<rp::JoinRoomResponse::Native, std::string>;
        // Every join sends the position {1.5, -2.0}. That is why the ROOMS listing in the tests
        // shows "position":[1.5,-2] for a peer that never set one.
        rp::JoinRoomParams params{std::move(token_text), std::move(room_id), std::move(user_data), {1.5f, -2.0f, {}}};
        // Transport errors and refusals from the server both turn into the Err text from
        // display().
        auto answer = co_await main->call(params, [](rpc::Bytes b) { return rp::decode_join_room_response(b); });
        if (!answer) co_return Out(zarn::core::Err{answer.error().display()});
        const auto* native = std::get_if<rp::JoinRoomResponse::Native>(&answer->v);
        if (!native) co_return Out(zarn::core::Err{std::string("not a native answer")});
        // Takes server streams until one has the id named in the answer. Streams with other ids
        // are discarded for good. If the stream source ends or 10 s pass without a match, the join
        // fails with "no room stream".
        for (;;) {
            auto s = co_await server_streams.next();
            if (!s) co_return Out(zarn::core::Err{std::string("no room stream")});
            if (s->recv.id() != native->stream_id) continue;
            peer_id = native->peer_id;
            auto stream = rpc::spawn_stream_writer(conn, std::move(s->send), std::move(s->recv));
            room_writer = stream.writer;
            // When the stream is not read, it is parked in stalled_room_ so it stays open with
            // nothing reading it. A later join replaces room_writer and, without reading, the
            // parked stream too.
            if (read_room)
                asio::co_spawn(conn->executor(), read_room_stream(shared_from_this(), std::move(stream)), asio::detached);
            else
                stalled_room_.emplace(std::move(stream));
            co_return Out(*native);
        }
    }

    // Asks on the main stream for a reconnect token for `peer`, or with no peer. The answer
    // decodes as a string. A refusal comes back as its display text, which contains "unknown peer"
    // for a peer id the server does not know.
    asio::awaitable<zarn::core::Result<std::string, std::string>> reconnect_token(std::optional<uint64_t> peer) {
        using Out = zarn::core::Result<std::string, std::string>;
        auto answer = co_await main->call(rp::RequestReconnectTokenParams{peer},
                                          [](rpc::Bytes b) { return rp::decode_owned_string(b); });
        if (!answer) co_return Out(zarn::core::Err{answer.error().display()});
        co_return Out(std::move(answer).value());
    }

    // The result of queuing is ignored. Messages go out in the order they are queued.
    void send_room(zarn::SharedBytes message) { (void)rpc::queue_stream_write(room_writer, std::move(message)); }
    // Finishes the sending side of the room stream. The tests expect the server to treat this as
    // leaving the room.
    void finish_room() { rpc::queue_stream_finish(room_writer); }

    // Sent with no message id, so it is a notification and gets no answer. With targets left as
    // nullopt, the tests expect the message to reach every other peer.
    void send_message(Bytes message, std::optional<std::vector<uint64_t>> targets = std::nullopt) {
        rp::SendMessage m{std::move(targets), std::move(message)};
        Bytes params;
        rp::encode_send_message(m, params);
        send_room(rpc::encode_rpc_message(std::nullopt, "SendMessage", params));
    }
    void update_peer(Bytes user_data) {
        send_room(rp::encode_rpc_message(std::nullopt, rp::UpdatePeer{std::move(user_data)}));
    }

    // The next notification of the room stream, skipping nothing.
    asio::awaitable<std::optional<Notification>> next_notification(std::chrono::milliseconds limit = 10s) {
        // The next message is taken from the inbox even when it is not a call. Such a message is
        // consumed and reads as nullopt, the same as a timeout.
        auto raw = co_await room.next(limit);
        if (!raw) co_return std::nullopt;
        co_return as_notification(*raw);
    }
    // Anything but a single RoomUpdated is consumed and reads as nullopt.
    asio::awaitable<std::optional<rp::RoomUpdate>> next_update(std::chrono::milliseconds limit = 10s) {
        auto n = co_await next_notification(limit);
        if (!n) co_return std::nullopt;
        co_return single_update(*n);
    }

private:
    // The strong pointer is turned into a weak one and dropped, so the coroutine frame does not
    // keep the client alive. The client can then be destroyed, which closes the connection and
    // ends this loop. After each await, a client that is gone makes the task return without
    // touching the inbox.
    static asio::awaitable<void> accept_streams(std::shared_ptr<RawClient> c) {
        std::weak_ptr<RawClient> weak = c;
        auto conn = c->conn;
        c.reset();
        for (;;) {
            auto s = co_await zarn::h3::handle_bi_stream(conn, 0);
            auto self = weak.lock();
            if (!self) co_return;
            if (!s) {
                // Every failure of handle_bi_stream ends the inbox with the same reason, whatever
                // its cause.
                self->server_streams.end("connection ended");
                co_return;
            }
            self->server_streams.push(std::move(*s));
        }
    }
    static asio::awaitable<void> read_datagrams(std::shared_ptr<RawClient> c) {
        std::weak_ptr<RawClient> weak = c;
        auto conn = c->conn;
        c.reset();
        for (;;) {
            auto d = co_await conn->read_datagram();
            auto self = weak.lock();
            if (!self) co_return;
            if (!d) {
                self->datagrams.end(d.error().display());
                co_return;
            }
            self->datagrams.push(std::move(d).value());
        }
    }
    // Holds the room stream when join() was told not to read it. It is released with the client or
    // by the next unread join.
    std::optional<rpc::RpcStream> stalled_room_;

    static asio::awaitable<void> read_room_stream(std::shared_ptr<RawClient> c, rpc::RpcStream stream) {
        std::weak_ptr<RawClient> weak = c;
        c.reset();
        for (;;) {
            // An error ends the inbox with its text. An empty message means the server finished
            // the stream, and ends it with "finished". Each message is pushed as its own copy of
            // the bytes.
            auto m = co_await rpc::read_rpc_message(stream);
            auto self = weak.lock();
            if (!self) co_return;
            if (!m) {
                self->room.end(m.error().display());
                co_return;
            }
            if (!m->has_value()) {
                self->room.end("finished");
                co_return;
            }
            self->room.push((*m)->to_vector());
        }
    }
};

inline asio::awaitable<std::shared_ptr<RawClient>> connect_client(uint16_t media_port) {
    co_return co_await RawClient::connect(media_port);
}

// A voice datagram as the encoder writes it, with one media id and a payload.
inline Bytes voice_datagram(uint16_t media_id, uint8_t sequence, Bytes payload = {0xaa, 0xbb}) {
    // After the fixed four leading bytes comes the media id. An id under 128 takes one byte; any
    // other id takes 0xcd and then its high and low bytes, so 500 becomes cd 01 f4. Next come the
    // sequence byte, two zero bytes, 0xc4, the payload length as one byte, and the payload. Media
    // 3, sequence 1 and the default payload give 4 + 1 + 5 + 2 = 12 bytes. The length is cast to
    // one byte, so payloads here stay under 256 bytes.
    Bytes d{0x00, 0x96, 0x01, 0x91};
    if (media_id < 128) {
        d.push_back(static_cast<uint8_t>(media_id));
    } else {
        d.push_back(0xcd);
        d.push_back(static_cast<uint8_t>(media_id >> 8));
        d.push_back(static_cast<uint8_t>(media_id));
    }
    d.insert(d.end(), {sequence, 0x00, 0x00, 0xc4, static_cast<uint8_t>(payload.size())});
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// Claims for a room token of `uid` in `room`, valid for `ttl` seconds (negative: expired).
inline token::Claims claims_for(std::string uid, std::string room, int64_t ttl = 600,
                                std::optional<token::Audience> audience = token::Audience::Sfu) {
    // `rid` names the single room `room`. The audience is set only when one is given; nullopt
    // leaves aud empty. The expiry is now plus `ttl` seconds, so a ttl of -5 gives a token that
    // expired 5 s ago.
    token::Claims c;
    c.uid = std::move(uid);
    c.rid.value = std::move(room);
    if (audience) c.aud = token::OneOrMany<token::Audience>{std::vector<token::Audience>{*audience}};
    c.exp = token::Timestamp::now() + token::Duration::seconds(ttl);
    return c;
}

inline std::string sign_with(const std::string& access_key, const token::Claims& claims) {
    // The generator is built from the key on every call. value() needs a well-formed access key.
    auto g = token::TokenGenerator::from_access_key(access_key);
    return g.value().sign(claims_json(claims));
}

// A POST to the gateway as the client sends it.
inline zarn::core::Result<zarn::http::HttpResponse, zarn::http::HttpError> post_gateway(const std::string& url,
                                                                                      const std::string& bearer) {
    // The static initializer builds the shared HTTP client once, on the first call, with this user
    // agent. Later posts reuse it. Each post sends the same fixed Connect body, and only the
    // bearer token changes.
    static const bool built = [] {
        auto r = zarn::http::build_http_client({}, "zarn-client-lib/1.0.0");
        return static_cast<bool>(r);
    }();
    EXPECT_TRUE(built);
    zarn::http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer " + bearer}};
    request.body = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
    return zarn::http::shared_http_client()->send(request);
}

}  // namespace testbed::test
