// The gateway's HTTP client against local servers on 127.0.0.1: plain HTTP, and TLS with a
// self-signed certificate that the default verification refuses.
#include "testbed/quic_server.hpp"
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/http.hpp"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace zarn::http {
namespace {

using asio::ip::tcp;
using Level = core::events::Level;

const char* const kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A TCP server on 127.0.0.1 with an ephemeral port; each connection goes to `handle` on the
// server's thread. It records the request heads it saw.
class LocalServer {
public:
    explicit LocalServer(std::function<std::string(tcp::socket&)> handle) : handle_(std::move(handle)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(io_);
                asio::error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) break;
                std::string head = handle_(s);
                {
                    std::lock_guard lock(mutex_);
                    heads_.push_back(std::move(head));
                }
                seen_.notify_all();
            }
        });
    }
    ~LocalServer() {
        stopping_ = true;
        asio::error_code ec;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The heads recorded once `count` connections have been served (the time limit only
    // guards against a hang).
    std::vector<std::string> heads(size_t count) {
        std::unique_lock lock(mutex_);
        seen_.wait_for(lock, std::chrono::seconds(30), [&] { return heads_.size() >= count; });
        return heads_;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::function<std::string(tcp::socket&)> handle_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

std::string serve_plain(tcp::socket& s) {
    asio::streambuf buf;
    asio::error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    asio::write(s, asio::buffer(std::string(kAnswer)), ec);
    return head;
}

// TLS over the accepted socket with a self-signed certificate for localhost and 127.0.0.1.
// The recorded head starts with the ALPN list the client offered.
class TlsServer {
public:
    TlsServer() {
        auto cert = testbed::generate_self_signed({"localhost"}, {"127.0.0.1"});
        EXPECT_TRUE(cert);
        EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred_), 0);
        const gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert->cert_pem.data()),
                               static_cast<unsigned>(cert->cert_pem.size())};
        const gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert->key_pem.data()),
                               static_cast<unsigned>(cert->key_pem.size())};
        EXPECT_EQ(gnutls_certificate_set_x509_key_mem(cred_, &c, &k, GNUTLS_X509_FMT_PEM), 0);
        server_ = std::make_unique<LocalServer>([this](tcp::socket& s) { return serve(s); });
    }
    ~TlsServer() {
        server_.reset();
        gnutls_certificate_free_credentials(cred_);
    }
    uint16_t port() const { return server_->port(); }
    std::vector<std::string> heads(size_t count) { return server_->heads(count); }

private:
    static constexpr unsigned kAlpnExtension = 16;

    // Records the protocols of the client's ALPN extension, comma-separated.
    static int read_alpn(void* out, unsigned type, const unsigned char* data, unsigned size) {
        if (type != kAlpnExtension || size < 2) return 0;
        auto* offered = static_cast<std::string*>(out);
        for (unsigned i = 2; i < size;) {
            const unsigned n = data[i];
            if (i + 1 + n > size) break;
            if (!offered->empty()) *offered += ",";
            offered->append(reinterpret_cast<const char*>(data + i + 1), n);
            i += 1 + n;
        }
        return 0;
    }

    static int on_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
        (void)gnutls_ext_raw_parse(gnutls_session_get_ptr(session), &read_alpn, msg,
                                   GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
        return 0;
    }

    static int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

    // Writes that never raise SIGPIPE: the client may have closed first.
    static ssize_t push(gnutls_transport_ptr_t fd, const void* data, size_t size) {
        return ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), data, size, MSG_NOSIGNAL);
    }

    std::string serve(tcp::socket& s) {
        gnutls_session_t session = nullptr;
        std::string offered;
        std::string head = "handshake failed";
        if (gnutls_init(&session, GNUTLS_SERVER) != 0) return head;
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
        gnutls_session_set_keylog_function(session, &no_key_log);
        gnutls_session_set_ptr(session, &offered);
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                           &on_client_hello);
        const gnutls_datum_t h1{reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8};
        gnutls_alpn_set_protocols(session, &h1, 1, 0);
        gnutls_transport_set_int(session, s.native_handle());
        gnutls_transport_set_push_function(session, &push);
        int rv;
        do {
            rv = gnutls_handshake(session);
        } while (rv < 0 && !gnutls_error_is_fatal(rv));
        if (rv == 0) {
            head = "alpn=" + offered + "\n";
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
                if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            gnutls_record_send(session, kAnswer, std::strlen(kAnswer));
            gnutls_bye(session, GNUTLS_SHUT_WR);
        }
        gnutls_deinit(session);
        return head;
    }

    gnutls_certificate_credentials_t cred_ = nullptr;
    std::unique_ptr<LocalServer> server_;
};

std::string url(uint16_t port, const char* scheme = "http", const char* path = "/session") {
    return core::fill("{}://127.0.0.1:{}{}", scheme, port, path);
}

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Proxies from the environment would send these requests elsewhere.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    }
};

// Runs first in this binary: the slot starts empty.
TEST_F(HttpClientTest, SharedSlotStartsEmptyAndHandsOutTheLatestClient) {
    EXPECT_EQ(shared_http_client(), nullptr);
    ASSERT_TRUE(build_http_client({}, "zarn-client-lib/1.0.0"));
    auto a = shared_http_client();
    auto b = shared_http_client();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->tls().alpn, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(a->tls().verifier, quic::VerifierKind::Platform);
    EXPECT_EQ(a->tls().key_log, quic::noop_key_log());

    ASSERT_TRUE(build_http_client({}, "second/2"));
    auto c = shared_http_client();
    EXPECT_NE(c, a);
    EXPECT_EQ(c->user_agent(), "second/2");
    // The earlier client still works.
    LocalServer server(serve_plain);
    auto r = a->send({"GET", url(server.port()), {}, {}});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpClientTest, RequestsCarryTheUserAgentAndBody) {
    ASSERT_TRUE(build_http_client({}, "zarn-client-lib/1.0.0"));
    LocalServer server(serve_plain);
    auto r = shared_http_client()->send({"POST", url(server.port()), {{"content-type", "application/json"}}, "{}"});
    ASSERT_TRUE(r) << r.error().display();
    auto heads = server.heads(1);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("POST /session HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("\r\nUser-Agent: zarn-client-lib/1.0.0\r\n"), std::string::npos) << heads[0];
}

TEST_F(HttpClientTest, ARequestToAServerThatNeverAnswersEndsOnceCancelled) {
    ASSERT_TRUE(build_http_client({}, "zarn-client-lib/1.0.0"));
    // A flag set alone is seen at the request's next look, about once a second; cancel_request
    // wakes the request at once. The cancel comes 300 ms after the request went out, past the
    // first look (about 200 ms after it), so the next is about 900 ms away.
    for (bool wake : {false, true}) {
        SCOPED_TRACE(wake ? "cancel_request" : "flag alone");
        std::atomic<bool> release{false}, requested{false};
        LocalServer server([&](tcp::socket& s) {
            // Reads the request and then says nothing until the test is over.
            asio::streambuf buf;
            asio::error_code ec;
            asio::read_until(s, buf, "\r\n\r\n", ec);
            requested = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::string();
        });
        std::atomic<bool> cancelled{false};
        std::optional<core::Result<HttpResponse, HttpError>> result;
        std::thread sender(
            [&] { result.emplace(shared_http_client()->send({"POST", url(server.port()), {}, "{}"}, &cancelled)); });
        while (!requested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto started = std::chrono::steady_clock::now();
        if (wake) {
            cancel_request(cancelled);
        } else {
            cancelled = true;
        }
        sender.join();
        const auto took = std::chrono::steady_clock::now() - started;
        release = true;
        EXPECT_LT(took, wake ? std::chrono::milliseconds(500) : std::chrono::milliseconds(5000));
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
}

TEST_F(HttpClientTest, InvalidUserAgentFailsTheBuildAndLeavesTheSlot) {
    ASSERT_TRUE(build_http_client({}, "kept/1"));
    auto before = shared_http_client();
    for (std::string agent : {std::string("two\r\nlines"), std::string("nul\0byte", 8), std::string("bell\a")}) {
        auto built = build_http_client({}, agent);
        ASSERT_FALSE(built) << agent;
        EXPECT_EQ(built.error().display(), "failed to parse header value");
        EXPECT_EQ(shared_http_client(), before);
    }
    EXPECT_TRUE(build_http_client({}, "tab\tand high bytes \xc3\xa9 are fine"));
}

TEST_F(HttpClientTest, RefusedProxyIsLoggedOnceAndIgnored) {
    struct Refused {
        const char* proxy;
        const char* shown;  // the proxy as the event shows it: no password, no query
    };
    const Refused refused[] = {
        {"ftp://127.0.0.1:21", "ftp://127.0.0.1:21"},
        {"http://", "http://"},
        {"http://[::1", "http://[::1"},
        {"http://127.0.0.1:99999", "http://127.0.0.1:99999"},
        {"http://someone:PASSWORD42@127.0.0.1:99999/?key=QUERYKEY42", "http://127.0.0.1:99999/"},
    };
    LocalServer server(serve_plain);
    for (const auto& [proxy, shown] : refused) {
        SCOPED_TRACE(proxy);
        core::events::CaptureEvents events;
        ASSERT_TRUE(build_http_client({proxy, std::nullopt, std::nullopt}, "ua/1"));
        auto all = events.events();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].level, Level::Error);
        EXPECT_EQ(all[0].target, "zarn_common::http");
        EXPECT_EQ(all[0].message.rfind(core::fill("ignoring invalid value for http_client.proxy ({}); ", shown), 0),
                  0u)
            << all[0].message;
        EXPECT_EQ(all[0].message.find("PASSWORD42"), std::string::npos) << all[0].message;
        EXPECT_FALSE(shared_http_client()->proxy().has_value());
        auto r = shared_http_client()->send({"GET", url(server.port()), {}, {}});
        EXPECT_TRUE(r && r->status == 200);
    }
    // Reached directly: origin-form request lines.
    for (const auto& head : server.heads(std::size(refused))) EXPECT_EQ(head.rfind("GET /session HTTP/1.1", 0), 0u) << head;
}

TEST_F(HttpClientTest, AcceptedProxyCarriesEveryRequest) {
    LocalServer proxy(serve_plain);
    core::events::CaptureEvents events;
    for (std::string text : {core::fill("http://127.0.0.1:{}", proxy.port()), core::fill("127.0.0.1:{}", proxy.port())}) {
        ASSERT_TRUE(build_http_client({text, std::nullopt, std::nullopt}, "ua/1"));
        auto r = shared_http_client()->send({"GET", "http://gateway.test/session", {}, {}});
        ASSERT_TRUE(r) << r.error().display();
    }
    EXPECT_TRUE(events.events().empty());
    auto heads = proxy.heads(2);
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads) EXPECT_EQ(head.rfind("GET http://gateway.test/session HTTP/1.1", 0), 0u) << head;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

TEST_F(HttpClientTest, EnvironmentProxiesAreNeverUsed) {
    // Every variable that names a proxy, for the scheme it applies to; the proxy must see
    // nothing and the server the request.
    struct EnvCase {
        const char* variable;
        const char* scheme;
    };
    const EnvCase cases[] = {{"http_proxy", "http"},   {"HTTP_PROXY", "http"}, {"all_proxy", "http"},
                             {"ALL_PROXY", "http"},    {"https_proxy", "https"}, {"HTTPS_PROXY", "https"},
                             {"ALL_PROXY", "https"}};
    LocalServer proxy(serve_plain);
    ASSERT_TRUE(build_http_client({std::nullopt, true, std::nullopt}, "ua/1"));
    size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(core::fill("{} for {}", c.variable, c.scheme));
        ScopedEnv env(c.variable, core::fill("http://127.0.0.1:{}", proxy.port()));
        ScopedEnv no_proxy_unset("NO_PROXY", "");
        if (std::string_view(c.scheme) == "https") {
            TlsServer server;
            auto r = shared_http_client()->send({"GET", url(server.port(), "https"), {}, {}});
            EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error().display());
            EXPECT_EQ(server.heads(1).size(), 1u);
        } else {
            LocalServer server(serve_plain);
            auto r = shared_http_client()->send({"GET", url(server.port()), {}, {}});
            EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error().display());
            EXPECT_EQ(server.heads(1).size(), 1u);
        }
        ++served;
    }
    // A proxy that is configured is used for every host, whatever NO_PROXY says.
    {
        ScopedEnv env("NO_PROXY", "*");
        ScopedEnv lower("no_proxy", "*");
        const std::string configured = core::fill("http://127.0.0.1:{}", proxy.port());
        ASSERT_TRUE(build_http_client({configured, std::nullopt, std::nullopt}, "ua/1"));
        auto r = shared_http_client()->send({"GET", "http://localhost:1/session", {}, {}});
        EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error().display());
    }
    auto heads = proxy.heads(1);
    ASSERT_EQ(heads.size(), 1u) << heads.front();
    EXPECT_EQ(heads[0].rfind("GET http://localhost:1/session HTTP/1.1", 0), 0u) << heads[0];
    EXPECT_EQ(served, std::size(cases));
}

TEST_F(HttpClientTest, SelfSignedCertificateIsRefusedUnlessVerificationIsOff) {
    struct TlsCase {
        const char* name;
        HttpClientSettings settings;
        bool reached;
    };
    const TlsCase cases[] = {
        {"default verification", {}, false},
        {"host name ignored", {std::nullopt, std::nullopt, true}, false},
        {"verification off", {std::nullopt, true, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server;
        ASSERT_TRUE(build_http_client(c.settings, "ua/1"));
        auto r = shared_http_client()->send({"GET", url(server.port(), "https"), {}, {}});
        EXPECT_EQ(static_cast<bool>(r), c.reached) << (r ? "" : r.error().display());
        auto heads = server.heads(1);
        ASSERT_EQ(heads.size(), 1u);
        if (c.reached) {
            EXPECT_EQ(r->body, "ok");
            // Only HTTP/1.1 is offered.
            EXPECT_EQ(heads[0].rfind("alpn=http/1.1\nGET /session HTTP/1.1", 0), 0u) << heads[0];
        } else {
            EXPECT_NE(r.error().display().find("certificate"), std::string::npos) << r.error().display();
        }
    }
}

// Only http and https: a URL of any other scheme (or none) fails with the scheme's text
// before anything is read or opened. The redirect to a file at the end is a guard rather than
// a test of our code as it is: libcurl follows no redirect unless told to, and the client
// never tells it to, so it fails only if following is turned on one day.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    const std::string file = core::fill("{}/vesk-http-scheme-{}.json", testing::TempDir(), ::getpid());
    const std::string from_file = R"({"error":{"message":"READ FROM THE FILE"}})";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(from_file.c_str(), f);
        std::fclose(f);
    }
    // Counts what connects, and closes each connection at once.
    LocalServer listener([](tcp::socket&) { return std::string("connected"); });
    const uint16_t port = listener.port();
    struct SchemeCase {
        std::string url;
        std::string error;
    };
    const auto refused = [](const char* scheme) {
        return core::fill("unsupported URL scheme \"{}\" (only http and https are supported)", scheme);
    };
    const std::vector<SchemeCase> cases = {
        {"file://" + file, refused("file")},
        {"FILE://" + file, refused("file")},
        {url(port, "ftp", "/reply.json"), refused("ftp")},
        {url(port, "dict", "/d:word"), refused("dict")},
        {url(port, "gopher", "/1"), refused("gopher")},
        {url(port, "smtp", "/"), refused("smtp")},
        {url(port, "ftps", "/"), refused("ftps")},
        {url(port, "ws", "/"), refused("ws")},
        {core::fill("127.0.0.1:{}/session", port), "URL without a scheme (only http and https are supported)"},
        {core::fill("ftp.127.0.0.1:{}/session", port), refused("ftp.127.0.0.1")},
    };
    ASSERT_TRUE(build_http_client({}, "ua/1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = shared_http_client()->send({"POST", c.url, {}, "{}"});
        ASSERT_FALSE(r) << r->body;
        EXPECT_EQ(r.error().display(), c.error);
    }
    // A connection that had been opened would have been recorded by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(listener.heads(0).empty());

    // Guard: a redirect to the file is given back as it came, unfollowed.
    LocalServer redirecting([&](tcp::socket& s) {
        asio::streambuf buf;
        asio::error_code ec;
        asio::read_until(s, buf, "\r\n\r\n", ec);
        const std::string answer = "HTTP/1.1 302 Found\r\nLocation: file://" + file +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
        return std::string("redirected");
    });
    auto r = shared_http_client()->send({"POST", url(redirecting.port()), {}, "{}"});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "");
    std::remove(file.c_str());
}

}  // namespace
}  // namespace zarn::http
