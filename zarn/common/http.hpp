// The process-wide HTTP/1.1 client for the gateway (libcurl).
//
// build_http_client() makes a client from the settings and a user-agent text and stores it
// in one shared, reader-writer-locked slot; shared_http_client() hands out references to
// it. A later build replaces the client in the slot; earlier references keep working. Each
// process has its own slot: a child made by fork starts with a client of its own, made with
// the settings of its parent's, and never uses the parent's client or its connections.
//
// A client uses the proxy of its settings or none: proxies named by the environment
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY, ...) are never looked at. The answer's
// body and its header lines (trailers included) are bounded by the request's `answer_limit`,
// and so are the bytes received outside the body all together, chunk framing included.
// A request speaks HTTP or HTTPS only: a URL of any other scheme (or none) fails before
// anything is opened, and a redirect is never followed (libcurl is also told to allow no
// other protocol, for the request and any redirect).
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/quic/tls.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::http {

// Initialises libcurl for the process (the module calls it at import, before any thread of its
// own can make a request).
void prepare_libcurl();

struct HttpClientSettings {
    std::optional<std::string> proxy;  // "http_client.proxy"
    std::optional<bool> no_verify;
    std::optional<bool> ignore_hostname;
};

// A failure of the HTTP client: building it, or a request. TimedOut and AnswerTooLarge are
// the request's own limits; everything else (a URL that is not http or https among them) is
// Other.
struct HttpError {
    enum class Kind { Other, TimedOut, AnswerTooLarge };
    std::string text;
    Kind kind = Kind::Other;
    std::string display() const { return text; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // The whole exchange (name resolution, connect, TLS, request and the whole answer) ends
    // after this long; none: no limit of its own.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    // At most this many bytes of answer body are taken, and as many of header lines (the
    // head, and the trailers after a chunked body); more of either fails the request, and so
    // do more bytes received outside the body (status line, header lines, chunk framing and
    // trailers together), soon after they pass it.
    std::optional<std::size_t> answer_limit = std::nullopt;
};

struct HttpResponse {
    long status = 0;
    Headers headers;  // as received, names in their received case
    std::string body;
};

class HttpClient {
public:
    struct Shared;
    HttpClient(quic::TlsConfig tls, std::string user_agent, std::optional<std::string> proxy);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Performs one request and waits for its whole answer (any thread). With `cancelled`,
    // the request is given up once the flag is set: at once when cancel_request set it, else
    // at its next check, at least about once a second whatever the server does. The exit
    // ends every request under way at once.
    core::Result<HttpResponse, HttpError> send(const HttpRequest& request,
                                               const std::atomic<bool>* cancelled = nullptr) const;

    const quic::TlsConfig& tls() const { return tls_; }
    const std::string& user_agent() const { return user_agent_; }
    const std::optional<std::string>& proxy() const { return proxy_; }

private:
    quic::TlsConfig tls_;
    std::string user_agent_;
    std::optional<std::string> proxy_;
    std::unique_ptr<Shared> shared_;  // connection cache shared by the client's requests
};

// Sets `cancelled` and wakes the request under way that was given it (any thread), so that
// it ends now rather than at its next check.
void cancel_request(std::atomic<bool>& cancelled) noexcept;

// The schemes a request may use, as libcurl's protocol list names them.
inline constexpr const char* kAllowedSchemes = "http,https";

// The scheme of `url` (lowercased) when it is not one a request may use: "" for a URL that
// does not begin with a scheme. Nullopt for http and https.
std::optional<std::string> unsupported_scheme(std::string_view url);
// The text of a request refused for its URL's scheme, as unsupported_scheme gave it; it
// shows nothing of the URL but its scheme.
std::string unsupported_scheme_text(std::string_view scheme);

// Checks a proxy text as the client would use it for every scheme; the refusal's text.
std::optional<std::string> check_proxy(std::string_view proxy);

// Builds a client and stores it in the shared slot; nothing is stored on failure.
core::Result<void, HttpError> build_http_client(const HttpClientSettings& settings, std::string_view user_agent);
// The client in the shared slot, or null before the first successful build.
std::shared_ptr<const HttpClient> shared_http_client();

}  // namespace zarn::http
