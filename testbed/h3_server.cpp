/*
 * Scripts the server side of an HTTP/3 WebTransport session for tests: fixed byte sequences for
 * what the client must send and what the server answers, and coroutines that open, accept and
 * check QUIC streams against them. Every step returns a Checked result that carries a text on
 * failure, so callers can chain the steps and stop at the first error. The order is: open the
 * server control stream, accept and check the client control stream, accept and check the CONNECT
 * stream, answer it, then accept session streams. MessageReader buffers stream bytes and cuts out
 * one MessagePack value at a time; accept_session_stream uses it for the Hello, and serve_echo_rpc
 * uses it for later calls. serve_webtransport follows that order and uses a WebTransportFaults
 * value to pick which step goes wrong.
 */
#include "testbed/h3_server.hpp"

#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>

namespace testbed {

using zarn::core::Err;
namespace quic = zarn::quic;

namespace {

// Appends the parts in the order given; an empty list gives empty Bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies each char as one byte, with no terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each byte becomes two lowercase digits and a space, so {0x0a, 0xff} gives "0a ff ".
// read_expected relies on that trailing space before "expected". The four-char buffer holds the
// three characters plus the NUL that snprintf writes.
std::string hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        out += buf;
    }
    return out;
}

// [1, 109467334, error, result] with the Hello msgid as uint32.
Bytes hello_answer(Bytes error, Bytes result) {
    // `error` and `result` must already be encoded MessagePack values, and they are appended as
    // given. Callers pass the single byte 0xc0, MessagePack nil, where nothing is meant.
    return concat({{0x94, 0x01, 0xce, 0x06, 0x86, 0x56, 0xc6}, error, result});
}

}  // namespace

// A function-local static is built once and returned by reference. read_expected compares only
// this many leading bytes, so whatever the client writes after them on its control stream is not
// checked.
const Bytes& expected_client_control() {
    static const Bytes b{0x00, 0x04, 0x17, 0x08, 0x01, 0x33, 0x01, 0x80, 0xff, 0xd2, 0x77, 0x01, 0xab,
                         0x60, 0x37, 0x42, 0x01, 0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01};
    return b;
}

// The path's length goes into a single byte, so this frame only matches paths as short as the
// header requires.
Bytes expected_connect_request(const std::string& path) {
    // Section prefix 00 00; :method CONNECT (static 15) and :scheme https (static 23)
    // indexed; :authority (static 0) and :path (static 1) as literals with name
    // references; :protocol with a literal name (9 bytes: 3-bit prefix 7, then 2); origin
    // (static 90: 4-bit prefix 15, then 75) with the value "null".
    Bytes payload = concat({{0x00, 0x00, 0xcf, 0xd7, 0x50, 0x01, '.', 0x51, static_cast<uint8_t>(path.size())},
                            text(path),
                            {0x27, 0x02},
                            text(":protocol"),
                            {0x0c},
                            text("webtransport"),
                            {0x5f, 0x4b, 0x04},
                            text("null")});
    // The frame length as a variable-length integer of one or two bytes.
    const size_t n = payload.size();
    // Below 64 the length fits one byte. Otherwise 0x40 marks the two-byte form and the high bits
    // of n go into its low six bits, so a 70-byte payload gives {0x40, 0x46}.
    Bytes length = n < 64 ? Bytes{static_cast<uint8_t>(n)}
                          : Bytes{static_cast<uint8_t>(0x40 | (n >> 8)), static_cast<uint8_t>(n & 0xff)};
    // The frame is the type byte, then its length, then the field section.
    return concat({{0x01}, length, payload});
}

namespace control {
// Like every fixed sequence here, it is a function-local static built on first call, so the
// returned reference stays valid. WebTransportFaults copies this one into its `control` field by
// default.
const Bytes& settings() {
    static const Bytes b{0x00, 0x04, 0x04, 0x08, 0x01, 0x33, 0x01};
    return b;
}
const Bytes& settings_without_datagrams() {
    static const Bytes b{0x00, 0x04, 0x02, 0x08, 0x01};
    return b;
}
const Bytes& settings_draft_datagrams_only() {
    static const Bytes b{0x00, 0x04, 0x07, 0x08, 0x01, 0x80, 0xff, 0xd2, 0x77, 0x01};
    return b;
}
const Bytes& settings_datagram_value_two() {
    static const Bytes b{0x00, 0x04, 0x04, 0x08, 0x01, 0x33, 0x02};
    return b;
}
}  // namespace control

const Bytes& headers_status_200() {
    static const Bytes b{0x01, 0x03, 0x00, 0x00, 0xd9};
    return b;
}
const Bytes& headers_status_404() {
    static const Bytes b{0x01, 0x03, 0x00, 0x00, 0xdb};
    return b;
}
const Bytes& data_frame() {
    static const Bytes b{0x00, 0x02, 0xab, 0xcd};
    return b;
}
const Bytes& headers_request() {
    static const Bytes b{0x01, 0x05, 0x00, 0x00, 0xd1, 0xd7, 0xc1};
    return b;
}
// accept_session_stream checks and consumes exactly these bytes before reading any RPC message.
const Bytes& session_header() {
    static const Bytes b{0x40, 0x41, 0x00};
    return b;
}
const Bytes& headers_status_421() {
    // ":status" "421" is static entry 69: 6-bit prefix 63, then 6.
    static const Bytes b{0x01, 0x04, 0x00, 0x00, 0xff, 0x06};
    return b;
}

// Nil error and nil result: the accepting answer.
Bytes hello_ok() { return hello_answer({0xc0}, {0xc0}); }
// The text's length shares the MessagePack string's prefix byte. For the default "refused" (7
// bytes) the prefix is 0xa7, followed by the seven characters.
Bytes hello_error(const std::string& t) {
    return hello_answer(concat({{static_cast<uint8_t>(0xa0 | t.size())}, text(t)}), {0xc0});
}
// Nil error but result 1, where the client expects nil.
Bytes hello_not_nil() { return hello_answer({0xc0}, {0x01}); }

// Open and write failures become their display text. The stream is finished only after the whole
// write succeeded, and the result of finish itself is discarded.
asio::awaitable<Checked<quic::SendStream>> open_uni_with(std::shared_ptr<quic::Connection> conn, Bytes bytes,
                                                         bool finish) {
    using Out = Checked<quic::SendStream>;
    auto s = co_await conn->open_uni();
    if (!s) co_return Out(Err{s.error().display()});
    auto w = co_await s->write_all(bytes);
    if (!w) co_return Out(Err{w.error().display()});
    if (finish) (void)s->finish();
    co_return Out(std::move(s).value());
}

// Like open_uni_with, but it never finishes, and it returns both halves so the caller can read the
// client's reply.
asio::awaitable<Checked<quic::BiStream>> open_bi_with(std::shared_ptr<quic::Connection> conn, Bytes bytes) {
    using Out = Checked<quic::BiStream>;
    auto s = co_await conn->open_bi();
    if (!s) co_return Out(Err{s.error().display()});
    auto w = co_await s->send.write_all(bytes);
    if (!w) co_return Out(Err{w.error().display()});
    co_return Out(std::move(s).value());
}

namespace {
// Reads exactly expected.size() bytes, so anything the client sent after them stays in the stream
// for later readers. A mismatch error shows both sequences in hex, prefixed by `what`.
asio::awaitable<Checked<Bytes>> read_expected(quic::RecvStream& stream, const Bytes& expected, const char* what) {
    using Out = Checked<Bytes>;
    auto got = co_await stream.read_exact(expected.size());
    if (!got) co_return Out(Err{std::string(what) + ": " + got.error().display()});
    if (got.value() != expected) {
        co_return Out(Err{std::string(what) + ": got " + hex(got.value()) + "expected " + hex(expected)});
    }
    co_return Out(std::move(got).value());
}
}  // namespace

// The first unidirectional stream the client opens is taken as its control stream. If another
// stream arrives first, the byte check fails.
asio::awaitable<Checked<quic::RecvStream>> expect_client_control(std::shared_ptr<quic::Connection> conn) {
    using Out = Checked<quic::RecvStream>;
    auto s = co_await conn->accept_uni();
    if (!s) co_return Out(Err{s.error().display()});
    auto ok = co_await read_expected(s.value(), expected_client_control(), "client control stream");
    if (!ok) co_return Out(Err{ok.error()});
    co_return Out(std::move(s).value());
}

// The next client bidirectional stream must carry the CONNECT for `path`. Its send half is where
// callers write the answer.
asio::awaitable<Checked<quic::BiStream>> expect_connect(std::shared_ptr<quic::Connection> conn,
                                                        const std::string& path) {
    using Out = Checked<quic::BiStream>;
    auto s = co_await conn->accept_bi();
    if (!s) co_return Out(Err{s.error().display()});
    auto ok = co_await read_expected(s->recv, expected_connect_request(path), "CONNECT request");
    if (!ok) co_return Out(Err{ok.error()});
    co_return Out(std::move(s).value());
}

// Loops between cutting a whole value out of buffer_ and reading one more chunk. A message is
// returned only once all of its bytes are buffered.
asio::awaitable<Checked<std::optional<Bytes>>> MessageReader::next() {
    using Out = Checked<std::optional<Bytes>>;
    for (;;) {
        if (!buffer_.empty()) {
            // Gives the end offset of the first complete value. An error whose text contains
            // "invalid data" fails the reader; any other error is taken to mean more bytes are
            // needed.
            auto end = zarn::rpc::msgpack_scan_value(buffer_);
            if (end && *end <= buffer_.size()) {
                Bytes message(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*end));
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*end));
                co_return Out(std::optional<Bytes>(std::move(message)));
            }
            if (!end && end.error().display().find("invalid data") != std::string::npos) {
                co_return Out(Err{end.error().display()});
            }
            // This is reached only when no whole value is buffered. Because the check runs before
            // each read, buffer_ cannot grow past max_message_ plus one read piece.
            if ((end && *end > max_message_) || buffer_.size() > max_message_) {
                co_return Out(Err{std::string("message too large")});
            }
        }
        auto chunk = co_await stream_.read_some(piece_);
        if (!chunk) co_return Out(Err{chunk.error().display()});
        // A clean end of stream yields nullopt, and bytes of an unfinished value left in buffer_
        // are not reported.
        if (!chunk->has_value()) co_return Out(std::optional<Bytes>());
        buffer_.insert(buffer_.end(), (*chunk)->begin(), (*chunk)->end());
        // The pause set by read_in_bursts comes after each read and before the next scan.
        if (pause_.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

// The header check consumes only the header bytes. The reader then owns the receive half, and any
// bytes buffered after Hello travel with it into the SessionStream, so later next() calls continue
// where Hello ended.
asio::awaitable<Checked<SessionStream>> accept_session_stream(std::shared_ptr<quic::Connection> conn) {
    using Out = Checked<SessionStream>;
    auto s = co_await conn->accept_bi();
    if (!s) co_return Out(Err{s.error().display()});
    auto header = co_await read_expected(s->recv, session_header(), "session stream header");
    if (!header) co_return Out(Err{header.error()});
    MessageReader reader(std::move(s->recv));
    auto hello = co_await reader.next();
    if (!hello) co_return Out(Err{hello.error()});
    if (!hello->has_value()) co_return Out(Err{std::string("stream ended before Hello")});
    Bytes bytes = std::move(**hello);
    co_return Out(SessionStream{std::move(s->send), std::move(reader), std::move(bytes)});
}

// Opens the server control stream before waiting on the client's, then answers the CONNECT with
// 200. All three streams are returned so the caller can hold them.
asio::awaitable<Checked<Session>> establish_session(std::shared_ptr<quic::Connection> conn,
                                                    const std::string& path) {
    using Out = Checked<Session>;
    auto control_stream = co_await open_uni_with(conn, control::settings());
    if (!control_stream) co_return Out(Err{control_stream.error()});
    auto client_control = co_await expect_client_control(conn);
    if (!client_control) co_return Out(Err{client_control.error()});
    auto connect = co_await expect_connect(conn, path);
    if (!connect) co_return Out(Err{connect.error()});
    auto answered = co_await connect->send.write_all(headers_status_200());
    if (!answered) co_return Out(Err{answered.error().display()});
    co_return Out(Session{std::move(control_stream).value(), std::move(client_control).value(),
                          std::move(connect).value()});
}

// Stops at end of stream, at a read error or at an undecodable message. Messages that are not
// calls, or that have no id, are skipped. Each answer carries the call's id and its params
// unchanged.
asio::awaitable<void> serve_echo_rpc(SessionStream stream) {
    for (;;) {
        auto message = co_await stream.reader.next();
        if (!message || !message->has_value()) break;
        const Bytes& m = **message;
        auto call = zarn::rpc::decode_rpc_message(m);
        if (!call) break;
        const auto* c = std::get_if<zarn::rpc::RpcCall>(&*call);
        if (!c || !c->id) continue;
        auto answer = zarn::rpc::encode_response(*c->id, c->params);
        auto w = co_await stream.send.write_all(answer.span());
        if (!w) break;
    }
    (void)stream.send.finish();
}

namespace {
// Written alone on the stream opened for second_control_stream, with no SETTINGS after it.
const Bytes kControlType{0x00};
const Bytes kPing{0x94, 0x00, 0x09, 0xa4, 'P', 'i', 'n', 'g', 0x91, 0x01};  // [0, 9, "Ping", [1]]
const Bytes kAnswer77{0x94, 0x01, 0x4d, 0xc0, 0xc0};                         // [1, 77, nil, nil]
}  // namespace

// Steps up to the CONNECT answer abort the connection on failure. After that, failures are ignored
// so that the chosen faults still reach the client.
asio::awaitable<void> serve_webtransport(std::shared_ptr<quic::Connection> conn, std::string path,
                                         WebTransportFaults faults) {
    using F = WebTransportFaults;
    // Logs to stderr and closes the connection with the text. Because it returns void, `co_return
    // fail(...)` both reports and ends the coroutine.
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "testbed: %s\n", why.c_str());
        conn->close(0x101, "testbed: " + why);
    };
    auto control_stream = co_await open_uni_with(conn, faults.control, faults.finish_control);
    if (!control_stream) co_return fail(control_stream.error());
    // These streams are held in this scope so they are not destroyed while the session runs;
    // failures opening them are ignored.
    std::vector<quic::SendStream> extra;  // kept open for the connection's lifetime
    if (faults.second_control_stream) {
        auto s = co_await open_uni_with(conn, kControlType);
        if (s) extra.push_back(std::move(s).value());
    }
    if (faults.extra_uni_stream) {
        auto s = co_await open_uni_with(conn, *faults.extra_uni_stream);
        if (s) extra.push_back(std::move(s).value());
    }
    auto client_control = co_await expect_client_control(conn);
    if (!client_control) co_return fail(client_control.error());
    auto connect = co_await expect_connect(conn, path);
    if (!connect) co_return fail(connect.error());
    // Only Ok and OkThenFinish send a 200. Write results are discarded, so the loop below runs
    // whatever the client does.
    switch (faults.connect) {
        case F::Connect::Ok: (void)co_await connect->send.write_all(headers_status_200()); break;
        case F::Connect::NotFound: (void)co_await connect->send.write_all(headers_status_404()); break;
        case F::Connect::Data: (void)co_await connect->send.write_all(data_frame()); break;
        case F::Connect::NoAnswer: (void)connect->send.finish(); break;
        case F::Connect::Silent: break;
        case F::Connect::OkThenFinish:
            (void)co_await connect->send.write_all(headers_status_200());
            (void)connect->send.finish();
            break;
    }
    // Held for the coroutine's lifetime; its bytes are written once, and nothing is read back.
    std::optional<quic::BiStream> server_stream;
    if (faults.server_stream) {
        auto s = co_await open_bi_with(conn, *faults.server_stream);
        if (s) server_stream.emplace(std::move(s).value());
    }
    std::vector<SessionStream> unanswered;  // Hello::Silent: kept open for the connection's lifetime
    // Each pass accepts one session stream. The loop ends only when accepting fails, including
    // when the connection closes.
    for (;;) {
        auto stream = co_await accept_session_stream(conn);
        if (!stream) break;
        if (faults.hello == F::Hello::Silent) {
            unanswered.push_back(std::move(stream).value());
            continue;
        }
        // The Hello answer comes first; the optional Ping call and then the stray answer for id 77
        // follow in the same write.
        Bytes answer = faults.hello == F::Hello::Nil     ? hello_ok()
                       : faults.hello == F::Hello::Error ? hello_error(faults.hello_error_text)
                                                         : hello_not_nil();
        if (faults.unknown_request) answer.insert(answer.end(), kPing.begin(), kPing.end());
        if (faults.unknown_response) answer.insert(answer.end(), kAnswer77.begin(), kAnswer77.end());
        auto w = co_await stream->send.write_all(answer);
        // A stream whose answer could not be written is dropped, and the loop accepts the next
        // one.
        if (!w) continue;
        // Each answered stream gets its own detached echo coroutine on the connection's executor,
        // so this loop goes straight back to accepting.
        asio::co_spawn(conn->executor(), serve_echo_rpc(std::move(stream).value()), asio::detached);
    }
}

}  // namespace testbed
