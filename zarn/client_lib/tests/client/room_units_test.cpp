// The room task's own rules without a server: back-off and retry, the gateway reply, the
// direct-path decision, the room stream's dispatch through a filter, the join filter and
// the renewal that runs one at a time.
#include "zarn/client_lib/connect.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/dispatch.hpp"
#include "zarn/client_lib/gateway.hpp"
#include "zarn/client_lib/room_task.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/tests/quic/support.hpp"
#include "zarn/common/token/generator.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace zarn::client {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Level = core::events::Level;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(ReconnectDelay, FollowsTheTable) {
    struct Case {
        std::uint64_t attempts;
        float u;
        std::chrono::nanoseconds want;
    };
    const Case cases[] = {
        {0, 1.0f, 0ns},       {1, 0.0f, 0ns},          {1, 1.0f, 100000001ns},       {2, 0.0f, 100ms},
        {2, 1.0f, 350ms},     {3, 0.5f, 475ms},        {4, 0.0f, 600ms},       {5, 1.0f, 2100ms},
        {6, 0.0f, 2100ms},    {7, 0.0f, 4100ms},       {8, 1.0f, 8100ms},      {9, 0.0f, 8100ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_delay(c.attempts, c.u), c.want) << c.attempts << " " << c.u;
    }
    // The random part is a single-precision number of seconds, rounded to nanoseconds.
    EXPECT_EQ(reconnect_delay(1, 0.3f), std::chrono::nanoseconds(std::llround(double(0.3f * 0.1f) * 1e9)));
    // Huge counts neither overflow nor shrink.
    EXPECT_GT(reconnect_delay(~std::uint64_t{0}, 0.0f), reconnect_delay(1000, 0.0f));
    for (int i = 0; i < 100; ++i) {
        const auto d = reconnect_delay(2);
        EXPECT_GE(d, 100ms);
        EXPECT_LE(d, 350ms);
    }
}

TEST(RetryRule, FirstJoinAndRejoin) {
    struct Case {
        bool was_joined;
        std::uint64_t attempts, failures;
        bool retry;
    };
    const Case cases[] = {
        {false, 1, 0, true}, {false, 2, 0, true}, {false, 3, 0, false}, {false, 1, 1, false},
        {true, 1, 2, true},  {true, 50, 0, true}, {true, 3, 3, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(should_retry(c.was_joined, c.attempts, c.failures), c.retry)
            << c.was_joined << " " << c.attempts << " " << c.failures;
    }
    EXPECT_EQ((RoomCloseReason{RoomCloseReason::Kind::StreamClosed, "no more data"}.display()),
              "room stream was closed (no more data)");
    EXPECT_EQ((RoomCloseReason{RoomCloseReason::Kind::Abandoned, {}}.display()), "room has been abandoned");
    EXPECT_EQ((RoomCloseReason{RoomCloseReason::Kind::UserRequest, {}}.display()), "room closed by user request");
}

TEST(GatewayReply, ShapesThatMatter) {
    struct Case {
        const char* json;
        std::string want;  // "token:" + the token, or the error's text
    };
    const Case cases[] = {
        {R"({"result":{"token":"abc"}})", "token:abc"},
        {R"({"jsonrpc":"1.0","id":"x","result":{"token":"abc","more":1}})", "token:abc"},
        {R"({"error":{"code":1,"message":"nope"}})", "nope"},
        {R"({"error":{"message":"first"},"result":{"token":"abc"}})", "first"},
        {R"({"result":{"token":"abc"},"error":{"message":"last"}})", "last"},
        {R"({"error":{"code":1}})", "response is not valid"},
        {R"({"error":"text"})", "response is not valid"},
        {R"({"error":null,"result":{"token":"abc"}})", "response is not valid"},
        {R"({"error":[{"message":"in a list"}]})", "response is not valid"},
        {R"({"error":{"inner":{"message":"too deep"}}})", "response is not valid"},
        {R"({"result":{"token":5}})", "response is not valid"},
        {R"({"result":"abc"})", "response is not valid"},
        {R"({"result":[{"token":"abc"}]})", "response is not valid"},
        {R"({"result":{"inner":{"token":"abc"}}})", "response is not valid"},
        {R"(["abc"])", "response is not valid"},
        {R"("abc")", "response is not valid"},
        // A repeated member counts by its last occurrence, and so do the members inside it.
        {R"({"result":{"token":"a"},"result":{"token":"b"}})", "token:b"},
        {R"({"result":{"token":"a"},"result":{"other":1}})", "response is not valid"},
        {R"({"result":{"token":"a","token":7}})", "response is not valid"},
        {R"({"error":{"message":"m"},"error":5,"result":{"token":"abc"}})", "response is not valid"},
        {R"({"result":{"token":"\u00e9\n"}} )", "token:\xc3\xa9\n"},
        // Not JSON at all, or not only JSON.
        {"", "gateway returned invalid json"},
        {"this is not json", "gateway returned invalid json"},
        {R"({"result":{"token":"abc"}} x)", "gateway returned invalid json"},
        {R"({"result":{"token":"abc"})", "gateway returned invalid json"},
        {R"({"result":{"token":"abc",}})", "gateway returned invalid json"},
    };
    for (const auto& c : cases) {
        auto got = parse_gateway_reply(c.json);
        EXPECT_EQ(got ? "token:" + *got : got.error().display(), c.want) << c.json;
    }
    // Nesting is bounded like every JSON read of ours, whatever sits around it.
    const std::string deep = R"({"result":{"token":"abc"},"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_EQ(parse_gateway_reply(deep).error().display(), "gateway returned invalid json");
    EXPECT_TRUE(valid_authorization("Bearer a\tb\x80\xff"));
    EXPECT_FALSE(valid_authorization("Bearer a\nb"));
    EXPECT_FALSE(valid_authorization("Bearer a\x7f"));
    EXPECT_EQ(kGatewayBody.size(), 72u);
    // Which failures count toward giving up.
    using K = GatewayError::Kind;
    for (K k : {K::InvalidAuthorization, K::UnreadableReply, K::InvalidReply, K::Remote, K::ReplyTooLarge})
        EXPECT_TRUE(GatewayError::of(k).counts_as_failure());
    for (K k : {K::Request, K::Client, K::TimedOut}) EXPECT_FALSE(GatewayError::of(k).counts_as_failure());
}

TEST(GatewayReply, TheEventsShowItWithoutTokens) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"result":{"token":"secret-token","n":[1,true,null]}})",
         R"x({"result":{"token":"(12 bytes)","n":[1,true,null]}})x"},
        {R"( { "a" : [ 1.5e3 , -0 , {"token":"t"} ] , "token" : "xy", "b":{"token":{"token":"abc"}} } )",
         R"x({"a":[1.5e3,-0,{"token":"(1 bytes)"}],"token":"(2 bytes)","b":{"token":{"token":"(3 bytes)"}}})x"},
        {R"({"error":{"message":"line\nbreak \u0001"}})", R"({"error":{"message":"line\u000abreak \u0001"}})"},
        {R"([[],{}, "s"])", R"([[],{},"s"])"},
        {"false", "false"},
    };
    for (auto [json, want] : cases) {
        std::string shown;
        (void)parse_gateway_reply(json, &shown);
        EXPECT_EQ(shown, want) << json;
    }
    std::string shown = "left over";
    EXPECT_FALSE(parse_gateway_reply(R"({"token":"secret")", &shown));
    EXPECT_EQ(shown, "");
}

TEST(GatewayUrl, EventsLeaveOutCredentials) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://gw.example/connect", "https://gw.example/connect"},
        {"https://user:secret@gw.example:8443/c?x=1", "https://gw.example:8443/c"},
        {"https://a@b:pw@gw.example", "https://gw.example"},
        {"user:secret@gw.example/p", "gw.example/p"},
        {"https://gw.example/path@not-credentials", "https://gw.example/path@not-credentials"},
        {"https://gw.example?next=u@x", "https://gw.example"},
        {"https://gw.example/c?key=secret#frag", "https://gw.example/c"},
        {"https://gw.example/c#key=secret", "https://gw.example/c"},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(url_for_events(url), shown) << url;
}

TEST(GatewayRequest, ABearerWithAControlByteIsRefusedBeforeSending) {
    std::optional<core::Result<std::string, GatewayError>> got;
    quic::test::run([&](quic::Executor) -> asio::awaitable<void> {
        got.emplace(co_await request_gateway_token("http://127.0.0.1:9/", "tok\nen"));
    });
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().display(), "authorization contains invalid characters");
}

// A TCP server on 127.0.0.1 with a thread of its own; `serve` answers each connection.
class LoopbackServer {
public:
    using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;
    explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~LoopbackServer() {
        io_.stop();
        thread_.join();
    }
    std::string url(const char* scheme = "http") const {
        return fmt::format("{}://127.0.0.1:{}/", scheme, acceptor_.local_endpoint().port());
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(io_, serve_(std::move(socket)), asio::detached);
        }
    }

    Serve serve_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// A gateway on loopback that misbehaves in one of several ways.
class BadGateway {
public:
    enum class Mode {
        Silent,          // reads the request and never answers
        EndlessBody,     // a head, then a JSON array that never ends, as fast as it is read
        TrickledBody,    // a head, then two bytes of a JSON array every 100 ms
        EndlessHeaders,  // a status line, then header lines that never end
        EndlessTrailers,  // a chunked body of one byte, then trailer lines that never end
        EndlessChunkExtension,  // a chunked body whose first chunk's extension never ends
        Sized,           // a reply with the token "tok", padded to exactly `size` bytes
    };
    explicit BadGateway(Mode mode, std::size_t size = 0) : mode_(mode), size_(size) {}
    std::string url(const char* scheme = "http") const { return server_.url(scheme); }

private:
    asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
        std::string buffer;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
        asio::steady_timer timer(socket.get_executor());
        switch (mode_) {
            case Mode::Silent:
                co_await drain(socket);
                co_return;
            case Mode::EndlessBody: {
                co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 100000000000\r\n\r\n[0");
                std::string piece;
                while (piece.size() < (64u << 10)) piece += ",0";
                for (;;) co_await write(socket, piece);
            }
            case Mode::TrickledBody:
                co_await write(socket, "HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\n[0");
                for (;;) {
                    timer.expires_after(100ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    co_await write(socket, ",0");
                }
            case Mode::EndlessHeaders: {
                co_await write(socket, "HTTP/1.1 200 OK\r\n");
                const std::string line = "x-pad: " + std::string(1000, 'a') + "\r\n";
                for (;;) co_await write(socket, line);
            }
            case Mode::EndlessTrailers: {
                co_await write(socket, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\n[\r\n0\r\n");
                std::string lines;
                while (lines.size() < (64u << 10)) lines += "x-pad: " + std::string(1000, 'a') + "\r\n";
                for (;;) {
                    co_await write(socket, lines);
                    timer.expires_after(10ms);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            case Mode::EndlessChunkExtension: {
                co_await write(socket, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n10;");
                const std::string piece(64u << 10, 'a');
                for (;;) co_await write(socket, piece);
            }
            case Mode::Sized: {
                const std::string start = R"({"result":{"token":"tok"},"pad":")";
                const std::string body = start + std::string(size_ - start.size() - 2, 'a') + "\"}";
                co_await write(socket, fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body));
                co_await drain(socket);
                co_return;
            }
        }
    }
    // Reads and drops until the client goes.
    static asio::awaitable<void> drain(asio::ip::tcp::socket& socket) {
        char bytes[512];
        for (;;) co_await socket.async_read_some(asio::buffer(bytes), asio::use_awaitable);
    }
    static asio::awaitable<void> write(asio::ip::tcp::socket& socket, const std::string& bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    }

    Mode mode_;
    std::size_t size_;
    LoopbackServer server_{[this](asio::ip::tcp::socket socket) { return answer(std::move(socket)); }};
};

TEST(GatewayRequest, EveryExchangeEndsWithinItsLimits) {
    // All cases at once: the ones that wait on a server take the 10 s limit together.
    using Mode = BadGateway::Mode;
    const std::string timed_out = "gateway request timed out after 10 s";
    const std::string too_large = "gateway reply is larger than 1048576 bytes";
    struct Case {
        const char* name;
        Mode mode;
        std::size_t size;
        const char* scheme;
        std::string want;  // "token:" + the token, or the error's text; empty: any error
        bool counts;       // whether the failure counts toward giving up
        bool waits;        // whether it takes the time limit
    };
    const std::vector<Case> cases = {
        {"a server that never answers", Mode::Silent, 0, "http", timed_out, false, true},
        {"https on a plain HTTP listener", Mode::Silent, 0, "https", timed_out, false, true},
        {"a body sent two bytes at a time", Mode::TrickledBody, 0, "http", timed_out, false, true},
        {"a body that never ends", Mode::EndlessBody, 0, "http", too_large, true, false},
        {"head lines that never end", Mode::EndlessHeaders, 0, "http", "", false, false},
        {"trailer lines that never end", Mode::EndlessTrailers, 0, "http", too_large, true, false},
        {"a chunk extension that never ends", Mode::EndlessChunkExtension, 0, "http", too_large, true, false},
        {"a reply of exactly the limit", Mode::Sized, 1u << 20, "http", "token:tok", false, false},
        {"a reply one byte over the limit", Mode::Sized, (1u << 20) + 1, "http", too_large, true, false},
    };
    std::vector<std::unique_ptr<BadGateway>> servers;
    for (const auto& c : cases) servers.push_back(std::make_unique<BadGateway>(c.mode, c.size));
    struct Got {
        std::optional<core::Result<std::string, GatewayError>> outcome;
        Clock::duration took{};
    };
    std::vector<Got> got(cases.size());
    quic::test::run(
        [&](quic::Executor ex) -> asio::awaitable<void> {
            std::vector<runtime::JoinHandle<void>> tasks;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                tasks.push_back(runtime::spawn(ex, [](std::string url, Got& into) -> asio::awaitable<void> {
                    const auto started = Clock::now();
                    into.outcome.emplace(co_await request_gateway_token(std::move(url), "t"));
                    into.took = Clock::now() - started;
                }(servers[i]->url(cases[i].scheme), got[i])));
            }
            for (auto& t : tasks) (void)co_await t.join();
        },
        40s);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(got[i].outcome);
        const auto& outcome = *got[i].outcome;
        const std::string text = outcome ? "token:" + *outcome : outcome.error().display();
        if (c.want.empty()) {
            EXPECT_FALSE(outcome);
            EXPECT_FALSE(text.empty());
        } else {
            EXPECT_EQ(text, c.want);
        }
        if (!outcome) {
            EXPECT_EQ(outcome.error().counts_as_failure(), c.counts) << text;
        }
        if (c.waits) {
            // libcurl keeps the limit in whole milliseconds, on the same clock as this test: a wake-up
            // within the last millisecond (the trickled body's bytes come often) may already find it
            // reached. Seen under load: 9999.47 ms.
            EXPECT_GE(got[i].took, 10s - 1ms);
            EXPECT_LT(got[i].took, 15s);
        } else {
            EXPECT_LT(got[i].took, 5s);
        }
    }
}

class DirectPath : public ::testing::Test {
protected:
    std::shared_ptr<const token::DecodedToken> make(const std::string& claims) {
        auto decoded = token::token_decode_verify(generator_.sign(claims), token::NoChecks{});
        EXPECT_TRUE(decoded);
        return std::make_shared<const token::DecodedToken>(std::move(decoded).value());
    }
    token::TokenGenerator generator_ = token::TokenGenerator::generate().value();
};

TEST_F(DirectPath, WhichTokensGoWhere) {
    struct Case {
        const char* name;
        std::string claims;
        bool gateway_url;
        std::uint64_t sfu_attempts;
        std::string direct;   // the key's "uri|cid", empty: not direct
        bool to_gateway;
    };
    const std::vector<Case> cases = {
        {"adr, cid, sfu", R"({"uid":"u","rid":"r","adr":"h.example:4433","cid":"c","aud":["sfu"]})", false, 0,
         "https://h.example:4433/|c", false},
        {"no aud", R"({"uid":"u","rid":"r","adr":"h:1","cid":"c"})", true, 0, "", true},
        {"no aud, no gateway", R"({"uid":"u","rid":"r","adr":"h:1","cid":"c"})", false, 0, "", false},
        {"sfu without cid", R"({"uid":"u","rid":"r","adr":"h:1","aud":["sfu"]})", true, 0, "", false},
        {"no adr, falls back to the gateway's address", R"({"uid":"u","rid":"r","cid":"c","aud":["sfu","gateway"]})", true, 0,
         "http://127.0.0.1:8080/gw|c", true},
        {"fourth try of a gateway token", R"({"uid":"u","rid":"r","adr":"h:1","cid":"c","aud":["sfu","gateway"]})", true, 3, "",
         true},
        {"fourth try of an sfu-only token", R"({"uid":"u","rid":"r","adr":"h:1","cid":"c","aud":["sfu"]})", true, 3,
         "https://h:1/|c", false},
    };
    core::events::CaptureEvents events;
    for (const auto& c : cases) {
        ConnectContext ctx;
        if (c.gateway_url) ctx.gateway = "http://127.0.0.1:8080/gw";
        ctx.sfu_attempts = c.sfu_attempts;
        auto token = make(c.claims);
        auto key = token_server_address(ctx, *token);
        EXPECT_EQ(key ? key->uri.text() + "|" + key->key : "", c.direct) << c.name;
        EXPECT_EQ(token_gateway_url(ctx, *token).has_value(), c.to_gateway) << c.name;
    }
    EXPECT_EQ(events.count(Level::Debug, "zarn_client_lib::connect",
                           "no address found in token claims; using 'http://127.0.0.1:8080/gw' as fallback"),
              1u);
}

// A pool's shared part whose consumer records what it gets.
struct Delivered {
    std::vector<std::string> messages;
    std::shared_ptr<PoolShared> pool;
    runtime::Receiver<PoolCommand> commands;
    Delivered() : commands(make()) {}

private:
    runtime::Receiver<PoolCommand> make() {
        auto [tx, rx] = runtime::make_queue<PoolCommand>();
        pool = std::make_shared<PoolShared>(std::move(tx), new_downstream([this](DownstreamItem item) {
                                                messages.push_back(escape_bytes(std::get<RpcItem>(item).message.span()));
                                            }),
                                            1);
        return std::move(rx);
    }
};

// A filter that answers from a script and remembers the methods it saw.
struct ScriptedFilter : RpcFilter {
    std::function<FilterVerdict(const rpc::RpcMessage&)> incoming = [](const rpc::RpcMessage&) { return FilterPass{}; };
    std::function<FilterVerdict(const rpc::RpcMessage&)> outgoing = [](const rpc::RpcMessage&) { return FilterPass{}; };
    FilterVerdict filter_incoming(const rpc::RpcMessage& m) override { return incoming(m); }
    FilterVerdict filter_outgoing(const rpc::RpcMessage& m) override { return outgoing(m); }
};

SharedBytes notification(std::string_view method, const Bytes& params) {
    return rpc::encode_rpc_message(std::nullopt, method, params);
}

// RoomUpdated [Joined {room {id, customer, user_data, peers [peer 42 with media 7]}, media_ids [7], own_peer_id 42}]
Bytes room_updated_joined() {
    room_protocol::RoomUpdated updated;
    room_protocol::RoomUpdate::Joined joined{};
    joined.room.id = "r";
    joined.room.customer = "c";
    room_protocol::Peer peer{};
    peer.id = 42;
    peer.user_id = "u";
    room_protocol::Media media{};
    media.id = 7;
    peer.medias.push_back(media);
    joined.room.peers.push_back(peer);
    joined.media_ids = {7};
    joined.own_peer_id = 42;
    updated.updates.push_back(room_protocol::RoomUpdate{joined});
    Bytes out;
    room_protocol::encode_room_updated(updated, out);
    return out;
}

class Dispatch : public ::testing::Test {
protected:
    Dispatch() {
        auto [tx, rx] = runtime::make_queue<MainStreamCommand>();
        commands_.emplace(std::move(rx));
        connection_ = Connection{std::move(tx),
                                 std::make_shared<ConnectionShared>("cid", *token::parse_http_uri("https://127.0.0.1:1"),
                                                                    std::weak_ptr<PoolShared>()),
                                 5};
        room_ = std::make_shared<RoomHandle>();
        room_->connection = cell_;
        auto [wtx, wrx] = runtime::make_queue<rpc::WriteEntry>();
        writer_ = std::move(wtx);
        written_.emplace(std::move(wrx));
    }
    RoomDispatcher dispatcher(SharedRpcFilter filter = nullptr) {
        return room_dispatcher(std::move(filter), delivered_.pool, SessionContext{connection_, room_, state_, cell_});
    }
    std::vector<std::string> written() {
        std::vector<std::string> out;
        while (auto e = written_->try_recv()) out.push_back(e->has_value() ? escape_bytes((*e)->span()) : "end");
        return out;
    }

    Delivered delivered_;
    std::optional<runtime::Receiver<MainStreamCommand>> commands_;
    Connection connection_;
    std::shared_ptr<RoomHandle> room_;
    std::shared_ptr<ConnectionCell> cell_ = std::make_shared<ConnectionCell>();
    std::shared_ptr<PersistentStateCell> state_ =
        std::make_shared<PersistentStateCell>(PersistentState{"r", SharedBytes::from_vector({'a'}), {0, 0}});
    rpc::StreamWriter writer_;
    std::optional<runtime::Receiver<rpc::WriteEntry>> written_;
};

TEST_F(Dispatch, IncomingHandlersKeepTheRoutesAndEverythingIsDelivered) {
    RoomDispatcher d = dispatcher();
    // A request named "RoomUpdated" is delivered but touches nothing.
    ASSERT_TRUE(receive_room_rpc(d, rpc::encode_rpc_message(3, "RoomUpdated", room_updated_joined())));
    EXPECT_FALSE(current_connection(*room_));
    EXPECT_FALSE(find_downstream(connection_, 7));
    // The notification sets the current connection and routes the peer's media.
    ASSERT_TRUE(receive_room_rpc(d, notification("RoomUpdated", room_updated_joined())));
    auto current = current_connection(*room_);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->second, 42u);
    auto route = find_downstream(connection_, 7);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->second, 42u);
    // MediaStarted for media 9 of peer 43 routes it; MediaStopped removes nothing.
    room_protocol::PeerUpdate::MediaStarted media_started{};
    media_started.media.id = 9;
    Bytes started;
    room_protocol::encode_peer_updated(room_protocol::PeerUpdated{43, room_protocol::PeerUpdate{media_started}}, started);
    ASSERT_TRUE(receive_room_rpc(d, notification("PeerUpdated", started)));
    route = find_downstream(connection_, 9);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->second, 43u);
    // Params that do not decode: an event, and the message still goes on.
    core::events::CaptureEvents events;
    ASSERT_TRUE(receive_room_rpc(d, notification("PeerUpdated", {0xc0})));
    EXPECT_EQ(events.count(Level::Error, "zarn_common::rpc::passthrough", "failed to parse intercepted PeerUpdated"), 1u);
    EXPECT_EQ(delivered_.messages.size(), 4u);
    // Bytes that are no envelope end the session.
    auto bad = receive_room_rpc(d, SharedBytes::from_vector({0x81, 0x01, 0x02}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "wrong msgpack marker FixMap(1)");
}

// A message that would cost more than the budget once decoded ends the session before any of
// it is built or delivered, with a WARN of the dispatcher's own.
TEST_F(Dispatch, AMessageOverTheDecodedCostBudgetEndsTheSession) {
    RoomDispatcher d = dispatcher();
    const std::size_t n = msgpack::kDecodedCostBudget / msgpack::kElementCost + 16;
    Bytes nils{0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    nils.resize(nils.size() + n, 0xc0);
    core::events::CaptureEvents events;
    auto wide = receive_room_rpc(d, notification("X", nils));
    ASSERT_FALSE(wide);
    const std::string over = "rpc message decodes to more than 67108864 bytes";
    EXPECT_EQ(wide.error().display(), over);
    EXPECT_EQ(events.count(Level::Warn, "zarn_client_lib::dispatch", "ending rpc stream: " + over), 1u);
    EXPECT_TRUE(delivered_.messages.empty());
}

TEST_F(Dispatch, IncomingFilterVerdicts) {
    auto filter = std::make_shared<ScriptedFilter>();
    RoomDispatcher d = dispatcher(filter);
    filter->incoming = [](const rpc::RpcMessage&) { return FilterDrop{}; };
    ASSERT_TRUE(receive_room_rpc(d, notification("RoomUpdated", room_updated_joined())));
    EXPECT_TRUE(delivered_.messages.empty());
    EXPECT_FALSE(current_connection(*room_));  // no handler ran

    const SharedBytes replacement = notification("Other", {0x80});
    filter->incoming = [&](const rpc::RpcMessage&) { return FilterReplace{replacement}; };
    ASSERT_TRUE(receive_room_rpc(d, notification("RoomUpdated", room_updated_joined())));
    ASSERT_EQ(delivered_.messages.size(), 1u);
    EXPECT_EQ(delivered_.messages[0], escape_bytes(replacement.span()));
    EXPECT_FALSE(current_connection(*room_));

    filter->incoming = [](const rpc::RpcMessage&) { return FilterReplace{SharedBytes::from_vector({0xc1})}; };
    EXPECT_FALSE(receive_room_rpc(d, notification("X", {0x80})));

    // Without the pool the delivery fails; without the room it is dropped quietly.
    filter->incoming = [](const rpc::RpcMessage&) { return FilterPass{}; };
    d.pool.reset();
    auto gone = receive_room_rpc(d, notification("X", {0x80}));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "connection pool is closed");
    d.context.room.reset();
    EXPECT_TRUE(receive_room_rpc(d, notification("X", {0x80})));
}

TEST_F(Dispatch, OutgoingHandlersSeeThePlaintextEvenWhenTheFilterDrops) {
    auto filter = std::make_shared<ScriptedFilter>();
    RoomDispatcher d = dispatcher(filter);
    filter->outgoing = [](const rpc::RpcMessage&) { return FilterDrop{}; };
    const Bytes update{0x81, 0xa9, 'u', 's', 'e', 'r', '_', 'd', 'a', 't', 'a', 0xc4, 0x02, 'h', 'i'};
    ASSERT_TRUE(send_room_rpc(writer_, d, notification("UpdatePeer", update)));
    EXPECT_EQ(state_->get().user_data.to_vector(), (Bytes{'h', 'i'}));
    const Bytes position{0x81, 0xa8, 'p', 'o', 's', 'i', 't', 'i', 'o', 'n', 0x93, 0xca, 0x3f, 0xc0, 0, 0,
                         0xca, 0x40, 0x20, 0, 0, 0xca, 0x40, 0x40, 0, 0};
    ASSERT_TRUE(send_room_rpc(writer_, d, rpc::encode_rpc_message(1, "SetPeerPosition", position)));
    EXPECT_EQ(state_->get().position, (PeerPosition{1.5f, 2.5f}));
    EXPECT_TRUE(written().empty());

    const SharedBytes sealed = notification("Sealed", {0x80});
    filter->outgoing = [&](const rpc::RpcMessage&) { return FilterReplace{sealed}; };
    ASSERT_TRUE(send_room_rpc(writer_, d, notification("X", {0x80})));
    filter->outgoing = [](const rpc::RpcMessage&) { return FilterPass{}; };
    const SharedBytes plain = notification("Y", {0x80});
    ASSERT_TRUE(send_room_rpc(writer_, d, plain));
    EXPECT_EQ(written(), (std::vector<std::string>{escape_bytes(sealed.span()), escape_bytes(plain.span())}));

    // A message that is no envelope costs the session; so does a writer that has gone.
    EXPECT_FALSE(send_room_rpc(writer_, d, SharedBytes::from_vector({0x80})));
    written_.reset();
    auto gone = send_room_rpc(writer_, d, plain);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "connection reset");
}

TEST(JoinFilter, Verdicts) {
    const PersistentState state{"r", SharedBytes::from_vector({'p', 'l', 'a', 'i', 'n'}), {1, 2}};
    auto filter = std::make_shared<ScriptedFilter>();
    std::string seen;
    filter->outgoing = [&](const rpc::RpcMessage& m) -> FilterVerdict {
        const auto& call = std::get<rpc::RpcCall>(m);
        seen = std::string(call.method) + (call.id ? " request " : " notification ") + escape_bytes(call.params);
        return FilterPass{};
    };
    auto passed = room_update_peer(state, filter);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->user_data.to_vector(), state.user_data.to_vector());
    // The user data goes to the filter as the one-element array form.
    EXPECT_EQ(seen, "UpdatePeer notification \\x91\\xc4\\x05plain");
    EXPECT_TRUE(room_update_peer(state, nullptr));

    struct Case {
        const char* name;
        FilterVerdict verdict;
        std::string want;  // "data:" + the new user data, or the error's text
    };
    const Bytes sealed_params{0x91, 0xc4, 0x03, 's', 'e', 'c'};
    const std::vector<Case> cases = {
        {"drop", FilterDrop{}, "user dropped join_room"},
        {"notification", FilterReplace{notification("UpdatePeer", sealed_params)}, "data:sec"},
        {"request", FilterReplace{rpc::encode_rpc_message(9, "UpdatePeer", sealed_params)}, "data:sec"},
        {"other method", FilterReplace{notification("SendMessage", sealed_params)},
         "filter substantially changed request; not a UpdatePeer request"},
        {"trailing bytes", FilterReplace{SharedBytes::from_vector({0x93, 0x02, 0xaa, 'U', 'p', 'd', 'a', 't', 'e', 'P', 'e',
                                                                   'e', 'r', 0x91, 0xc4, 0x00, 0xc0})},
         "filter substantially changed request; trailing bytes in request 1/17"},
    };
    for (const auto& c : cases) {
        filter->outgoing = [&](const rpc::RpcMessage&) { return c.verdict; };
        auto got = room_update_peer(state, filter);
        std::string text = got ? "data:" + std::string(got->user_data.span().begin(), got->user_data.span().end())
                               : got.error().display();
        EXPECT_EQ(text, c.want) << c.name;
        if (got) {
            EXPECT_EQ(got->position, state.position) << c.name;
            EXPECT_EQ(got->room_id, "r") << c.name;
        }
    }
}

// connect_room against a pool and a worker played by the test.
class ConnectAttempt : public ::testing::Test {
protected:
    ConnectAttempt() {
        auto [tx, rx] = runtime::make_queue<PoolCommand>();
        pool_ = std::make_shared<PoolShared>(std::move(tx), new_downstream(nullptr), 1);
        pool_commands_.emplace(std::move(rx));
        auto [ctx, crx] = runtime::make_queue<MainStreamCommand>();
        connection_ = Connection{std::move(ctx),
                                 std::make_shared<ConnectionShared>("c", *token::parse_http_uri("https://127.0.0.1:1"),
                                                                    std::weak_ptr<PoolShared>()),
                                 7};
        worker_commands_.emplace(std::move(crx));
        auto generator = token::TokenGenerator::generate().value();
        auto decoded = token::token_decode_verify(
            generator.sign(R"({"uid":"u","rid":"r","adr":"127.0.0.1:1","cid":"c","aud":["sfu"]})"), token::NoChecks{});
        CredentialList list;
        context_.credential =
            register_credential(list, std::make_shared<const token::DecodedToken>(std::move(decoded).value()), {});
        context_.pool = pool_;
        context_.state = PersistentState{"r", {}, {}};
    }
    void set_state(ConnectionState state) {
        std::lock_guard lock(connection_.shared->state_mutex);
        connection_.shared->state = std::move(state);
    }
    // Serves one GetConnection and answers the JoinRoom that follows with `reply`, then
    // runs `after`.
    asio::awaitable<void> serve(std::optional<JoinReply> reply, std::function<asio::awaitable<void>()> after) {
        auto command = co_await pool_commands_->recv();
        CO_ASSERT(command && std::holds_alternative<GetConnection>(*command));
        (void)std::get<GetConnection>(*command).reply.send(connection_);
        auto join = co_await worker_commands_->recv();
        CO_ASSERT(join && std::holds_alternative<JoinRoom>(*join));
        if (reply) (void)std::get<JoinRoom>(*join).result.send(std::move(*reply));
        join.reset();  // without a reply the channel closes here
        co_await after();
    }

    std::shared_ptr<PoolShared> pool_;
    std::optional<runtime::Receiver<PoolCommand>> pool_commands_;
    Connection connection_;
    std::optional<runtime::Receiver<MainStreamCommand>> worker_commands_;
    ConnectContext context_;
};

TEST_F(ConnectAttempt, AResetJustBeforeTheConnectionEndsIsTheConnectionsFailure) {
    // The worker records why the connection ended a moment after the join saw the reset.
    set_state(ConnectionState{ConnectionState::Kind::Connected, {}});
    std::optional<ConnectOutcome> outcome;
    quic::test::run([&](quic::Executor ex) -> asio::awaitable<void> {
        auto served = runtime::spawn(ex, serve(JoinReply(core::Err{RequestError::io_error(rpc::IoError::connection_reset())}),
                                               [this]() -> asio::awaitable<void> {
                                                   co_await sleep_for(50ms);
                                                   set_state(ConnectionState{ConnectionState::Kind::Closed, "reset by peer"});
                                                   connection_.shared->ended.set();
                                               }));
        outcome.emplace(co_await connect_room(context_));
        (void)co_await served.join();
    });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().message, "reset by peer");
    EXPECT_EQ((*outcome).error().failures, 0u);
    EXPECT_EQ((*outcome).error().attempts, 1u);
}

TEST_F(ConnectAttempt, JoinFailuresAndTheirCounts) {
    struct Case {
        const char* name;
        std::optional<JoinReply> reply;  // nullopt: the reply channel is dropped
        ConnectionState state;
        std::string message;
        std::uint64_t failures;
    };
    std::vector<Case> cases;
    cases.push_back({"refused with a text", JoinReply(core::Err{RequestError::message("room is full")}),
                     ConnectionState{ConnectionState::Kind::Connected, {}}, "room is full", 1});
    cases.push_back({"reset on a connection that stays up", JoinReply(core::Err{RequestError::io_error(rpc::IoError::connection_reset())}),
                     ConnectionState{ConnectionState::Kind::Connected, {}}, "connection reset", 0});
    cases.push_back({"dropped on a closed connection", std::nullopt,
                     ConnectionState{ConnectionState::Kind::Closed, "timed out"}, "timed out", 0});
    // Dropped while the connection is up: the token counts as refused, and without a
    // gateway there is nowhere else to go.
    cases.push_back({"dropped on a live connection", std::nullopt, ConnectionState{ConnectionState::Kind::Connected, {}},
                     "token got rejected", 1});
    for (auto& k : cases) {
        set_state(k.state);
        context_.failures = 0;
        context_.attempts = 0;
        std::optional<ConnectOutcome> outcome;
        quic::test::run([&](quic::Executor ex) -> asio::awaitable<void> {
            auto served = runtime::spawn(ex, serve(std::move(k.reply), []() -> asio::awaitable<void> { co_return; }));
            outcome.emplace(co_await connect_room(context_));
            (void)co_await served.join();
        });
        ASSERT_TRUE(outcome && !*outcome) << k.name;
        EXPECT_EQ((*outcome).error().message, k.message) << k.name;
        EXPECT_EQ((*outcome).error().failures, k.failures) << k.name;
    }
    // A pool that has gone.
    context_.failures = 0;
    pool_.reset();
    std::optional<ConnectOutcome> outcome;
    quic::test::run([&](quic::Executor) -> asio::awaitable<void> { outcome.emplace(co_await connect_room(context_)); });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().message, "connection pool is closed");
    EXPECT_EQ((*outcome).error().failures, 1u);
}

// A gateway on loopback that answers every request with a token of new claims that is
// good for the gateway only: neither similar to the last nor usable directly.
class RenamingGateway {
public:
    std::string url() const { return server_.url(); }
    int requests() const { return requests_.load(); }

private:
    asio::awaitable<void> answer(asio::ip::tcp::socket socket) {
        std::string buffer;
        for (;;) {
            const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                     asio::use_awaitable);
            const std::size_t body = 72;  // the fixed body
            if (buffer.size() < head + body) {
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(head + body - buffer.size()),
                                          asio::use_awaitable);
            }
            buffer.erase(0, head + body);
            const int n = ++requests_;
            const std::string token = generator_.sign(fmt::format(R"({{"uid":"u{}","rid":"r","aud":["gateway"]}})", n));
            const std::string reply = fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"token":"{}"}}}})", token);
            const std::string response =
                fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", reply.size(), reply);
            co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
        }
    }

    token::TokenGenerator generator_ = token::TokenGenerator::generate().value();
    std::atomic<int> requests_{0};
    LoopbackServer server_{[this](asio::ip::tcp::socket socket) { return answer(std::move(socket)); }};
};

TEST(GatewayLoop, EndsAfterAFewRoundsWhenNoTokenIsUsable) {
    RenamingGateway gateway;
    ConnectContext context;
    context.gateway = gateway.url();
    auto generator = token::TokenGenerator::generate().value();
    CredentialList list;
    context.credential = register_credential(
        list,
        std::make_shared<const token::DecodedToken>(
            token::token_decode_verify(generator.sign(R"({"uid":"u","rid":"r"})"), token::NoChecks{}).value()),
        {});
    std::optional<ConnectOutcome> outcome;
    quic::test::run([&](quic::Executor) -> asio::awaitable<void> { outcome.emplace(co_await connect_room(context)); });
    ASSERT_TRUE(outcome && !*outcome);
    EXPECT_EQ((*outcome).error().message, "token got rejected");
    EXPECT_EQ((*outcome).error().failures, 1u);
    EXPECT_EQ(gateway.requests(), kMaxGatewayRounds);
    // The last token the gateway gave is the one the room holds now.
    EXPECT_EQ(current_token(*context.credential)->claims.uid, fmt::format("u{}", kMaxGatewayRounds));
}

TEST(Renewal, OneAtATimeAndTrackedUntilItSettles) {
    quic::test::run([](quic::Executor ex) -> asio::awaitable<void> {
        auto generator = token::TokenGenerator::generate().value();
        auto decoded = token::token_decode_verify(generator.sign(R"({"uid":"u","rid":"r","exp":1000})"), token::NoChecks{});
        auto old = std::make_shared<const token::DecodedToken>(std::move(decoded).value());
        // A room joined on a connection whose worker is the test.
        auto [tx, rx] = runtime::make_queue<MainStreamCommand>();
        Connection connection{std::move(tx),
                              std::make_shared<ConnectionShared>("cid", *token::parse_http_uri("https://127.0.0.1:1"),
                                                                 std::weak_ptr<PoolShared>()),
                              5};
        auto cell = std::make_shared<ConnectionCell>();
        cell->set(CurrentConnection{connection.downgrade(), 42});
        auto room = std::make_shared<RoomHandle>();
        room->connection = cell;
        CredentialList list;
        auto holder = register_credential(list, old, room);
        // Due (but not expired yet): the first check starts a renewal, and the entry stays
        // while it runs even once the credential has expired.
        const auto later = token::Timestamp::now() + token::Duration::seconds(6);
        EXPECT_TRUE(check_credential(list[0], ex, later));
        co_await sleep_for(20ms);
        auto first = rx.try_recv();
        CO_ASSERT(first.has_value());
        auto* ask = std::get_if<GetReconnectToken>(&*first);
        CO_ASSERT(ask != nullptr);
        EXPECT_EQ(ask->peer_id, 42u);
        EXPECT_TRUE(check_credential(list[0], ex, later + token::Duration::seconds(3600)));
        co_await sleep_for(20ms);
        EXPECT_FALSE(rx.try_recv().has_value());  // no second renewal meanwhile
        // The answer lives longer: it replaces the token, and the renewal has settled.
        const std::string fresh = generator.sign(
            fmt::format(R"({{"uid":"u","rid":"r","exp":{}}})", token::Timestamp::now().unix_seconds() + 3600));
        (void)ask->result.send(ReconnectTokenReply(fresh));
        co_await sleep_for(20ms);
        EXPECT_EQ(current_token(*holder)->text, fresh);
        {
            std::lock_guard lock(holder->mutex);
            EXPECT_FALSE(holder->renewing);
        }
        // An expired credential whose renewal is over leaves the list.
        EXPECT_FALSE(check_credential(list[0], ex, later + token::Duration::seconds(7200)));
    });
}

}  // namespace
}  // namespace zarn::client
