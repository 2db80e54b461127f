/*
 * An HTTP/1.1 server that answers the client's token request in JSON-RPC form, or misbehaves the
 * way the current mode says. `start` builds the gateway and a `TcpListener` whose handler holds
 * only a weak pointer, and it runs `serve` with a strong copy for each connection. `serve` reads
 * each request's head and body, records the request (keeping at most kMaxRecorded), and answers by
 * `mode_`: a token body from `answer_body`, a fixed error or non-JSON body, no answer at all, a
 * huge array or an endless chunk extension. `mode_` is read once per request, so a `set_mode`
 * applies from the next request on.
 */
#include "testbed/gateway.hpp"

#include "testbed/json_text.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace testbed {

using asio::ip::tcp;
using zarn::core::Err;

namespace {

// A mode missing from this table gets the name "normal", and its name is never parsed back.
constexpr std::array<std::pair<GatewayMode, std::string_view>, 11> kModeNames = {{
    {GatewayMode::Normal, "normal"},
    {GatewayMode::Error, "error"},
    {GatewayMode::ErrorWithoutMessage, "error-without-message"},
    {GatewayMode::NoToken, "no-token"},
    {GatewayMode::NotJson, "not-json"},
    {GatewayMode::Http500, "http-500"},
    {GatewayMode::Similar, "similar"},
    {GatewayMode::Drop, "drop"},
    {GatewayMode::Hang, "hang"},
    {GatewayMode::Huge, "huge"},
    {GatewayMode::EndlessChunkExtension, "endless-chunk-extension"},
}};

// Byte `i` of the Huge answer of `length` bytes (at least 2): "[0,0,...,0]", with a blank
// after "[" when the elements need an even number of bytes, and "[]" for 2 bytes.
char huge_byte(uint64_t i, uint64_t length) {
    // For example, length 5 gives "[0,0]", length 6 gives "[ 0,0]" (an even count of 4 inner
    // bytes), length 3 gives "[0]" and length 2 gives "[]".
    if (i == 0) return '[';
    if (i == length - 1) return ']';
    uint64_t j = i - 1;
    if ((length - 2) % 2 == 0) {
        if (j == 0) return ' ';
        --j;
    }
    return j % 2 == 0 ? '0' : ',';
}

bool parse_number(std::string_view text, uint64_t& out) {
    // Fails on empty text, trailing characters and values too large for uint64_t.
    auto [p, e] = std::from_chars(text.data(), text.data() + text.size(), out);
    return e == std::errc() && p == text.data() + text.size();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string error_body(std::string_view message) {
    // The message goes through json_string, so quotes and control characters in it stay inside the
    // JSON string.
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":" + json_string(message) + "}}";
}

std::string response(int status, std::string_view content_type, const std::string& body, bool close) {
    // Any status other than 200 and 500 gets the reason "Bad Request".
    const char* reason = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Bad Request";
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "content-type: " + std::string(content_type) + "\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "connection: close\r\n";
    out += "\r\n";
    return out + body;
}

}  // namespace

std::string_view gateway_mode_name(GatewayMode mode) {
    for (const auto& [m, n] : kModeNames)
        if (m == mode) return n;
    return "normal";
}

std::optional<GatewayMode> gateway_mode_from_name(std::string_view name) {
    for (const auto& [m, n] : kModeNames)
        if (n == name) return m;
    return std::nullopt;
}

zarn::core::Result<std::shared_ptr<Gateway>, std::string> Gateway::start(asio::io_context::executor_type ex,
                                                                        uint16_t port,
                                                                        std::shared_ptr<const TokenAuthority> tokens,
                                                                        uint16_t media_port) {
    std::shared_ptr<Gateway> self(new Gateway(std::move(tokens), media_port));
    // The handler holds a weak pointer so that the listener does not keep the gateway alive; a
    // connection that arrives after the gateway is gone is not served.
    std::weak_ptr<Gateway> weak = self;
    auto listener = TcpListener::start(ex, port, [weak](TcpListener::Socket socket) -> asio::awaitable<void> {
        if (auto gateway = weak.lock()) co_await serve(std::move(gateway), std::move(socket));
    });
    if (!listener) return Err{"gateway: " + listener.error()};
    // listener_ is set only on success, and `stop` relies on it.
    self->listener_ = std::move(listener).value();
    return self;
}

void Gateway::stop() { listener_->stop(); }

// For Huge, `message` is "<length>" or "<length> <bytes per second>"; for example "1000 500" sends
// 1000 bytes at 500 bytes per second. A failed check leaves the mode, the message and the huge
// settings as they were, and other modes leave the huge settings untouched.
zarn::core::Result<void, std::string> Gateway::set_mode(GatewayMode mode, std::string message) {
    if (mode == GatewayMode::Huge) {
        const std::string_view m = message;
        const size_t blank = m.find(' ');
        // Without a blank, `blank` is npos and so is `second`, which leaves the pace at 0
        // (unpaced); trailing blanks alone do the same.
        const size_t second = m.find_first_not_of(' ', blank);
        uint64_t bytes = 0, pace = 0;
        if (!parse_number(m.substr(0, blank), bytes) || bytes < 2) {
            return Err{std::string("length of 2 or more expected for huge")};
        }
        if (second != std::string_view::npos && (!parse_number(m.substr(second), pace) || pace == 0)) {
            return Err{std::string("bytes per second expected for huge")};
        }
        huge_bytes_ = bytes;
        huge_pace_ = pace;
    }
    mode_ = mode;
    message_ = std::move(message);
    return {};
}

std::string Gateway::answer_body(const std::string* authorization, bool similar) const {
    // The token after "Bearer " (7 bytes) is checked. Similar mode renews the claims; the others
    // issue a token for the media port. Refusals come back as JSON-RPC error bodies, with status
    // 200 in normal mode.
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) return error_body("missing bearer token");
    auto claims = tokens_->check(authorization->substr(7), std::nullopt);
    if (!claims) return error_body("bearer token refused: " + claims.error());
    const std::string token = similar ? tokens_->renew(*claims) : tokens_->issue_for_gateway(*claims, media_port_);
    return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"token\":" + json_string(token) + "}}";
}

asio::awaitable<bool> Gateway::send_huge(tcp::socket& socket, uint64_t length, uint64_t pace) {
    // At a pace, one piece every 20 ms; else pieces of 64 KiB as fast as the client takes them.
    constexpr auto kTick = std::chrono::milliseconds(20);
    // With 50 ticks of 20 ms per second, pace/50 bytes per tick gives the pace; for example 1000
    // bytes per second sends 20 bytes per tick, and at least 1 byte.
    const uint64_t piece_size = pace ? std::max<uint64_t>(1, pace / 50) : 64u << 10;
    std::error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(length) + "\r\n\r\n";
    // A failed head write leaves ec set, so the loop below never runs.
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    // A piece inside the array depends only on whether it starts at an odd byte.
    std::array<std::string, 2> inner;
    for (uint64_t parity = 0; parity < 2; ++parity)
        for (uint64_t i = 0; i < piece_size; ++i) inner[parity].push_back(huge_byte(2 + parity + i, length + 4));
    std::string piece;
    asio::steady_timer timer(socket.get_executor());
    for (uint64_t sent = 0; !ec && sent < length;) {
        const uint64_t end = std::min(length, sent + piece_size);
        // The first piece (holding "[" and perhaps the blank), the last piece (holding "]") and
        // any short piece are built byte by byte.
        if (sent >= 2 && end < length && end - sent == piece_size) {
            piece = inner[sent % 2];
        } else {
            piece.clear();
            for (uint64_t i = sent; i < end; ++i) piece.push_back(huge_byte(i, length));
        }
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        sent += piece.size();
        // No wait follows the last piece.
        if (pace && !ec && sent < length) {
            timer.expires_after(kTick);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    // True only if every write and every wait succeeded.
    co_return !ec;
}

asio::awaitable<void> Gateway::send_endless_chunk_extension(std::shared_ptr<Gateway> self, tcp::socket& socket) {
    // A chunk of 16 bytes whose extension ";aaa..." goes on until the client goes: no body
    // byte ever comes out of it. Pieces of 64 KiB, as fast as the client takes them.
    std::string piece = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n10;";
    const std::string filler(64u << 10, 'a');
    std::error_code ec;
    while (!ec) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        // endless_sent_ counts the bytes written, the head included.
        if (!ec) self->endless_sent_ += piece.size();
        piece = filler;
    }
}

// One pass of the loop per request on a kept-alive connection; `buffer` keeps any bytes read past
// a request for the next one.
asio::awaitable<void> Gateway::serve(std::shared_ptr<Gateway> self, std::shared_ptr<tcp::socket> socket) {
    std::string buffer;
    std::array<char, 8192> chunk;
    std::error_code ec;
    auto fill = [&]() -> asio::awaitable<bool> {
        size_t n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        buffer.append(chunk.data(), n);
        co_return true;
    };
    auto send = [&](const std::string& bytes) -> asio::awaitable<bool> {
        co_await asio::async_write(*socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    };
    for (;;) {
        size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // The size is checked before each read, so the buffer can grow up to kMaxHead plus one
            // chunk before the head is refused.
            if (buffer.size() > kMaxHead) {
                (void)co_await send(response(400, "text/plain", "request head too large", true));
                goto done;
            }
            if (!co_await fill()) goto done;
        }
        {
            auto head = parse_http_head(std::string_view(buffer).substr(0, head_end));
            if (!head) {
                (void)co_await send(response(400, "text/plain", "bad request", true));
                goto done;
            }
            // Drops the head and its blank line (4 bytes), leaving any body bytes at the front.
            buffer.erase(0, head_end + 4);
            if (head->header("transfer-encoding")) {
                (void)co_await send(response(400, "text/plain", "chunked bodies are not accepted", true));
                goto done;
            }
            // Without content-length the body is empty.
            size_t length = 0;
            if (const std::string* cl = head->header("content-length")) {
                auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
                // Text that is not a number, trailing characters or a length above kMaxBody are
                // refused.
                if (e != std::errc() || p != cl->data() + cl->size() || length > kMaxBody) {
                    (void)co_await send(response(400, "text/plain", "bad content-length", true));
                    goto done;
                }
            }
            // The 100 Continue goes out before the body is read, since such a client waits for it
            // before sending the body.
            if (const std::string* expect = head->header("expect"); expect && lower(*expect) == "100-continue") {
                if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n")) goto done;
            }
            while (buffer.size() < length)
                if (!co_await fill()) goto done;
            GatewayRequest request{head->method, head->path, head->headers, buffer.substr(0, length)};
            buffer.erase(0, length);
            const std::string* connection = head->header("connection");
            // HTTP/1.0 always closes after the answer, whatever its connection header says.
            const bool close = (connection && lower(*connection) == "close") || head->version == "HTTP/1.0";
            const std::string* authorization = head->header("authorization");

            std::string body;
            int status = 200;
            std::string_view type = "application/json";
            // Drop, Hang, Huge and EndlessChunkExtension build no body here; they are handled
            // below.
            switch (self->mode_) {
                case GatewayMode::Normal: body = self->answer_body(authorization, false); break;
                case GatewayMode::Similar: body = self->answer_body(authorization, true); break;
                case GatewayMode::Http500:
                    status = 500;
                    body = self->answer_body(authorization, false);
                    break;
                case GatewayMode::Error: body = error_body(self->message_); break;
                case GatewayMode::ErrorWithoutMessage:
                    body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000}}";
                    break;
                case GatewayMode::NoToken: body = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"; break;
                case GatewayMode::NotJson:
                    type = "text/plain";
                    body = "this is not json";
                    break;
                case GatewayMode::Drop:
                case GatewayMode::Hang:
                case GatewayMode::Huge:
                case GatewayMode::EndlessChunkExtension: break;
            }
            // The branches below use this copy, the same mode that chose the body above.
            const GatewayMode mode = self->mode_;
            // Every request is recorded before it is answered, including those in drop and hang
            // mode.
            self->requests_.push_back(std::move(request));
            while (self->requests_.size() > kMaxRecorded) self->requests_.pop_front();
            // Drop ends serving the connection without any answer.
            if (mode == GatewayMode::Drop) goto done;
            if (mode == GatewayMode::Hang) {
                // Never answers: reads (and drops) until the client goes or the server stops.
                for (;;) {
                    // Hang clears what it reads, so the buffer stays at most one chunk.
                    buffer.clear();
                    if (!co_await fill()) goto done;
                }
            }
            if (mode == GatewayMode::EndlessChunkExtension) {
                // It only returns once a write fails, so the connection is never served again.
                co_await send_endless_chunk_extension(self, *socket);
                goto done;
            }
            if (mode == GatewayMode::Huge) {
                // A huge answer ignores the body built above; once it is complete, the connection
                // is still closed or kept as `close` says.
                if (!co_await send_huge(*socket, self->huge_bytes_, self->huge_pace_)) goto done;
            } else if (!co_await send(response(status, type, body, close))) {
                goto done;
            }
            if (close) goto done;
        }
    }
// Every way out of serving ends here, which releases this coroutine's socket pointer.
done:;
}

}  // namespace testbed
