#include "zarn/client_lib/gateway.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/http.hpp"
#include "zarn/common/runtime/oneshot.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::gateway";

using token::JsonValue;

const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue* found = nullptr;  // a repeated key: the last one counts
    for (const auto& m : object.members)
        if (m.key == key) found = &m.value;
    return found;
}

void append_json(std::string& out, const JsonValue& v) {
    switch (v.type) {
        case JsonValue::Type::Null: out += "null"; break;
        case JsonValue::Type::Bool: out += v.boolean ? "true" : "false"; break;
        case JsonValue::Type::Number: out += v.text; break;
        case JsonValue::Type::String: core::append_quoted(out, v.text); break;
        case JsonValue::Type::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out.push_back(',');
                append_json(out, v.items[i]);
            }
            out.push_back(']');
            break;
        case JsonValue::Type::Object:
            out.push_back('{');
            for (std::size_t i = 0; i < v.members.size(); ++i) {
                if (i) out.push_back(',');
                core::append_quoted(out, v.members[i].key);
                out.push_back(':');
                const JsonValue& value = v.members[i].value;
                if (v.members[i].key == "token" && value.type == JsonValue::Type::String) {
                    out += fmt::format("\"({} bytes)\"", value.text.size());
                } else {
                    append_json(out, value);
                }
            }
            out.push_back('}');
            break;
    }
}

// What the exchange's thread hands back.
struct Outcome {
    core::Result<http::HttpResponse, GatewayError> response = core::Err{GatewayError::of(GatewayError::Kind::Request)};
    std::optional<std::string> fatal;
};

// Set when the waiting side has gone; the HTTP client checks it while it works.
struct Cancel {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    Cancel() = default;
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;
    ~Cancel() { flag->store(true); }
};

Outcome run_exchange(const http::HttpRequest& request, const std::atomic<bool>& cancelled) {
    Outcome out;
    if (!http::shared_http_client()) {
        auto built = http::build_http_client(http::HttpClientSettings{}, kGatewayUserAgent);
        if (!built) {
            out.response = core::Err{GatewayError::of(GatewayError::Kind::Client, built.error().display())};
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
        out.response = core::Err{GatewayError::of(GatewayError::Kind::Request, sent.error().display())};
    } else {
        out.response = std::move(sent).value();
    }
    return out;
}

}  // namespace

std::string GatewayError::display() const {
    switch (kind) {
        case Kind::InvalidAuthorization: return "authorization contains invalid characters";
        case Kind::UnreadableReply: return "gateway returned invalid json";
        case Kind::InvalidReply: return "response is not valid";
        case Kind::Request:
        case Kind::Client:
        case Kind::Remote: break;
    }
    return text;
}

core::Result<std::string, GatewayError> parse_gateway_reply(const JsonValue& reply) {
    const auto invalid = core::Err{GatewayError::of(GatewayError::Kind::InvalidReply)};
    if (reply.type != JsonValue::Type::Object) return invalid;
    if (const JsonValue* error = member(reply, "error")) {
        if (error->type == JsonValue::Type::Object) {
            const JsonValue* message = member(*error, "message");
            if (message && message->type == JsonValue::Type::String) {
                return core::Err{GatewayError::of(GatewayError::Kind::Remote, message->text)};
            }
        }
        return invalid;
    }
    const JsonValue* result = member(reply, "result");
    if (!result || result->type != JsonValue::Type::Object) return invalid;
    const JsonValue* token = member(*result, "token");
    if (!token || token->type != JsonValue::Type::String) return invalid;
    return token->text;
}

bool valid_authorization(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::string url_for_events(std::string_view url) {
    auto scheme_end = url.find("://");
    size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    // A query or fragment may carry a key as well.
    url = url.substr(0, url.find_first_of("?#", authority_end));
    size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string redacted_json(const JsonValue& value) {
    std::string out;
    append_json(out, value);
    return out;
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

    ZARN_DEBUG(kTarget, "requesting token from gateway at {}", url_for_events(gateway_url));
    Cancel cancel;
    auto [tx, rx] = runtime::make_oneshot<Outcome>();
    try {
        // One thread per exchange, at most one exchange per room at a time; it ends with its
        // request, or at the HTTP client's next progress check once cancelled.
        std::thread([request = std::move(request), flag = cancel.flag, tx = std::move(tx)]() mutable {
            (void)tx.send(run_exchange(request, *flag));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Out(core::Err{GatewayError::of(GatewayError::Kind::Request, e.what())});
    }
    auto outcome = co_await rx.recv();
    if (!outcome) co_return Out(core::Err{GatewayError::of(GatewayError::Kind::Request, "gateway request was dropped")});
    if (outcome->fatal) core::fatal(*outcome->fatal);
    if (!outcome->response) co_return Out(core::Err{std::move(outcome->response).error()});
    const http::HttpResponse& response = *outcome->response;
    if (core::events::enabled()) {
        std::string body;
        core::append_quoted(body, kGatewayBody);
        ZARN_TRACE(kTarget, "sent request to gateway using Bearer ({} bytes); {}", token_text.size(), body);
    }
    token::JsonCursor cursor(response.body);
    auto parsed = cursor.value();
    if (!parsed || !cursor.finish()) co_return Out(core::Err{GatewayError::of(GatewayError::Kind::UnreadableReply)});
    if (core::events::enabled()) ZARN_TRACE(kTarget, "received response from gateway; {}", redacted_json(*parsed));
    auto token = parse_gateway_reply(*parsed);
    if (token) ZARN_DEBUG(kTarget, "received token from gateway; ({} bytes)", token->size());
    co_return token;
}

}  // namespace zarn::client
