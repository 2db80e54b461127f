#include "zarn/client_lib/gateway.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/http.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/token/json_reader.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::gateway";

using token::JsonCursor;
using token::JsonError;
using token::JsonValue;

// A member to pick out of an object while it is read, and what to pick out of its value.
// A repeated member counts by its last occurrence.
struct Pick {
    std::string_view key;
    std::span<Pick> inner = {};
    bool found = false;
    bool object = false;                            // the member's value is an object
    std::optional<std::string> text = std::nullopt;  // the member's value is a string: its text
};

void forget(Pick& pick) {
    pick.found = pick.object = false;
    pick.text.reset();
    for (Pick& inner : pick.inner) forget(inner);
}

// What kind of value was read, and a string's text.
struct Read {
    bool object = false;
    std::optional<std::string> text;
};

// Reads one value without keeping it, filling `picks` from the members of an object. Appends
// its compact form to `out` when given, a string shown only by its length when `redact` (the
// value of a "token" member). Each nested value costs one level of the cursor's nesting
// budget, which bounds the recursion.
core::Result<Read, JsonError> walk(JsonCursor& c, std::string* out, bool redact, std::span<Pick> picks = {}) {
    const int first = c.peek();
    if (first == '{' || first == '[') {
        const bool object = first == '{';
        c.bump();
        ZARN_TRY(c.enter());
        if (out) out->push_back(static_cast<char>(first));
        std::string key;
        for (bool at_first = true;; at_first = false) {
            ZARN_TRY_ASSIGN(const bool more, object ? c.next_key(at_first, key) : c.next_element(at_first));
            if (!more) break;
            if (out && !at_first) out->push_back(',');
            Pick* pick = nullptr;
            if (object) {
                ZARN_TRY(c.colon());
                if (out) {
                    core::append_quoted(*out, key);
                    out->push_back(':');
                }
                for (Pick& p : picks)
                    if (p.key == key) pick = &p;
                if (pick) forget(*pick);
            }
            ZARN_TRY_ASSIGN(Read read, walk(c, out, object && key == "token", pick ? pick->inner : std::span<Pick>()));
            if (pick) {
                pick->found = true;
                pick->object = read.object;
                pick->text = std::move(read.text);
            }
        }
        c.leave();
        if (out) out->push_back(object ? '}' : ']');
        return Read{object, std::nullopt};
    }
    ZARN_TRY_ASSIGN(JsonValue v, c.value());
    if (out) {
        switch (v.type) {
            case JsonValue::Type::Null: *out += "null"; break;
            case JsonValue::Type::Bool: *out += v.boolean ? "true" : "false"; break;
            case JsonValue::Type::String:
                if (redact) {
                    *out += fmt::format("\"({} bytes)\"", v.text.size());
                } else {
                    core::append_quoted(*out, v.text);
                }
                break;
            default: *out += v.text; break;
        }
    }
    if (v.type != JsonValue::Type::String) return Read{};
    return Read{false, std::move(v.text)};
}

// What the exchange's thread hands back: the token or why there is none, and the reply as
// the events show it when they are wanted.
struct Outcome {
    core::Result<std::string, GatewayError> token = core::Err{GatewayError::of(GatewayError::Kind::Request)};
    bool answered = false;  // a reply came
    std::string shown;
    std::optional<std::string> fatal;
};

// Set when the waiting side has gone; the HTTP client checks it while it works.
struct Cancel {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    Cancel() = default;
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;
    ~Cancel() { http::cancel_request(*flag); }
};

GatewayError request_error(const http::HttpError& e) {
    using Kind = GatewayError::Kind;
    switch (e.kind) {
        case http::HttpError::Kind::TimedOut: return GatewayError::of(Kind::TimedOut);
        case http::HttpError::Kind::AnswerTooLarge: return GatewayError::of(Kind::ReplyTooLarge);
        case http::HttpError::Kind::Other: break;
    }
    return GatewayError::of(Kind::Request, e.display());
}

Outcome run_exchange(const http::HttpRequest& request, const std::atomic<bool>& cancelled, bool show) {
    // libcurl and its TLS library are torn down at exit: the exchange passes the exit gate (and
    // the HTTP client gives it up at its next progress check once the exit has begun).
    runtime::LibraryUse use;
    Outcome out;
    if (!http::shared_http_client()) {
        auto built = http::build_http_client(http::HttpClientSettings{}, kGatewayUserAgent);
        if (!built) {
            out.token = core::Err{GatewayError::of(GatewayError::Kind::Client, built.error().display())};
            return out;
        }
    }
    auto client = http::shared_http_client();
    if (!client) {
        out.fatal = "the shared HTTP client is missing after it was built";
        return out;
    }
    auto sent = client->send(request, &cancelled);
    if (!sent) {
        out.token = core::Err{request_error(sent.error())};
        return out;
    }
    out.answered = true;
    out.token = parse_gateway_reply(sent->body, show ? &out.shown : nullptr);
    return out;
}

}  // namespace

std::string GatewayError::display() const {
    switch (kind) {
        case Kind::InvalidAuthorization: return "authorization contains invalid characters";
        case Kind::UnreadableReply: return "gateway returned invalid json";
        case Kind::InvalidReply: return "response is not valid";
        case Kind::TimedOut: return core::fill("gateway request timed out after {} s", kGatewayTimeLimit.count());
        case Kind::ReplyTooLarge: return core::fill("gateway reply is larger than {} bytes", kGatewayReplyLimit);
        case Kind::Request:
        case Kind::Client:
        case Kind::Remote: break;
    }
    return text;
}

core::Result<std::string, GatewayError> parse_gateway_reply(std::string_view body, std::string* shown) {
    using Kind = GatewayError::Kind;
    Pick message{"message"};
    Pick token{"token"};
    Pick reply[] = {{"error", {&message, 1}}, {"result", {&token, 1}}};
    const Pick& error = reply[0];
    const Pick& result = reply[1];
    JsonCursor cursor(body);
    auto read = walk(cursor, shown, false, reply);
    if (!read || !cursor.finish()) {
        if (shown) shown->clear();
        return core::Err{GatewayError::of(Kind::UnreadableReply)};
    }
    if (error.found) {
        if (error.object && message.text) return core::Err{GatewayError::of(Kind::Remote, std::move(*message.text))};
        return core::Err{GatewayError::of(Kind::InvalidReply)};
    }
    if (result.found && result.object && token.text) return std::move(*token.text);
    return core::Err{GatewayError::of(Kind::InvalidReply)};
}

bool valid_authorization(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

asio::awaitable<core::Result<std::string, GatewayError>> request_gateway_token(std::string gateway_url,
                                                                              std::string token_text) {
    using Out = core::Result<std::string, GatewayError>;
    const std::string authorization = "Bearer " + token_text;
    if (!valid_authorization(authorization)) co_return Out(core::Err{GatewayError::of(GatewayError::Kind::InvalidAuthorization)});
    http::HttpRequest request;
    request.method = "POST";
    request.url = gateway_url;
    request.headers = {{"content-type", "application/json"}, {"authorization", authorization}};
    request.body = std::string(kGatewayBody);
    request.time_limit = kGatewayTimeLimit;
    request.answer_limit = kGatewayReplyLimit;

    ZARN_DEBUG(kTarget, "requesting token from gateway at {}", url_for_events(gateway_url));
    Cancel cancel;
    auto [tx, rx] = runtime::make_oneshot<Outcome>();
    try {
        // One thread per exchange, at most one exchange per room at a time; it ends with its
        // request, or at once when cancelled or at the exit.
        std::thread([request = std::move(request), flag = cancel.flag, show = core::events::enabled(),
                     tx = std::move(tx)]() mutable { (void)tx.send(run_exchange(request, *flag, show)); })
            .detach();
    } catch (const std::system_error& e) {
        co_return Out(core::Err{GatewayError::of(GatewayError::Kind::Request, e.what())});
    }
    auto outcome = co_await rx.recv();
    if (!outcome) co_return Out(core::Err{GatewayError::of(GatewayError::Kind::Request, "gateway request was dropped")});
    if (outcome->fatal) core::fatal(*outcome->fatal);
    if (outcome->answered && core::events::enabled()) {
        std::string body;
        core::append_quoted(body, kGatewayBody);
        ZARN_TRACE(kTarget, "sent request to gateway using Bearer ({} bytes); {}", token_text.size(), body);
        if (!outcome->shown.empty()) ZARN_TRACE(kTarget, "received response from gateway; {}", outcome->shown);
    }
    if (outcome->token) ZARN_DEBUG(kTarget, "received token from gateway; ({} bytes)", outcome->token->size());
    co_return std::move(outcome->token);
}

}  // namespace zarn::client
