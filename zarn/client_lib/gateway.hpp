// The gateway exchange: a room token is posted to the gateway URL as a JSON-RPC 2.0
// "Connect" request and the reply's "result"."token" is the room token to use instead.
//
// The shared HTTP client blocks its caller, so each exchange runs on a short-lived thread
// of its own, which also reads the reply, and hands the outcome back through a one-shot
// channel; the pool thread only waits on that channel. Dropping the waiting coroutine (the
// room closing, the pool shutting down) cancels the request: the thread stops at the HTTP
// client's next progress check, and nobody waits for it.
//
// Whatever the gateway does, an exchange ends within kGatewayTimeLimit and takes at most
// kGatewayReplyLimit bytes of reply body (and as many of header lines), which is read in one
// pass without building a tree. Only an http or https gateway URL is contacted: the HTTP
// client refuses any other before anything is read or sent, a Request failure like any
// other it cannot send.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/core/text.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::client {

// The fixed body of every gateway request (72 bytes).
inline constexpr std::string_view kGatewayBody = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";
// The shared HTTP client's user agent when the gateway builds it.
inline constexpr std::string_view kGatewayUserAgent = "zarn-client-lib/1.0.0";
// How long one exchange may take, from the start of the request to the end of the reply:
// the gateway's counterpart of the QUIC connect deadline (kConnectDeadline, connection/mod.hpp).
inline constexpr std::chrono::seconds kGatewayTimeLimit{10};
// The longest reply body taken, and the most bytes of header lines; a token reply is a few
// hundred bytes.
inline constexpr std::size_t kGatewayReplyLimit = std::size_t{1} << 20;

struct GatewayError {
    enum class Kind {
        InvalidAuthorization,
        Request,
        Client,
        UnreadableReply,
        InvalidReply,
        Remote,
        TimedOut,       // no whole reply within kGatewayTimeLimit
        ReplyTooLarge,  // a reply body, or its header lines, over kGatewayReplyLimit
    };
    Kind kind = Kind::InvalidReply;
    std::string text;  // Request, Client: the HTTP client's text; Remote: the gateway's message

    static GatewayError of(Kind kind, std::string text = {}) { return GatewayError{kind, std::move(text)}; }
    std::string display() const;
    // Whether the failure is the token's or the server's fault (it counts toward giving up).
    // A gateway that does not answer in time counts like a connection that fails.
    bool counts_as_failure() const { return kind != Kind::Request && kind != Kind::Client && kind != Kind::TimedOut; }
    friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// Reads a reply body in one pass: the token of "result"."token", or UnreadableReply (not
// JSON), Remote or InvalidReply. With `shown`, also writes the reply as compact JSON for
// the diagnostic events there, with the text of every "token" member replaced by its length.
core::Result<std::string, GatewayError> parse_gateway_reply(std::string_view body, std::string* shown = nullptr);

// Whether `value` may be sent as a header value: no byte below 0x20 but the tab, no 0x7f.
bool valid_authorization(std::string_view value);

// The whole exchange for one room token: the new token's text, or why there is none.
asio::awaitable<core::Result<std::string, GatewayError>> request_gateway_token(std::string gateway_url,
                                                                              std::string token_text);

using core::url_for_events;

}  // namespace zarn::client
