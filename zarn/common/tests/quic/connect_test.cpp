#include "support.hpp"

#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/quic/connect.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/token/random.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn::quic::test {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using testbed::Misbehaviour;
using Kind = ConnectError::Kind;
namespace events = core::events;

constexpr const char* kTarget = "zarn_common::quic::connect";

udp::endpoint ep(const char* ip, uint16_t port = 4433) { return {asio::ip::make_address(ip), port}; }

// ---- session path -------------------------------------------------------------------------

TEST(SessionRequestPath, BuildsPathWithVersionPlatformAndUid) {
    struct Case {
        const char* uri;
        const char* version;
        const char* uid;
        const char* path;
    };
    const Case cases[] = {
        {"https://sfu.example/rooms?x=1", "1.0.0", "U", "/rooms?version=1.0.0&platform=x86_64-linux&uid=U"},
        {"https://sfu.example", "0.0.1", "AB-CD", "/?version=0.0.1&platform=x86_64-linux&uid=AB-CD"},
        {"https://sfu.example:4433/", "1.0.0", "u", "/?version=1.0.0&platform=x86_64-linux&uid=u"},
        {"https://sfu.example/a/b?q", "1.0.0", "tab\there", "/a/b?version=1.0.0&platform=x86_64-linux&uid=tab\there"},
    };
    for (const auto& c : cases) {
        auto uri = token::parse_http_uri(c.uri);
        ASSERT_TRUE(uri) << c.uri;
        auto path = session_request_path(*uri, c.version, c.uid);
        ASSERT_TRUE(path) << c.uri;
        EXPECT_EQ(path.value(), c.path);
    }
}

TEST(SessionRequestPath, CarriesTheProcessInstanceId) {
    auto uri = token::parse_http_uri("https://sfu.example/");
    ASSERT_TRUE(uri);
    const std::string& uid = token::instance_uid();
    auto path = session_request_path(*uri, "1.0.0", uid);
    ASSERT_TRUE(path);
    EXPECT_EQ(path.value(), "/?version=1.0.0&platform=x86_64-linux&uid=" + uid);
    EXPECT_EQ(session_request_path(*uri, "1.0.0", token::instance_uid()).value(), path.value());
}

TEST(SessionRequestPath, ControlCharacterIsInvalidPath) {
    // The text names the path without the query, which may hold a key.
    struct Case {
        const char* uri;
        const char* text;
    };
    const Case cases[] = {
        {"https://sfu.example/rooms?x=1", "'/rooms' can not be encoded as path"},
        {"https://someone:PASSWORD42@sfu.example/a/b?key=QUERYKEY42", "'/a/b' can not be encoded as path"},
        {"https://sfu.example?key=QUERYKEY42", "'/' can not be encoded as path"},
    };
    for (const auto& c : cases) {
        auto uri = token::parse_http_uri(c.uri);
        ASSERT_TRUE(uri) << c.uri;
        for (const char* uid : {"a\nb", "\x01", "x\x7f"}) {
            auto path = session_request_path(*uri, "1.0.0", uid);
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().kind, Kind::InvalidPath);
            EXPECT_EQ(path.error().display(), c.text) << c.uri;
        }
    }
}

// ---- address order ------------------------------------------------------------------------

TEST(OrderAddresses, AlternatesFamiliesBySwapping) {
    struct Case {
        std::vector<const char*> in, out;
    };
    const Case cases[] = {
        {{"::a", "::b", "10.0.0.3", "10.0.0.4"}, {"10.0.0.3", "::b", "10.0.0.4", "::a"}},
        {{"::a", "::b", "10.0.0.3"}, {"10.0.0.3", "::b", "::a"}},
        {{"10.0.0.1", "10.0.0.2", "::3", "::4"}, {"10.0.0.1", "::3", "10.0.0.2", "::4"}},
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {{"::1", "::2"}, {"::1", "::2"}},
        {{"::1"}, {"::1"}},
    };
    for (const auto& c : cases) {
        std::vector<udp::endpoint> a, want;
        for (auto* s : c.in) a.push_back(ep(s));
        for (auto* s : c.out) want.push_back(ep(s));
        order_addresses(a);
        EXPECT_EQ(a, want);
    }
}

// ---- error texts --------------------------------------------------------------------------

TEST(ConnectErrorDisplay, EveryKindHasItsText) {
    ConnectionError closed{ConnectionError::Kind::ConnectionClosed, 0xa, 0, "bad"};
    struct Case {
        ConnectError error;
        std::string text;
    };
    const Case cases[] = {
        {ConnectError::of(Kind::Unreachable), "network unreachable"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::InvalidServerName, "a b"}), "invalid server name: a b"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::InvalidRemoteAddress, "0.0.0.0:0"}),
         "invalid remote address: 0.0.0.0:0"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::EndpointStopping, {}}), "endpoint stopping"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::CidsExhausted, {}}), "CIDs exhausted"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::NoDefaultClientConfig, {}}), "no default client config"},
        {ConnectError::quic_connect({ConnectRefusal::Kind::UnsupportedVersion, {}}), "unsupported QUIC version"},
        {ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::TimedOut)), "timed out"},
        {ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::VersionMismatch)),
         "peer doesn't implement any supported version"},
        {ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::Reset)), "reset by peer"},
        {ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::LocallyClosed)), "closed"},
        {ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::CidsExhausted)), "CIDs exhausted"},
        {ConnectError::quic_connection(closed), "closed by peer: PROTOCOL_VIOLATION: bad"},
        {ConnectError::quic_connection({ConnectionError::Kind::ApplicationClosed, 7, 0, "bye"}),
         "aborted by peer: error 7: bye"},
        {ConnectError::quic_connection({ConnectionError::Kind::TransportError, 0x178, 0, "no h3"}),
         "CRYPTO_ERROR(alert 120): no h3"},
        {ConnectError::of(Kind::QuicConfiguration), "value exceeds supported bounds"},
        {ConnectError::web_transport_error(WebTransportError::rejected("444")), "\"444\""},
        // the server's value is shown escaped, so it cannot break the text apart
        {ConnectError::web_transport_error(WebTransportError::rejected(std::string("4\"\\\n\x1b\0", 6))),
         "\"4\\\"\\\\\\n\\u{1b}\\0\""},
        {ConnectError::web_transport_error(WebTransportError::connection_error(closed)),
         "closed by peer: PROTOCOL_VIOLATION: bad"},
        {ConnectError::web_transport_error(WebTransportError::write_error({StreamError::Kind::Stopped, 3})),
         "sending stopped by peer: error 3"},
        {ConnectError::web_transport_error(WebTransportError::frame_error("frame too large")), "frame too large"},
        {ConnectError::tls_handshake("bad certificate"), "failed to secure connection because bad certificate"},
        {ConnectError::of(Kind::MainStream), "failed to acquire main stream"},
        {ConnectError::invalid_server_name("Name or service not known"), "Name or service not known"},
        {ConnectError::io("Address already in use"), "Address already in use"},
        {ConnectError::wrong_session_id(4), "webtransport session id was not 0 but client bidirectional stream 1"},
        {ConnectError::wrong_session_id(3), "webtransport session id was not 0 but server unidirectional stream 0"},
        {ConnectError::invalid_path("/a\nb"), "'/a\nb' can not be encoded as path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.text);
        EXPECT_EQ(connect_error_display(c.error), c.text);
    }
    EXPECT_EQ(WebTransportError::rejected("444").debug(), "Rejected(Some(\"444\"))");
    EXPECT_EQ(WebTransportError::rejected(std::nullopt).debug(), "Rejected(None)");
    EXPECT_EQ(WebTransportError::rejected("a\"b").debug(), "Rejected(Some(\"a\\\"b\"))");
}

TEST(QuicClientConfig, SharedOnceWithThreeServerUniStreams) {
    auto a = shared_quic_client_config();
    auto b = shared_quic_client_config();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->transport.max_streams_uni, 3u);
    EXPECT_EQ(a->tls.verifier, VerifierKind::NoVerifier);
    EXPECT_EQ(a->tls.alpn, std::vector<std::string>{"h3"});
}

// ---- connecting over loopback -------------------------------------------------------------

// A UDP port that receives and never answers.
struct SilentPort {
    explicit SilentPort(Executor ex) : socket(ex, udp::endpoint(kLoopback, 0)) {}
    udp::endpoint endpoint() const { return socket.local_endpoint(); }
    udp::socket socket;
};

ConnectOptions with_resolver(std::vector<udp::endpoint> addresses) {
    ConnectOptions o;
    o.resolver = [addresses](std::string, uint16_t)
        -> asio::awaitable<core::Result<std::vector<udp::endpoint>, std::string>> { co_return addresses; };
    return o;
}

TEST(Connect, LiteralAddressHandshakesAndReportsEvents) {
    events::CaptureEvents captured;
    uint16_t port = 0;
    run([&](Executor ex) -> asio::awaitable<void> {
        auto srv = server(ex);
        port = srv->port();
        auto r = co_await connect("127.0.0.1", srv->port());
        CO_ASSERT(r);
        EXPECT_EQ(r.value()->remote_address(), srv->endpoint());
        EXPECT_EQ(r.value()->alpn(), std::string("h3"));
        r.value()->close(0, "bye");
        srv->stop();
    });
    std::string at = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(captured.count(events::Level::Debug, kTarget, "trying to resolve '" + at + "'"), 1u);
    EXPECT_EQ(captured.count(events::Level::Debug, kTarget, "resolved '127.0.0.1' to 127.0.0.1"), 1u);
    EXPECT_EQ(captured.count(events::Level::Trace, kTarget, "trying to establish connection to '127.0.0.1' at " + at),
              1u);
    EXPECT_EQ(captured.count(events::Level::Trace, kTarget, "created endpoint with local address 0.0.0.0:"), 1u);
    EXPECT_EQ(captured.count(events::Level::Trace, kTarget, "established connection to '127.0.0.1' at " + at), 1u);
}

TEST(Connect, RaceSkipsADeadAddressForALiveOne) {
    run([](Executor ex) -> asio::awaitable<void> {
        SilentPort dead(ex);
        auto srv = server(ex);
        auto start = Clock::now();
        auto options = with_resolver({dead.endpoint(), srv->endpoint()});
        auto r = co_await connect("media.test", 1, options);
        CO_ASSERT(r);
        EXPECT_EQ(r.value()->remote_address(), srv->endpoint()) << "the live address wins";
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50)) << "the second attempt starts one stagger later";
        r.value()->close(0, "bye");
        srv->stop();
    });
}

TEST(Connect, FirstSuccessInListWinsAndLosersAreDropped) {
    run([](Executor ex) -> asio::awaitable<void> {
        auto a = server(ex);
        auto b = server(ex);
        auto options = with_resolver({a->endpoint(), b->endpoint()});
        options.stagger = std::chrono::milliseconds(0);
        auto r = co_await connect("media.test", 1, options);
        CO_ASSERT(r);
        EXPECT_EQ(r.value()->remote_address(), a->endpoint());
        // The loser's connection, half-open or established, is closed: its server side
        // ends while the winner's stays.
        co_await b->idle();
        EXPECT_FALSE(r.value()->close_reason().has_value());
        r.value()->close(0, "bye");
        a->stop();
        b->stop();
    });
}

TEST(Connect, AllFailingGivesTheErrorThatCameLastInTime) {
    run([](Executor ex) -> asio::awaitable<void> {
        SilentPort silent(ex);
        testbed::QuicServerOptions refusing;
        refusing.misbehaviour = Misbehaviour::WrongAlpn;
        auto srv = server(ex, refusing);
        // The first address fails late (its handshake times out), the second early.
        auto config = std::make_shared<QuicClientConfig>(*shared_quic_client_config());
        config->transport.handshake_timeout = std::chrono::milliseconds(1500);
        auto options = with_resolver({silent.endpoint(), srv->endpoint()});
        options.config = config;
        auto r = co_await connect("media.test", 1, options);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, Kind::QuicConnection);
        EXPECT_EQ(r.error().display(), "timed out");
        srv->stop();
    });
}

TEST(Connect, DeadlineAgainstSilentPortsIsTimedOut) {
    events::CaptureEvents captured;
    run([](Executor ex) -> asio::awaitable<void> {
        for (size_t n : {size_t{1}, size_t{3}}) {
            std::vector<std::unique_ptr<SilentPort>> ports;
            std::vector<udp::endpoint> addresses;
            for (size_t i = 0; i < n; ++i) {
                ports.push_back(std::make_unique<SilentPort>(ex));
                addresses.push_back(ports.back()->endpoint());
            }
            auto options = with_resolver(addresses);
            options.deadline = std::chrono::milliseconds(300);
            auto start = Clock::now();
            auto r = co_await connect("media.test", 1, options);
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, Kind::QuicConnection);
            EXPECT_EQ(r.error().connection.kind, ConnectionError::Kind::TimedOut);
            EXPECT_EQ(r.error().display(), "timed out");
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "failure guard only";
        }
    });
}

// Two distinct UDP ports of 127.0.0.1 where nothing listens: packets sent there are answered
// with an ICMP port unreachable.
std::array<udp::endpoint, 2> closed_ports(Executor ex) {
    udp::socket a(ex, udp::endpoint(kLoopback, 0));
    udp::socket b(ex, udp::endpoint(kLoopback, 0));
    return {a.local_endpoint(), b.local_endpoint()};
}

TEST(Connect, AClosedPortFailsItsAddressAtOnceAndTheRaceGoesOn) {
    enum class Other { None, ClosedToo, Silent, Live };
    struct Case {
        const char* name;
        Other other;             // the address after the closed one
        const char* text;        // the failure's text; empty: the live address wins
        std::chrono::milliseconds deadline;
    };
    const Case cases[] = {
        {"closed alone", Other::None, "Connection refused", std::chrono::milliseconds(10000)},
        {"two closed", Other::ClosedToo, "Connection refused", std::chrono::milliseconds(10000)},
        // One refused address does not end the race while another is still in play.
        {"closed, then silent", Other::Silent, "timed out", std::chrono::milliseconds(600)},
        {"closed, then live", Other::Live, "", std::chrono::milliseconds(10000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events::CaptureEvents captured;
        udp::endpoint closed;
        run([&](Executor ex) -> asio::awaitable<void> {
            const auto ports = closed_ports(ex);
            closed = ports[0];
            SilentPort silent(ex);
            auto live = server(ex);
            std::vector<udp::endpoint> addresses{closed};
            if (c.other == Other::ClosedToo) addresses.push_back(ports[1]);
            if (c.other == Other::Silent) addresses.push_back(silent.endpoint());
            if (c.other == Other::Live) addresses.push_back(live->endpoint());
            auto options = with_resolver(addresses);
            options.deadline = c.deadline;
            auto start = Clock::now();
            auto r = co_await connect("media.test", 1, options);
            const auto took = Clock::now() - start;
            if (*c.text == '\0') {
                CO_ASSERT(r);
                EXPECT_EQ(r.value()->remote_address(), live->endpoint());
                r.value()->close(0, "bye");
            } else {
                CO_ASSERT(!r);
                EXPECT_EQ(r.error().display(), c.text);
                if (c.other != Other::Silent) {
                    EXPECT_EQ(r.error().kind, Kind::IO);
                    EXPECT_LT(took, std::chrono::seconds(3)) << "well before the deadline";
                } else {
                    EXPECT_GE(took, c.deadline) << "the silent address kept the race going";
                }
            }
            live->stop();
        });
        EXPECT_EQ(captured.count(events::Level::Trace, kTarget,
                                 "connecting to 'media.test' at " + endpoint_text(closed) + " failed; Connection refused"),
                  1u);
    }
}

TEST(Connect, DeadlineCoversAResolverThatNeverAnswers) {
    run([](Executor ex) -> asio::awaitable<void> {
        ConnectOptions options;
        options.deadline = std::chrono::milliseconds(200);
        options.resolver = [](std::string, uint16_t)
            -> asio::awaitable<core::Result<std::vector<udp::endpoint>, std::string>> {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return std::vector<udp::endpoint>{};
        };
        // The executor stays free while resolving: a timer on it fires on time.
        bool ticked = false;
        auto ticker = runtime::spawn(ex, [](Executor ex, bool* ticked) -> asio::awaitable<void> {
            asio::steady_timer t(ex, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            *ticked = true;
        }(ex, &ticked));
        auto r = co_await connect("media.test", 1, options);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().display(), "timed out");
        EXPECT_TRUE(ticked);
        co_await ticker.join();
    });
}

TEST(Connect, ResolverFailureIsInvalidServerName) {
    run([](Executor) -> asio::awaitable<void> {
        ConnectOptions options;
        options.resolver = [](std::string, uint16_t)
            -> asio::awaitable<core::Result<std::vector<udp::endpoint>, std::string>> {
            co_return core::err(std::string("Name or service not known"));
        };
        auto r = co_await connect("nowhere.test", 4433, options);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, Kind::InvalidServerName);
        EXPECT_EQ(r.error().display(), "Name or service not known");

        // A name that resolves to nothing leaves no address to try.
        auto empty = co_await connect("nothing.test", 4433, with_resolver({}));
        CO_ASSERT(!empty);
        EXPECT_EQ(empty.error().display(), "network unreachable");
    });
}

TEST(Connect, SystemResolverTakesLiteralsAsTheyAre) {
    run([](Executor) -> asio::awaitable<void> {
        auto v4 = co_await resolve_system("127.0.0.1", 4433);
        CO_ASSERT(v4);
        EXPECT_EQ(v4.value(), std::vector<udp::endpoint>{ep("127.0.0.1")});
        auto v6 = co_await resolve_system("[::1]", 4433);
        CO_ASSERT(v6);
        EXPECT_EQ(v6.value(), std::vector<udp::endpoint>{ep("::1")});
    });
}

TEST(Connect, InvalidServerNameIsRefusedBeforeAnyPacket) {
    run([](Executor ex) -> asio::awaitable<void> {
        SilentPort port(ex);
        auto r = co_await try_connect(port.endpoint(), "bad name!", 0);
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().kind, Kind::QuicConnect);
        EXPECT_EQ(r.error().display(), "invalid server name: bad name!");
    });
}

// ---- classification of handshake failures ---------------------------------------------------

TEST(Connect, HandshakeFailuresAreClassified) {
    struct Case {
        Misbehaviour misbehaviour;
        Kind kind;
        std::string prefix;
    };
    const Case cases[] = {
        // our own TLS layer refuses: no "h3" chosen
        {Misbehaviour::NoAlpn, Kind::TlsHandshake, "failed to secure connection because "},
        // the server's TLS layer refuses and closes: a close sent by the peer
        {Misbehaviour::WrongAlpn, Kind::QuicConnection, "closed by peer: CRYPTO_ERROR(alert 120)"},
        // the server closes during the handshake with a code and reason
        {Misbehaviour::CloseInHandshake, Kind::QuicConnection, "closed by peer: "},
    };
    for (const auto& c : cases) {
        events::CaptureEvents captured;
        std::string expected_event;
        run([&](Executor ex) -> asio::awaitable<void> {
            testbed::QuicServerOptions options;
            options.misbehaviour = c.misbehaviour;
            options.close_code = 9;
            options.close_reason = "not today";
            auto srv = server(ex, options);
            auto r = co_await try_connect(srv->endpoint(), "localhost", 0);
            CO_ASSERT(!r);
            EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
            EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
            expected_event = "connecting to 'localhost' at " + endpoint_text(srv->endpoint()) + " failed; " +
                             r.error().display();
            srv->stop();
        });
        EXPECT_EQ(captured.count(events::Level::Trace, kTarget, expected_event), 1u) << expected_event;
    }
}

TEST(Connect, CloseAfterHandshakeIsSeenAsApplicationClose) {
    run([](Executor ex) -> asio::awaitable<void> {
        testbed::QuicServerOptions options;
        options.misbehaviour = Misbehaviour::CloseAfterHandshake;
        options.close_code = 0x10;
        options.close_reason = "room closed";
        auto srv = server(ex, options);
        auto r = co_await try_connect(srv->endpoint(), "localhost", 0);
        CO_ASSERT(r);
        auto why = co_await r.value()->closed();
        EXPECT_EQ(why.display(), "aborted by peer: error 16: room closed");
        srv->stop();
    });
}

// ---- certificate verifiers ------------------------------------------------------------------

// Certificates made with certtool in a temporary directory: a CA and certificates it signed,
// plus a self-signed one.
class Certificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/vesk_quic_certs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto sh = [](const std::string& cmd) {
            int rv = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
            ASSERT_EQ(rv, 0) << cmd;
        };
        auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
        std::string d = dir_ + "/";
        sh("certtool --generate-privkey --key-type=ecdsa --outfile " + d + "ca.key");
        write(d + "ca.tmpl", "cn = Test CA\nca\ncert_signing_key\nexpiration_days = 30\n");
        sh("certtool --generate-self-signed --load-privkey " + d + "ca.key --template " + d + "ca.tmpl --outfile " +
           d + "ca.pem");
        const std::pair<const char*, const char*> leaves[] = {
            {"good", "cn = localhost\ndns_name = localhost\nip_address = 127.0.0.1\nexpiration_days = 30\n"},
            {"other", "cn = other.example\ndns_name = other.example\nexpiration_days = 30\n"},
            {"expired",
             "cn = localhost\ndns_name = localhost\nactivation_date = \"2020-01-01 00:00:00\"\n"
             "expiration_date = \"2020-02-01 00:00:00\"\n"},
        };
        for (auto [name, body] : leaves) {
            std::string n = d + name;
            sh("certtool --generate-privkey --key-type=ecdsa --outfile " + n + ".key");
            write(n + ".tmpl", std::string(body) + "tls_www_server\nsigning_key\n");
            sh("certtool --generate-certificate --load-privkey " + n + ".key --load-ca-certificate " + d +
               "ca.pem --load-ca-privkey " + d + "ca.key --template " + n + ".tmpl --outfile " + n + ".pem");
        }
        std::string s = d + "self";
        sh("certtool --generate-privkey --key-type=ecdsa --outfile " + s + ".key");
        write(s + ".tmpl", "cn = localhost\ndns_name = localhost\ntls_www_server\nsigning_key\nexpiration_days = 30\n");
        sh("certtool --generate-self-signed --load-privkey " + s + ".key --template " + s + ".tmpl --outfile " + s +
           ".pem");
        set_trust_store_override(d + "ca.pem");
    }
    static void TearDownTestSuite() {
        set_trust_store_override(std::nullopt);
        std::filesystem::remove_all(dir_);
    }
    static testbed::Certificate load(const std::string& name) {
        auto read = [](const std::string& p) {
            std::ifstream f(p);
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        };
        return {read(dir_ + "/" + name + ".pem"), read(dir_ + "/" + name + ".key")};
    }
    static inline std::string dir_;
};

TEST_F(Certificates, EachVerifierAgainstEachCertificate) {
    struct Case {
        const char* cert;
        bool no_verify, ignore_hostname;
        bool accepted;
    };
    const Case cases[] = {
        {"self", true, false, true},   {"self", false, true, false},   {"self", false, false, false},
        {"good", true, false, true},   {"good", false, true, true},    {"good", false, false, true},
        {"other", true, false, true},  {"other", false, true, true},   {"other", false, false, false},
        {"expired", true, false, true}, {"expired", false, true, false}, {"expired", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " no_verify=" + std::to_string(c.no_verify) +
                     " ignore_hostname=" + std::to_string(c.ignore_hostname));
        run([&](Executor ex) -> asio::awaitable<void> {
            testbed::QuicServerOptions options;
            options.certificate = load(c.cert);
            auto srv = server(ex, options);
            ConnectOptions co;
            auto config = std::make_shared<QuicClientConfig>(*shared_quic_client_config());
            config->tls = build_tls_config({"h3"}, c.no_verify, c.ignore_hostname);
            co.config = config;
            auto r = co_await try_connect(srv->endpoint(), "localhost", 0, co);
            EXPECT_EQ(r.ok(), c.accepted) << (r ? "accepted" : r.error().display());
            if (!r) {
                EXPECT_EQ(r.error().kind, Kind::TlsHandshake);
                EXPECT_EQ(r.error().display().rfind("failed to secure connection because ", 0), 0u);
            } else {
                r.value()->close(0, "bye");
            }
            srv->stop();
        });
    }
}

}  // namespace
}  // namespace zarn::quic::test
