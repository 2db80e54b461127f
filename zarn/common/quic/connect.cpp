/*
 * Opens a QUIC connection to a host and port. connect resolves the host (with the caller's
 * resolver, or getaddrinfo on a detached thread), interleaves IPv4 and IPv6 addresses, and then
 * race runs one try_connect per address. Each attempt waits stagger times its position before
 * starting; the first success in list order wins, otherwise the last noticed failure is returned.
 * The whole sequence runs under options.deadline. The file also builds the error values and their
 * display and debug texts, the session request path, and a client configuration built once and
 * shared.
 */
#include "zarn/common/quic/connect.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/task.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace zarn::quic {

using asio::ip::udp;

namespace {
constexpr const char* kTarget = "zarn_common::quic::connect";

// The debug form of a text taken from the network: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(const std::string& text) {
    // Bytes of 0x80 and above pass through unchanged; only ASCII control characters, quotes and
    // backslashes are escaped.
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += core::fill("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}
}  // namespace

// ---- errors -----------------------------------------------------------------------------

WebTransportError WebTransportError::rejected(std::optional<std::string> status) {
    WebTransportError e;
    e.kind = Kind::Rejected;
    e.status = std::move(status);
    return e;
}
WebTransportError WebTransportError::connection_error(ConnectionError c) {
    WebTransportError e;
    e.kind = Kind::Connection;
    e.connection = std::move(c);
    return e;
}
WebTransportError WebTransportError::write_error(StreamError w) {
    WebTransportError e;
    e.kind = Kind::Write;
    e.write = std::move(w);
    return e;
}
WebTransportError WebTransportError::frame_error(std::string text) {
    WebTransportError e;
    e.kind = Kind::Frame;
    e.frame = std::move(text);
    return e;
}

std::string WebTransportError::display() const {
    switch (kind) {
        case Kind::Rejected: return status ? debug_quoted(*status) : "no status";
        case Kind::Connection: return connection.display();
        case Kind::Write: return write.display();
        case Kind::Frame: return frame;
    }
    return {};
}

std::string WebTransportError::debug() const {
    switch (kind) {
        // The status text is quoted and escaped here, as in display.
        case Kind::Rejected: return status ? "Rejected(Some(" + debug_quoted(*status) + "))" : "Rejected(None)";
        case Kind::Connection: return "Connection(" + connection.display() + ")";
        case Kind::Write: return "Write(" + write.display() + ")";
        case Kind::Frame: return "Frame(" + frame + ")";
    }
    return {};
}

// Sets only kind; every other field keeps its default. Unreachable is built this way with no
// payload.
ConnectError ConnectError::of(Kind kind) {
    ConnectError e;
    e.kind = kind;
    return e;
}
ConnectError ConnectError::quic_connect(ConnectRefusal r) {
    auto e = of(Kind::QuicConnect);
    e.refusal = std::move(r);
    return e;
}
ConnectError ConnectError::quic_connection(ConnectionError c) {
    auto e = of(Kind::QuicConnection);
    e.connection = std::move(c);
    return e;
}
ConnectError ConnectError::web_transport_error(WebTransportError w) {
    auto e = of(Kind::WebTransport);
    e.web_transport = std::move(w);
    return e;
}
ConnectError ConnectError::tls_handshake(std::string reason) {
    auto e = of(Kind::TlsHandshake);
    e.text = std::move(reason);
    return e;
}
ConnectError ConnectError::invalid_server_name(std::string resolver_error) {
    auto e = of(Kind::InvalidServerName);
    e.text = std::move(resolver_error);
    return e;
}
ConnectError ConnectError::io(std::string io_error) {
    auto e = of(Kind::IO);
    e.text = std::move(io_error);
    return e;
}
ConnectError ConnectError::wrong_session_id(uint64_t stream_id) {
    auto e = of(Kind::WrongSessionId);
    e.stream_id = stream_id;
    return e;
}
ConnectError ConnectError::invalid_path(std::string path) {
    auto e = of(Kind::InvalidPath);
    e.text = std::move(path);
    return e;
}

// Unreachable, QuicConfiguration and MainStream carry no data and have fixed texts.
std::string ConnectError::display() const {
    switch (kind) {
        case Kind::Unreachable: return "network unreachable";
        case Kind::QuicConnect: return refusal.display();
        case Kind::QuicConnection: return connection.display();
        case Kind::QuicConfiguration: return "value exceeds supported bounds";
        case Kind::WebTransport: return web_transport.display();
        case Kind::TlsHandshake: return core::fill("failed to secure connection because {}", text);
        case Kind::MainStream: return "failed to acquire main stream";
        case Kind::InvalidServerName: return text;
        case Kind::IO: return text;
        case Kind::WrongSessionId: return core::fill("webtransport session id was not 0 but {}", stream_id_text(stream_id));
        case Kind::InvalidPath: return core::fill("'{}' can not be encoded as path", text);
    }
    return {};
}

std::string connect_error_display(const ConnectError& e) { return e.display(); }

// ---- session path -----------------------------------------------------------------------

std::string_view platform_name() {
#if defined(__x86_64__) || defined(_M_X64)
#define ZARN_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define ZARN_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define ZARN_ARCH "x86"
#else
#define ZARN_ARCH "unknown"
#endif
#if defined(_WIN32)
#define ZARN_OS "windows"
#elif defined(__APPLE__)
#define ZARN_OS "macos"
#elif defined(__linux__)
#define ZARN_OS "linux"
#else
#define ZARN_OS "unknown"
#endif
    // Adjacent string literals join at compile time, for example "x86_64-linux". An architecture
    // or OS not listed gives "unknown" in its place.
    return ZARN_ARCH "-" ZARN_OS;
}

core::Result<std::string, ConnectError> session_request_path(const token::HttpUri& uri, std::string_view version,
                                                             std::string_view uid) {
    // An empty path becomes "/", and any existing query is dropped at the first '?'. For
    // "/room?x=1", version "1.2" and uid "u", the result is
    // "/room?version=1.2&platform=x86_64-linux&uid=u".
    std::string path_and_query = uri.path_and_query.empty() ? "/" : uri.path_and_query;
    std::string path = path_and_query.substr(0, path_and_query.find('?'));
    std::string out = path + "?version=" + std::string(version) + "&platform=" + std::string(platform_name()) +
                      "&uid=" + std::string(uid);
    // The error names the path alone: the query may hold a key.
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return core::err(ConnectError::invalid_path(path));
    return out;
}

// ---- client configuration -----------------------------------------------------------------

std::shared_ptr<const QuicClientConfig> shared_quic_client_config() {
    // A function-local static is initialised once, on the first call, so every caller shares the
    // same configuration. It offers ALPN "h3", requires TLS 1.3 or is fatal, and allows
    // kServerUniStreams incoming unidirectional streams.
    static const std::shared_ptr<const QuicClientConfig> config = [] {
        auto c = std::make_shared<QuicClientConfig>();
        c->tls = build_tls_config({"h3"}, true, false);
        if (!c->tls.versions.tls13) core::fatal("QUIC needs TLS 1.3");
        c->transport.max_streams_uni = kServerUniStreams;
        return std::shared_ptr<const QuicClientConfig>(std::move(c));
    }();
    return config;
}

// ---- resolution ---------------------------------------------------------------------------

void order_addresses(std::vector<udp::endpoint>& a) {
    // Puts IPv4 at even positions and IPv6 at odd ones by swapping in the next address of the
    // wanted family. When none is left, the rest stays as it is. [v6a, v6b, v4a, v6c] becomes
    // [v4a, v6b, v6a, v6c]; swapping does not keep the order of the other family.
    for (size_t i = 0; i < a.size(); ++i) {
        bool want_v4 = i % 2 == 0;
        if (a[i].address().is_v4() == want_v4) continue;
        size_t j = i + 1;
        while (j < a.size() && a[j].address().is_v4() != want_v4) ++j;
        if (j == a.size()) return;
        std::swap(a[i], a[j]);
    }
}

std::string endpoint_text(const udp::endpoint& ep) {
    // IPv6 addresses are bracketed so that their port stays readable.
    if (ep.address().is_v6()) return core::fill("[{}]:{}", ep.address().to_string(), ep.port());
    return core::fill("{}:{}", ep.address().to_string(), ep.port());
}

asio::awaitable<core::Result<std::vector<udp::endpoint>, std::string>> resolve_system(std::string host, uint16_t port) {
    using Out = core::Result<std::vector<udp::endpoint>, std::string>;
    std::string bare = host;
    // Brackets are stripped so that "[::1]" parses as an address literal.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    std::error_code ec;
    auto literal = asio::ip::make_address(bare, ec);
    // A literal address needs no lookup and yields exactly one endpoint.
    if (!ec) {
        // (built step by step: gcc 12 miscompiles initializer lists in co_return)
        std::vector<udp::endpoint> one;
        one.push_back(udp::endpoint(literal, port));
        co_return Out(std::move(one));
    }

    // getaddrinfo blocks; it runs on a thread of its own and hands its answer back. When
    // the caller gives up first, the answer is dropped.
    struct State {
        std::mutex mutex;
        std::optional<Out> out;
        runtime::Notifier notifier;
    };
    auto state = std::make_shared<State>();
    // The thread holds the state through a shared_ptr and takes its own copies of host and port.
    // Its result therefore has somewhere to go even after the awaiting coroutine is gone.
    std::thread([state, bare, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        int rv = getaddrinfo(bare.c_str(), std::to_string(port).c_str(), &hints, &res);
        // This empty error is only a placeholder; both branches below overwrite it.
        Out out = core::err(std::string());
        if (rv != 0) {
            // For EAI_SYSTEM the cause is in errno rather than in the return code.
            out = core::err(std::string(rv == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rv)));
        } else {
            std::vector<udp::endpoint> eps;
            for (auto* p = res; p; p = p->ai_next) {
                udp::endpoint ep;
                // Entries too large for the endpoint are skipped. If every entry is skipped, the
                // list is empty and race reports Unreachable.
                if (p->ai_addrlen > ep.capacity()) continue;
                std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
                ep.resize(p->ai_addrlen);
                eps.push_back(ep);
            }
            freeaddrinfo(res);
            out = std::move(eps);
        }
        {
            std::lock_guard lock(state->mutex);
            state->out = std::move(out);
        }
        // Notification comes after the lock is released and after the result is stored.
        state->notifier.notify();
    }).detach();
    for (;;) {
        // The version is read before the result is checked, so a notify landing between the check
        // and the wait still differs from `seen`.
        uint64_t seen = state->notifier.version();
        {
            std::lock_guard lock(state->mutex);
            if (state->out) co_return std::move(*state->out);
        }
        co_await state->notifier.wait(seen);
    }
}

// ---- attempts -----------------------------------------------------------------------------

namespace {

// IP literals pass. Other names need at most 253 characters, at most one trailing dot, and labels
// of 1 to 63 letters, digits, '-' or '_'. "a..b" fails and "example.com." passes.
bool valid_server_name(std::string_view name) {
    if (is_ip_literal(name)) return true;
    if (name.empty() || name.size() > 253) return false;
    if (name.back() == '.') name.remove_suffix(1);
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

ConnectError classify(const ConnectionError& e) {
    // Transport codes 0x100 to 0x1ff are the QUIC range that carries TLS alerts, so they are
    // reported as a failed TLS handshake with the peer's reason.
    if (e.kind == ConnectionError::Kind::TransportError && e.code >= 0x100 && e.code <= 0x1ff)
        return ConnectError::tls_handshake(e.reason);
    return ConnectError::quic_connection(e);
}

}  // namespace

asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> try_connect(udp::endpoint address,
                                                                                   std::string server_name,
                                                                                   uint32_t index,
                                                                                   ConnectOptions options) {
    using Out = core::Result<std::shared_ptr<Connection>, ConnectError>;
    auto ex = co_await asio::this_coro::executor;
    if (index > 0) {
        // Attempt i starts after stagger × i; with a 250 ms stagger, index 2 waits 500 ms and
        // index 0 starts at once.
        asio::steady_timer delay(ex, options.stagger * index);
        co_await delay.async_wait(asio::use_awaitable);
    }
    std::string where = endpoint_text(address);
    ZARN_TRACE(kTarget, "trying to establish connection to '{}' at {}", server_name, where);
    auto fail = [&](ConnectError e) -> Out {
        ZARN_TRACE(kTarget, "connecting to '{}' at {} failed; {}", server_name, where, e.display());
        return core::err(std::move(e));
    };

    // The socket needs the concrete Executor type; any other executor fails here as an IO error.
    const Executor* io_ex = ex.target<Executor>();
    if (!io_ex) co_return fail(ConnectError::io("no asynchronous runtime"));
    udp::socket socket(*io_ex);
    std::error_code ec;
    // Bound to the wildcard address of the target's family on port 0, so the system picks the
    // local port.
    socket.open(address.address().is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec)
        socket.bind(address.address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                              : udp::endpoint(asio::ip::address_v6::any(), 0),
                    ec);
    if (ec) co_return fail(ConnectError::io(ec.message()));
    // A configuration in the options replaces the shared one.
    auto config = options.config ? options.config : shared_quic_client_config();
    auto local = socket.local_endpoint(ec);
    if (ec) co_return fail(ConnectError::io(ec.message()));
    ZARN_TRACE(kTarget, "created endpoint with local address {}", endpoint_text(local));

    if (!valid_server_name(server_name))
        co_return fail(ConnectError::quic_connect({ConnectRefusal::Kind::InvalidServerName, server_name}));
    auto started = Connection::start_client(std::move(socket), address, server_name, config->tls, config->transport);
    if (!started) co_return fail(ConnectError::quic_connect(started.error()));
    auto conn = std::move(started).value();
    auto hs = co_await conn->handshake();
    // Nothing listens at the address: the system's error, as for any other socket failure.
    if (!hs && conn->unreachable()) co_return fail(ConnectError::io(conn->unreachable()->message()));
    if (!hs) co_return fail(classify(hs.error()));
    ZARN_TRACE(kTarget, "established connection to '{}' at {}", server_name, where);
    co_return conn;
}

asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> race(std::vector<udp::endpoint> addresses,
                                                                            std::string server_name,
                                                                            ConnectOptions options) {
    using Out = core::Result<std::shared_ptr<Connection>, ConnectError>;
    // An empty address list fails at once, without spawning any attempt.
    if (addresses.empty()) co_return core::err(ConnectError::of(ConnectError::Kind::Unreachable));
    auto ex = co_await asio::this_coro::executor;
    struct Slot {
        runtime::ScopedTask<Out> task;
        // done marks a slot whose task has already been joined, so its result is taken only once.
        bool done = false;
    };
    std::vector<Slot> slots;
    slots.reserve(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i)
        slots.push_back(Slot{runtime::ScopedTask<Out>(runtime::spawn(
            ex, try_connect(addresses[i], server_name, static_cast<uint32_t>(i), options)))});
    std::optional<ConnectError> last_failure;
    size_t failed = 0;
    for (;;) {
        std::vector<runtime::Notifier::Seen> seen;
        for (auto& s : slots)
            if (!s.done) seen.push_back({&s.task->notifier(), s.task->notifier().version()});
        // In list order: the first finished success wins; failures are recorded in the
        // order they are noticed, which follows the order in which they happened.
        for (auto& s : slots) {
            if (s.done || !s.task->is_finished()) continue;
            s.done = true;
            auto r = co_await s.task->join();
            if (r && r->ok()) co_return std::move(*r);
            // A join with no result counts as a failure, "attempt aborted".
            last_failure = r ? r->error() : ConnectError::io("attempt aborted");
            ++failed;
        }
        // Reached only after every attempt has failed; last_failure then holds the one noticed
        // last.
        if (failed == slots.size()) co_return core::err(*last_failure);
        co_await runtime::Notifier::wait_any(std::move(seen));
    }
}

asio::awaitable<core::Result<std::shared_ptr<Connection>, ConnectError>> connect(std::string host, uint16_t port,
                                                                                 ConnectOptions options) {
    using Out = core::Result<std::shared_ptr<Connection>, ConnectError>;
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // them while it is suspended.
    auto body = [](std::string host, uint16_t port, ConnectOptions options) -> asio::awaitable<Out> {
        ZARN_DEBUG(kTarget, "trying to resolve '{}:{}'", host, port);
        // A placeholder, replaced by whichever resolver runs.
        core::Result<std::vector<udp::endpoint>, std::string> resolved = core::err(std::string());
        if (options.resolver)
            resolved = co_await options.resolver(host, port);
        else
            resolved = co_await resolve_system(host, port);
        // Resolution failures are reported as an invalid server name carrying the resolver's text.
        if (!resolved) co_return core::err(ConnectError::invalid_server_name(resolved.error()));
        auto addresses = std::move(resolved).value();
        order_addresses(addresses);
        std::string list;
        for (const auto& a : addresses) {
            if (!list.empty()) list += ", ";
            list += a.address().to_string();
        }
        ZARN_DEBUG(kTarget, "resolved '{}' to {}", host, list);
        // The host as given is also the name used for the server checks in each attempt.
        co_return co_await race(std::move(addresses), host, options);
    };
    // The deadline is read before options is moved into the body.
    auto limit = options.deadline;
    auto r = co_await runtime::timeout(limit, body(std::move(host), port, std::move(options)));
    // An empty result from timeout means the deadline passed; it is reported as a TimedOut
    // connection error.
    if (!r) co_return core::err(ConnectError::quic_connection(ConnectionError::of(ConnectionError::Kind::TimedOut)));
    co_return std::move(*r);
}

}  // namespace zarn::quic
