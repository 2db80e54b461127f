// The testbed's gateway: a small HTTP/1.1 server on 127.0.0.1 that answers the JSON-RPC
// "Connect" request with a media-server token for the bearer's rooms, records every request,
// and can be told to answer in one of the faulty ways a client must survive.
//
// Runs on the server's io_context thread; its controls are called there too. Request heads
// are limited to 64 KiB and bodies to 1 MiB; the recording keeps the newest 1024 requests.
// The Huge answer is made piece by piece as it is sent, so any length costs no memory.
#pragma once

#include "testbed/tcp_listener.hpp"
#include "testbed/token_authority.hpp"
#include "testbed/wire.hpp"
#include "zarn/common/core/result.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

enum class GatewayMode {
    Normal,               // a token, or an error for a bad or missing bearer token
    Error,                // an error with the set message
    ErrorWithoutMessage,  // an error object without "message"
    NoToken,              // a result without "token"
    NotJson,              // a body that is no JSON
    Http500,              // status 500 with the normal body
    Similar,              // a token with the bearer token's claims and a later expiry
    Drop,                 // the connection is closed without an answer
    Hang,                 // no answer ever; the connection stays open
    Huge,                 // a valid JSON array of the set length, optionally sent at a set pace
    EndlessChunkExtension,  // a chunked body whose first chunk's extension never ends
};

// The mode's control name ("normal", "error", "error-without-message", "no-token",
// "not-json", "http-500", "similar", "drop", "hang", "huge", "endless-chunk-extension"), and back.
std::string_view gateway_mode_name(GatewayMode mode);
std::optional<GatewayMode> gateway_mode_from_name(std::string_view name);

struct GatewayRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::string body;
};

class Gateway : public std::enable_shared_from_this<Gateway> {
public:
    static constexpr size_t kMaxHead = 64u << 10;
    static constexpr size_t kMaxBody = 1u << 20;
    static constexpr size_t kMaxRecorded = 1024;

    // `media_port` names the media server in the tokens issued.
    static zarn::core::Result<std::shared_ptr<Gateway>, std::string> start(asio::io_context::executor_type ex,
                                                                          uint16_t port,
                                                                          std::shared_ptr<const TokenAuthority> tokens,
                                                                          uint16_t media_port);
    uint16_t port() const { return listener_->port(); }
    // Stops listening and closes every connection.
    void stop();

    // For Huge the message is "<bytes> [<bytes per second>]"; an error text when it is not.
    zarn::core::Result<void, std::string> set_mode(GatewayMode mode, std::string message = {});
    GatewayMode mode() const { return mode_; }
    const std::deque<GatewayRequest>& requests() const { return requests_; }
    // The bytes sent so far in answers of the EndlessChunkExtension mode.
    uint64_t endless_bytes_sent() const { return endless_sent_; }
    void clear_requests() { requests_.clear(); }

    // The JSON body of the normal answer to a request with this "authorization" value.
    std::string answer_body(const std::string* authorization, bool similar) const;

private:
    Gateway(std::shared_ptr<const TokenAuthority> tokens, uint16_t media_port)
        : tokens_(std::move(tokens)), media_port_(media_port) {}
    static asio::awaitable<void> serve(std::shared_ptr<Gateway> self, std::shared_ptr<asio::ip::tcp::socket> socket);
    static asio::awaitable<bool> send_huge(asio::ip::tcp::socket& socket, uint64_t length, uint64_t pace);
    static asio::awaitable<void> send_endless_chunk_extension(std::shared_ptr<Gateway> self, asio::ip::tcp::socket& socket);

    std::shared_ptr<TcpListener> listener_;
    std::shared_ptr<const TokenAuthority> tokens_;
    uint16_t media_port_;
    GatewayMode mode_ = GatewayMode::Normal;
    std::string message_;
    uint64_t huge_bytes_ = 0;
    uint64_t huge_pace_ = 0;  // bytes per second; 0: as fast as the client reads
    uint64_t endless_sent_ = 0;
    std::deque<GatewayRequest> requests_;
};

}  // namespace testbed
