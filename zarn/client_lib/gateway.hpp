// The gateway exchange: a room token is posted to the gateway URL as a JSON-RPC 2.0
// "Connect" request and the reply's "result"."token" is the room token to use instead.
//
// The shared HTTP client blocks its caller, so each exchange runs on a short-lived thread
// of its own and hands its outcome back through a one-shot channel; the pool thread only
// waits on that channel. Dropping the waiting coroutine (the room closing, the pool
// shutting down) cancels the request: the thread stops at the HTTP client's next progress
// check, and nobody waits for it.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/json_reader.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace zarn::client {

// The fixed body of every gateway request (72 bytes).
inline constexpr std::string_view kGatewayBody = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
// The shared HTTP client's user agent when the gateway builds it.
inline constexpr std::string_view kGatewayUserAgent = "zarn-client-lib/1.0.0";

struct GatewayError {
    enum class Kind { InvalidAuthorization, Request, Client, UnreadableReply, InvalidReply, Remote };
    Kind kind = Kind::InvalidReply;
    std::string text;  // Request, Client: the HTTP client's text; Remote: the gateway's message

    static GatewayError of(Kind kind, std::string text = {}) { return GatewayError{kind, std::move(text)}; }
    std::string display() const;
    // Whether the failure is the token's or the server's fault (it counts toward giving up).
    bool counts_as_failure() const { return kind != Kind::Request && kind != Kind::Client; }
    friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// The token of a reply, or Remote / InvalidReply.
core::Result<std::string, GatewayError> parse_gateway_reply(const token::JsonValue& reply);

// Whether `value` may be sent as a header value: no byte below 0x20 but the tab, no 0x7f.
bool valid_authorization(std::string_view value);

// The whole exchange for one room token: the new token's text, or why there is none.
asio::awaitable<core::Result<std::string, GatewayError>> request_gateway_token(std::string gateway_url,
                                                                              std::string token_text);

// The reply printed as compact JSON for the diagnostic events, with the text of every
// "token" member replaced by its length.
std::string redacted_json(const token::JsonValue& value);

// A URL as the diagnostic events show it: credentials before an "@" in its authority are
// left out, since they are a password, and so are its query and fragment, which may hold a key.
std::string url_for_events(std::string_view url);

}  // namespace zarn::client
