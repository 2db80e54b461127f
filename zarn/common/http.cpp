#include "zarn/common/http.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/runtime/process.hpp"

#include <curl/curl.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zarn::http {

namespace {

constexpr const char* kTarget = "zarn_common::http";

// libcurl (its GnuTLS build) and GnuTLS take process-wide locks in a request's setup and in the
// TLS handshake: libcurl's global lock when a transfer starts; GnuTLS's system-wide priorities
// and, on a thread's first draw, its list of per-thread random generators, the trust store's
// readers. So every call into libcurl for a request is made in a fork fence
// (runtime::ForkFence); only the wait for the network (curl_multi_poll) is outside, and a fork
// waits at most for one step of a transfer (a handshake's step loads the trust store). The
// fences nest; what runs inside waits for no other thread but the share locks of a client,
// which are only ever taken inside fences too.

// libcurl's global initialisation (and with it GnuTLS's), made once per process: by
// prepare_libcurl() at import, on the importing thread. Its lock is libcurl's own; a child made
// by fork finds the initialisation made.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using runtime::ForkFence;

// A header value: visible ASCII, blanks, tabs and bytes above 0x7f; no control characters.
bool valid_header_value(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7f);
    });
}

// Whatever the environment asks for (SSLKEYLOGFILE), the TLS layer writes no key log.
int no_key_log(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// What the answer may still bring: its body, and its header lines (the head, and the
// trailers after a chunked body), each up to the limit, and every byte received outside the
// body (status line, header lines, chunk framing, trailers) up to the limit too. A callback
// that refuses bytes fails the transfer with a write error; bytes past the limit that reach no
// callback of ours (libcurl takes the chunk framing off by itself) end it at its next progress
// check.
struct AnswerSink {
    HttpResponse* response;
    std::size_t limit;
    const std::atomic<bool>* cancelled = nullptr;
    std::size_t header_bytes = 0;
    std::size_t received = 0;  // every byte, as libcurl read it
    bool overflowed = false;
    void* quiet_session = nullptr;  // the last TLS session given the no-op key log

    // Bytes received that are not body: those that libcurl has read and not handed on as body.
    bool framing_overflowed() const { return received - std::min(received, response->body.size()) > limit; }
};

size_t collect_body(char* data, size_t size, size_t n, void* out) {
    auto* sink = static_cast<AnswerSink*>(out);
    const size_t bytes = size * n;
    if (bytes > sink->limit - sink->response->body.size()) {
        sink->overflowed = true;
        return 0;
    }
    sink->response->body.append(data, bytes);
    return bytes;
}

size_t collect_header(char* data, size_t size, size_t n, void* out) {
    auto* sink = static_cast<AnswerSink*>(out);
    const size_t bytes = size * n;
    if (bytes > sink->limit - sink->header_bytes) {
        sink->overflowed = true;
        return 0;
    }
    sink->header_bytes += bytes;
    std::string_view line(data, bytes);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
            return s;
        };
        sink->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                              std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
}

// libcurl's GnuTLS build has no hook between making a TLS session and its handshake, but it
// reports its steps as text in between (the ALPN offer, a resumed session): at each, a session
// not seen before gets the no-op key log before its first secret exists.
void silence_key_log(CURL* easy, AnswerSink& sink) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
    if (info->backend != CURLSSLBACKEND_GNUTLS || !info->internals || info->internals == sink.quiet_session) return;
    gnutls_session_set_keylog_function(static_cast<gnutls_session_t>(info->internals), &no_key_log);
    sink.quiet_session = info->internals;
}

// Counts the bytes received as libcurl reads them, before it takes the HTTP framing off:
// the head and trailer lines, and the body's bytes with their chunk framing. Its steps' texts
// are where a TLS session is told to write no key log.
int count_received(CURL* easy, curl_infotype type, char*, size_t size, void* out) {
    auto* sink = static_cast<AnswerSink*>(out);
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN) sink->received += size;
    if (type == CURLINFO_TEXT) silence_key_log(easy, *sink);
    return 0;
}

// Gives up a transfer that has received more than its limit outside the body, whose caller has
// set its cancel flag, or once the process exits.
int check_progress(void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<AnswerSink*>(out);
    if (sink->framing_overflowed()) sink->overflowed = true;
    return sink->overflowed || (sink->cancelled && sink->cancelled->load()) || runtime::exiting() ? 1 : 0;
}

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
};

// The requests of this process that are under way, each with its cancel flag (or none), so
// that cancel_request and the exit wake them from their wait for the network at once; a
// request not woken looks at its flag and at the exit about once a second. The lock is held
// only to add, remove or wake an entry (curl_multi_wakeup never blocks), and an entry's multi
// handle is removed before it is cleaned up. One per process (a child made by fork has none
// of its parent's requests).
struct Waiting {
    std::mutex lock;
    // Guarded by lock; one entry per request under way, each on a thread of its own, so no
    // more than the threads sending.
    std::vector<std::pair<const std::atomic<bool>*, CURLM*>> requests;

    // Wakes the requests given `flag`, or all of them for nullptr.
    void wake(const std::atomic<bool>* flag) {
        std::lock_guard guard(lock);
        for (const auto& [f, multi] : requests) {
            if (!flag || f == flag) curl_multi_wakeup(multi);
        }
    }
};

constinit runtime::ForkLocal<Waiting> g_waiting;

void wake_all_requests() noexcept {
    try {
        g_waiting.get().wake(nullptr);
    } catch (...) {
        // Unwoken, a request still sees the exit at its next look, within about a second.
    }
}

// The exit wakes every request: it waits for those under way (runtime::LibraryUse). Registered
// by prepare_libcurl() at import, so that no request thread makes the static while a fork can
// catch its guard held.
void wake_requests_at_exit() {
    static const bool registered = runtime::on_exit(&wake_all_requests);
    (void)registered;
}

// A request's multi handle, in Waiting for its length.
class WaitingEntry {
public:
    WaitingEntry(const std::atomic<bool>* flag, CURLM* multi) : waiting_(g_waiting.get()), multi_(multi) {
        wake_requests_at_exit();
        std::lock_guard guard(waiting_.lock);
        waiting_.requests.emplace_back(flag, multi);
    }
    ~WaitingEntry() {
        std::lock_guard guard(waiting_.lock);
        auto& r = waiting_.requests;
        r.erase(std::find_if(r.begin(), r.end(), [&](const auto& e) { return e.second == multi_; }));
    }
    WaitingEntry(const WaitingEntry&) = delete;
    WaitingEntry& operator=(const WaitingEntry&) = delete;

private:
    Waiting& waiting_;
    CURLM* multi_;
};

// Runs the transfer of `easy` to its end, waking for the network, for libcurl's own timers, at
// least once a second, and whenever the request is woken; ends it with CURLE_ABORTED_BY_CALLBACK
// as soon as it sees its cancel flag set or the exit begun.
CURLcode perform(CURL* easy, const std::atomic<bool>* cancelled) {
    CURLM* multi = nullptr;
    {
        ForkFence fence;
        multi = curl_multi_init();
        if (!multi) return CURLE_OUT_OF_MEMORY;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            curl_multi_cleanup(multi);
            return CURLE_OUT_OF_MEMORY;
        }
    }
    CURLcode code = CURLE_OK;
    {
        WaitingEntry entry(cancelled, multi);
        for (;;) {
            int running = 0;
            bool done = false;
            {
                ForkFence fence;
                if (curl_multi_perform(multi, &running) != CURLM_OK) {
                    code = CURLE_FAILED_INIT;
                    break;
                }
                if (running == 0) {
                    int left = 0;
                    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
                    }
                    done = true;
                }
            }
            if (done) break;
            if ((cancelled && cancelled->load()) || runtime::exiting()) {
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                code = CURLE_RECV_ERROR;
                break;
            }
        }
    }
    ForkFence fence;
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    return code;
}

}  // namespace

void cancel_request(std::atomic<bool>& cancelled) noexcept {
    cancelled.store(true);
    try {
        g_waiting.get().wake(&cancelled);
    } catch (...) {
        // Only the first use in a process makes the list; the request sees its flag within a second.
    }
}

// The connection cache (and DNS and TLS session caches) of one client, shared by its
// requests across threads.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        ForkFence fence;
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() {
        ForkFence fence;
        curl_share_cleanup(share);
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
    }
};

HttpClient::HttpClient(quic::TlsConfig tls, std::string user_agent, std::optional<std::string> proxy)
    : tls_(std::move(tls)), user_agent_(std::move(user_agent)), proxy_(std::move(proxy)),
      shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

std::optional<std::string> unsupported_scheme(std::string_view url) {
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto is_scheme_char = [&](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return std::string();
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        if (!is_scheme_char(c)) return std::string();
        scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    if (scheme == "http" || scheme == "https") return std::nullopt;
    return scheme;
}

std::string unsupported_scheme_text(std::string_view scheme) {
    if (scheme.empty()) return "URL without a scheme (only http and https are supported)";
    return core::fill("unsupported URL scheme \"{}\" (only http and https are supported)", scheme);
}

namespace {

// Sets up the transfer of one request (in a fork fence); what it refuses, as the request's error.
std::optional<HttpError> configure(CURL* easy, const HttpClient& client, CURLSH* share, const HttpRequest& request,
                                   curl_slist* headers, char* error_text, AnswerSink& sink) {
    // The same rule inside libcurl, for the request and for any redirect (none is followed).
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedSchemes) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes) != CURLE_OK) {
        return HttpError{"the HTTP client cannot limit its protocols to http and https"};
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);

    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, client.user_agent().c_str());
    // An empty proxy text means none, whatever the environment says; an empty exception
    // list keeps NO_PROXY from taking hosts away from the configured proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, client.proxy() ? client.proxy()->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (request.time_limit) {
        const long ms = static_cast<long>(std::max<std::int64_t>(1, request.time_limit->count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A request that ends (time limit, cancel, exit) while its name lookup is still under way
    // leaves that lookup's thread to finish alone instead of waiting for it: that wait is inside
    // a fork fence, and a name server that does not answer would hold every fork for as long.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
    // The debug hook is libcurl's one view of the bytes as received; it shows us only those
    // (nothing is logged), and the progress check acts on what it counted.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &count_received);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &check_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // TLS: only "http/1.1" offered by ALPN, TLS 1.2 and 1.3, and the configured verifier
    // (the full trust-store check by default, with the system's store: the certificates
    // directory that libcurl was built to read, which GnuTLS loads for each new connection).
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    const bool check_chain = client.tls().verifier != quic::VerifierKind::NoVerifier;
    const bool check_name = client.tls().verifier == quic::VerifierKind::Platform;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, check_chain ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, check_name ? 2L : 0L);
    return std::nullopt;
}

}  // namespace

core::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                      const std::atomic<bool>* cancelled) const {
    // Checked here, before libcurl sees the URL: it would guess a protocol for a URL without
    // a scheme, and speaks many more than HTTP.
    if (auto scheme = unsupported_scheme(request.url)) {
        return core::Err{HttpError{unsupported_scheme_text(*scheme)}};
    }
    global_init();
    HttpResponse response;
    char error_text[CURL_ERROR_SIZE] = {};
    AnswerSink sink{&response, request.answer_limit.value_or(response.body.max_size()), cancelled};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    CURL* easy = nullptr;
    {
        ForkFence fence;
        easy = curl_easy_init();
        if (!easy) return core::Err{HttpError{"failed to start a request"}};
        if (auto refused = configure(easy, *this, shared_->share, request, headers, error_text, sink)) {
            curl_easy_cleanup(easy);
            return core::Err{std::move(*refused)};
        }
    }
    const CURLcode code = perform(easy, cancelled);
    {
        ForkFence fence;
        if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
        curl_easy_cleanup(easy);
    }
    if (code != CURLE_OK) {
        std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        HttpError::Kind kind = HttpError::Kind::Other;
        if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpError::Kind::TimedOut;
        if ((code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK) && sink.overflowed) {
            kind = HttpError::Kind::AnswerTooLarge;
        }
        return core::Err{HttpError{std::move(text), kind}};
    }
    return response;
}

std::optional<std::string> check_proxy(std::string_view proxy) {
    global_init();
    CurlUrl url;
    if (!url.h) return std::string("out of memory");
    const std::string text(proxy);
    CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    char* scheme = nullptr;
    rc = curl_url_get(url.h, CURLUPART_SCHEME, &scheme, 0);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    std::string s(scheme);
    curl_free(scheme);
    static constexpr std::array<std::string_view, 6> kSchemes{"http", "https", "socks4", "socks4a", "socks5",
                                                              "socks5h"};
    if (std::find(kSchemes.begin(), kSchemes.end(), s) == kSchemes.end()) {
        return core::fill("unsupported proxy scheme {}", s);
    }
    char* host = nullptr;
    rc = curl_url_get(url.h, CURLUPART_HOST, &host, 0);
    if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
    const bool empty_host = host[0] == '\0';
    curl_free(host);
    if (empty_host) return std::string("no host in proxy address");
    return std::nullopt;
}

void prepare_libcurl() {
    global_init();
    wake_requests_at_exit();
}

namespace {

// The client of one process (see runtime::ForkLocal). A child made by fork never uses its
// parent's: that client's connections are the parent's sockets (a request or a clean-up there
// would write on them, and the replies could go to either process), and a thread of the parent
// may have held one of its locks at the fork. The child leaves it behind untouched (never freed,
// so nothing is closed) and makes a client of its own with the same settings.
struct Slot {
    std::shared_mutex lock;
    std::shared_ptr<const HttpClient> client;  // guarded by lock
};

std::unique_ptr<Slot> slot_of_child(Slot* inherited) {
    auto slot = std::make_unique<Slot>();
    // A parent's thread that was replacing the client at the fork leaves the lock held: the
    // child then starts without a client, as the parent did before its first build.
    if (!inherited || !inherited->lock.try_lock_shared()) return slot;
    if (const HttpClient* c = inherited->client.get()) {
        slot->client = std::make_shared<const HttpClient>(c->tls(), c->user_agent(), c->proxy());
    }
    inherited->lock.unlock_shared();
    return slot;
}

constinit runtime::ForkLocal<Slot> g_slot;

Slot& slot() { return g_slot.get(slot_of_child); }

}  // namespace

core::Result<void, HttpError> build_http_client(const HttpClientSettings& settings, std::string_view user_agent) {
    global_init();
    quic::TlsConfig tls =
        quic::build_tls_config({"http/1.1"}, settings.no_verify.value_or(false), settings.ignore_hostname.value_or(false));
    // A bad user agent does not stop the steps below; building fails with it at the end.
    std::optional<HttpError> builder_error;
    if (!valid_header_value(user_agent)) builder_error = HttpError{"failed to parse header value"};
    std::optional<std::string> proxy;
    if (settings.proxy) {
        if (auto refused = check_proxy(*settings.proxy)) {
            // The proxy text as the events show URLs: without a password or a query.
            ZARN_ERROR(kTarget, "ignoring invalid value for http_client.proxy ({}); {}",
                       core::url_for_events(*settings.proxy), *refused);
        } else {
            proxy = *settings.proxy;
        }
    }
    if (builder_error) return core::Err{std::move(*builder_error)};
    auto client = std::make_shared<const HttpClient>(std::move(tls), std::string(user_agent), std::move(proxy));
    std::shared_ptr<const HttpClient> previous;  // released after the lock
    Slot& s = slot();
    {
        std::unique_lock lock(s.lock);
        previous = std::exchange(s.client, std::move(client));
    }
    return {};
}

std::shared_ptr<const HttpClient> shared_http_client() {
    Slot& s = slot();
    std::shared_lock lock(s.lock);
    return s.client;
}

}  // namespace zarn::http
