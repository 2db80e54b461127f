// The QUIC layer after the handshake, steered from both ends. Each input completes a real
// handshake between a fresh client and server connection of our layer (QuicPair), then
// scripts what either side does on it: streams opened, written, finished, reset, stopped
// and released; datagrams sent; reads of every kind; CONNECTION_CLOSE with a chosen code
// and reason; and what happens to each side's packets on the wire. Every side is both a
// hostile peer and the one under test.
//
// What must always hold:
// - bytes read from a stream are a prefix of what the other side wrote on it; its end is
//   seen only after all of it and a finish; a reset carries the writer's code, or the
//   reader's own stop code (the stack answers STOP_SENDING with a reset);
// - a write or a stopped() wait that reports the peer's stop carries a code the reader
//   stopped with (a released reader stops with 0; a write refused before the stack has
//   reported the code fails with 0);
// - every datagram read was sent by the other side, at most as often as it was sent;
// - a connection that its peer closed shows the peer's code and reason; a transport error
//   is never seen, since both ends are ours and a protocol violation is a fault;
// - once both connections are closed every wait has ended and nothing of the input is left
//   on the io_context.
//
// The handshake itself varies with the input: the client checks the certificate not at all
// (as the product does, by name or by IP literal), against the trust store ignoring the name,
// or fully; the server shows a trusted certificate or one nobody trusts, which a checking
// client must refuse with a TLS alert.
//
// Input: a flags byte (bit 0: small flow-control windows, stream limits and send buffers;
// bits 1-2: the client's check, as above; bit 3: the untrusted certificate), then operations [op][arguments...]. Bits 0-4 of op pick the operation, bit 5 the side
// that performs it (clear: server, set: client), bit 7 moves packets between the sides
// afterwards. Stream arguments index the side's table of streams.
#include "zarn/common/fuzz/quic/quic_pair.hpp"
#include "zarn/common/core/utf8.hpp"


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zarn::fuzz::check;
using zarn::fuzz::InputReader;
using zarn::fuzz::kCodeMask;
using zarn::fuzz::QuicPair;
using zarn::fuzz::Wire;
namespace quic = zarn::quic;
using Bytes = std::vector<std::uint8_t>;


// One stream as one side sees it.
struct Stream {
    std::uint64_t id = 0;
    quic::SendStream send;
    quic::RecvStream recv;
    // as the writer
    Bytes sent;
    bool finished = false;
    bool reset = false;
    std::uint64_t reset_code = 0;
    bool watching_stop = false;
    // as the reader
    Bytes received;
    bool tracked = true;  // false once a failed read_exact has taken bytes we never saw
    bool reading = false;
    std::vector<std::uint64_t> stops;  // codes this side stopped the stream with
};

struct Side {
    std::shared_ptr<quic::Connection> conn;
    std::vector<std::shared_ptr<Stream>> streams;
    std::map<Bytes, int> datagrams_sent;
    std::optional<std::pair<std::uint64_t, std::string>> closed_with;
    bool accepting_bi = false, accepting_uni = false, reading_datagram = false, watching_close = false;

    Stream* find(std::uint64_t id) {
        for (auto& s : streams)
            if (s->id == id) return s.get();
        return nullptr;
    }
    std::shared_ptr<Stream> pick(std::uint8_t index) {
        if (streams.empty()) return nullptr;
        return streams[index % streams.size()];
    }
};

struct World {
    Side sides[2];  // 0: server, 1: client
    int running = 0;
    Side& other(const Side& s) { return &s == &sides[0] ? sides[1] : sides[0]; }
};
using WorldRef = std::shared_ptr<World>;

// ---- what the other side may see -----------------------------------------------------------

void check_received(World& w, Side& reader, Stream& s) {
    if (!s.tracked) return;
    const Stream* writer = w.other(reader).find(s.id);
    check(writer != nullptr || s.received.empty());
    if (!writer) return;
    check(s.received.size() <= writer->sent.size() &&
          std::equal(s.received.begin(), s.received.end(), writer->sent.begin()));
}

void check_end(World& w, Side& reader, Stream& s) {
    if (!s.tracked) return;
    const Stream* writer = w.other(reader).find(s.id);
    check(writer != nullptr && writer->finished && s.received == writer->sent);
}

void check_read_error(World& w, Side& reader, Stream& s, const quic::StreamError& e) {
    if (e.kind != quic::StreamError::Kind::Reset) return;
    const Stream* writer = w.other(reader).find(s.id);
    const bool by_writer = writer && writer->reset && writer->reset_code == e.code;
    const bool by_own_stop = std::find(s.stops.begin(), s.stops.end(), e.code) != s.stops.end();
    check(by_writer || by_own_stop);
}

void check_stop_code(World& w, Side& writer, const Stream& s, std::uint64_t code) {
    const Stream* reader = w.other(writer).find(s.id);
    check(reader != nullptr && !reader->stops.empty());
    check(code == 0 || std::find(reader->stops.begin(), reader->stops.end(), code) != reader->stops.end());
}

void check_write_error(World& w, Side& writer, const Stream& s, const quic::StreamError& e) {
    if (e.kind == quic::StreamError::Kind::Stopped) check_stop_code(w, writer, s, e.code);
}

void check_connection(World& w, Side& side, const quic::Connection& conn) {
    auto reason = conn.close_reason();
    if (!reason) return;
    using Kind = quic::ConnectionError::Kind;
    check(reason->kind != Kind::TransportError && reason->kind != Kind::ConnectionClosed);
    if (reason->kind == Kind::ApplicationClosed) {
        // The reason arrives as valid UTF-8: the bytes sent (or the start of them), each bad
        // sequence shown as U+FFFD.
        const auto& sent = w.other(side).closed_with;
        check(sent && sent->first == reason->code && zarn::core::is_utf8(reason->reason));
        bool matched = false;
        for (std::size_t k = 0; k <= sent->second.size() && !matched; ++k)
            matched = zarn::core::utf8_lossy(std::string_view(sent->second).substr(0, k)) == reason->reason;
        check(matched);
    }
    (void)reason->display();
}

// ---- the coroutines of one input --------------------------------------------------------

template <class Body>
void spawn(QuicPair& pair, const WorldRef& w, Body body) {
    zarn::fuzz::spawn(pair.io(), w, std::move(body));
}

asio::awaitable<void> write_on(WorldRef w, int side, std::shared_ptr<Stream> s, Bytes data) {
    auto send = s->send;
    auto written = co_await send.write_all(data);
    if (!written) check_write_error(*w, w->sides[side], *s, written.error());
}

// Queues `data` on the stream unless this side already ended its send half (a write the
// layer refuses at once queues nothing, and the writer's record must say what was queued).
void write(QuicPair& pair, const WorldRef& w, int side, const std::shared_ptr<Stream>& s, Bytes data) {
    const auto& conn = w->sides[side].conn;
    if (!s->send || s->finished || s->reset || !conn || conn->close_reason()) return;
    s->sent.insert(s->sent.end(), data.begin(), data.end());
    spawn(pair, w, write_on(w, side, s, std::move(data)));
}

asio::awaitable<void> open_stream(QuicPair& pair, WorldRef w, int side, bool bi, Bytes data) {
    Side& me = w->sides[side];
    auto conn = me.conn;  // a waiting coroutine holds its connection
    auto s = std::make_shared<Stream>();
    if (bi) {
        auto opened = co_await conn->open_bi();
        if (!opened) co_return;
        s->id = opened->send.id();
        s->send = std::move(opened->send);
        s->recv = std::move(opened->recv);
    } else {
        auto opened = co_await conn->open_uni();
        if (!opened) co_return;
        s->id = opened->id();
        s->send = std::move(*opened);
    }
    check(me.find(s->id) == nullptr);
    me.streams.push_back(s);
    if (!data.empty()) write(pair, w, side, s, std::move(data));
}

asio::awaitable<void> accept_stream(WorldRef w, int side, bool bi) {
    Side& me = w->sides[side];
    auto conn = me.conn;
    auto s = std::make_shared<Stream>();
    if (bi) {
        auto accepted = co_await conn->accept_bi();
        me.accepting_bi = false;
        if (!accepted) co_return;
        s->id = accepted->send.id();
        s->send = std::move(accepted->send);
        s->recv = std::move(accepted->recv);
    } else {
        auto accepted = co_await conn->accept_uni();
        me.accepting_uni = false;
        if (!accepted) co_return;
        s->id = accepted->id();
        s->recv = std::move(*accepted);
    }
    // Streams the peer opened come from the peer's side of the id space, each once.
    check(((s->id & 1) == 1) == (side == 1) && me.find(s->id) == nullptr);
    me.streams.push_back(s);
}

asio::awaitable<void> read_on(WorldRef w, int side, std::shared_ptr<Stream> s, std::size_t n, bool exact) {
    Side& me = w->sides[side];
    auto recv = s->recv;  // a read holds the receive half like any reader does
    if (exact) {
        auto got = co_await recv.read_exact(n);
        if (got) {
            check(got->size() == n);
            s->received.insert(s->received.end(), got->begin(), got->end());
            check_received(*w, me, *s);
        } else {
            check_read_error(*w, me, *s, got.error());
            s->tracked = false;
        }
    } else {
        auto got = co_await recv.read_some(n);
        if (!got) {
            check_read_error(*w, me, *s, got.error());
        } else if (!*got) {
            check_end(*w, me, *s);
        } else {
            check(!(*got)->empty() && (*got)->size() <= n);
            s->received.insert(s->received.end(), (*got)->begin(), (*got)->end());
            check_received(*w, me, *s);
        }
    }
    s->reading = false;
}

asio::awaitable<void> read_datagram(WorldRef w, int side) {
    Side& me = w->sides[side];
    auto conn = me.conn;
    auto got = co_await conn->read_datagram();
    me.reading_datagram = false;
    if (!got) co_return;
    auto& sent = w->other(me).datagrams_sent;
    auto it = sent.find(*got);
    check(it != sent.end() && it->second > 0);
    if (--it->second == 0) sent.erase(it);
}

asio::awaitable<void> watch_stop(WorldRef w, int side, std::shared_ptr<Stream> s) {
    auto send = s->send;
    auto code = co_await send.stopped();
    if (code) check_stop_code(*w, w->sides[side], *s, *code);
}

asio::awaitable<void> watch_close(WorldRef w, int side) {
    auto conn = w->sides[side].conn;
    (void)co_await conn->closed();
    check_connection(*w, w->sides[side], *conn);
}

// ---- the operations ---------------------------------------------------------------------

enum Op : std::uint8_t {
    OpenBi,
    OpenUni,
    Write,
    Finish,
    Reset,
    Stop,
    Release,
    Datagram,
    Close,
    AcceptBi,
    AcceptUni,
    Read,
    ReadExact,
    ReadDatagram,
    WatchStop,
    WatchClose,
    Steer,
    Wait,
    Stats,
    kOps
};

void run_op(QuicPair& pair, const WorldRef& w, InputReader& in) {
    const std::uint8_t op = in.u8();
    const int side = (op >> 5) & 1;
    Side& me = w->sides[side];
    switch (static_cast<Op>((op & 0x1f) % kOps)) {
        case OpenBi:
        case OpenUni: {
            const bool bi = (op & 0x1f) % kOps == OpenBi;
            Bytes data = in.bytes(in.u8());
            spawn(pair, w, open_stream(pair, w, side, bi, std::move(data)));
            break;
        }
        case Write: {
            auto s = me.pick(in.u8());
            Bytes data = in.bytes(in.u16() % 4096);
            if (s) write(pair, w, side, s, std::move(data));
            break;
        }
        case Finish: {
            auto s = me.pick(in.u8());
            if (!s || !s->send || s->finished || s->reset) break;
            auto done = s->send.finish();
            if (done) {
                s->finished = true;
            } else {
                check_write_error(*w, me, *s, done.error());
            }
            break;
        }
        case Reset: {
            auto s = me.pick(in.u8());
            const std::uint64_t code = in.code() & kCodeMask;
            if (!s || !s->send || s->reset) break;
            if (s->send.reset(code)) {
                s->reset = true;
                s->reset_code = code;
            }
            break;
        }
        case Stop: {
            auto s = me.pick(in.u8());
            const std::uint64_t code = in.code() & kCodeMask;
            if (!s || !s->recv) break;
            s->stops.push_back(code);  // before the call: its effect may reach the writer at once
            (void)s->recv.stop(code);
            break;
        }
        case Release: {
            auto s = me.pick(in.u8());
            if (!s) break;
            if (s->recv) s->stops.push_back(0);
            s->recv = quic::RecvStream();
            s->send = quic::SendStream();
            break;
        }
        case Datagram: {
            Bytes data = in.bytes(in.u16() % 2048);
            auto sent = me.conn->send_datagram(data);
            if (sent) ++me.datagrams_sent[data];
            break;
        }
        case Close: {
            const std::uint64_t code = in.code() & kCodeMask;
            Bytes reason = in.bytes(in.u8());
            if (me.conn->close_reason()) break;
            me.closed_with.emplace(code, std::string(reason.begin(), reason.end()));
            me.conn->close(code, me.closed_with->second);
            break;
        }
        case AcceptBi:
            if (!me.accepting_bi) {
                me.accepting_bi = true;
                spawn(pair, w, accept_stream(w, side, true));
            }
            break;
        case AcceptUni:
            if (!me.accepting_uni) {
                me.accepting_uni = true;
                spawn(pair, w, accept_stream(w, side, false));
            }
            break;
        case Read:
        case ReadExact: {
            const bool exact = (op & 0x1f) % kOps == ReadExact;
            auto s = me.pick(in.u8());
            const std::size_t n = 1 + in.u16() % 8192;
            if (!s || !s->recv || s->reading) break;
            s->reading = true;
            spawn(pair, w, read_on(w, side, s, n, exact));
            break;
        }
        case ReadDatagram:
            if (!me.reading_datagram) {
                me.reading_datagram = true;
                spawn(pair, w, read_datagram(w, side));
            }
            break;
        case WatchStop: {
            auto s = me.pick(in.u8());
            if (!s || !s->send || s->watching_stop) break;
            s->watching_stop = true;
            spawn(pair, w, watch_stop(w, side, s));
            break;
        }
        case WatchClose:
            if (!me.watching_close) {
                me.watching_close = true;
                spawn(pair, w, watch_close(w, side));
            }
            break;
        case Steer: {
            const std::uint8_t how = in.u8();
            pair.wire(side == 0, static_cast<Wire>(how % 5), in.u8());
            break;
        }
        case Wait:
            pair.pass_time(1 + in.u8() % 16);
            break;
        case Stats: {
            auto stats = me.conn->stats();
            check(stats.datagrams_queued <= 1024);
            (void)me.conn->max_datagram_size();
            break;
        }
        case kOps:
            break;
    }
    pair.settle((op & 0x80) != 0);
}

quic::TransportConfig small(quic::TransportConfig t) {
    t.stream_window = 2048;
    t.connection_window = 6144;
    t.max_stream_window = 4096;
    t.max_connection_window = 8192;
    t.max_streams_bidi = std::min<std::uint64_t>(t.max_streams_bidi, 3);
    t.max_streams_uni = std::min<std::uint64_t>(t.max_streams_uni, 2);
    t.stream_send_buffer = 1024;
    t.datagram_send_queue = 4;
    t.datagram_receive_buffer = 4096;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuicPair pair;
    InputReader in({data, size});
    const std::uint8_t flags = in.u8();
    quic::QuicClientConfig client = *quic::shared_quic_client_config();
    quic::TransportConfig server;
    if (flags & 1) {
        client.transport = small(client.transport);
        server = small(server);
    }
    const int verifier = (flags >> 1) & 3;
    std::string name = "localhost";
    if (verifier == 1) {
        client.tls = quic::build_tls_config({"h3"}, false, true);
        name = "elsewhere.example";
    } else if (verifier == 2) {
        client.tls = quic::build_tls_config({"h3"}, false, false);
    } else if (verifier == 3) {
        name = "127.0.0.1";
    }
    const bool untrusted = (flags & 8) != 0;
    if (!pair.connect(client, server, name,
                      untrusted ? QuicPair::Certificate::Untrusted : QuicPair::Certificate::Trusted)) {
        // Only a checking client refuses, and only the certificate nobody trusts, with an alert.
        check(untrusted && (verifier == 1 || verifier == 2) && pair.refused &&
              pair.refused->kind == quic::ConnectionError::Kind::TransportError && pair.refused->code >= 0x100 &&
              pair.refused->code <= 0x1ff);
        (void)pair.refused->display();
        return 0;
    }
    check(!untrusted || verifier == 0 || verifier == 3);

    auto w = std::make_shared<World>();
    w->sides[0].conn = pair.server;
    w->sides[1].conn = pair.client;
    for (int ops = 0; !in.empty() && ops < 256; ++ops) run_op(pair, w, in);
    pair.pump();
    check_connection(*w, w->sides[0], *pair.server);
    check_connection(*w, w->sides[1], *pair.client);

    // The input's own handles go first (the records stay for the reads that the end wakes),
    // so that nothing of the input is released after the pair has finished.
    for (auto& side : w->sides) {
        for (auto& s : side.streams) {
            s->recv = quic::RecvStream();
            s->send = quic::SendStream();
        }
        side.conn.reset();
    }
    if (!pair.finish()) __builtin_trap();
    check(w->running == 0);
    return 0;
}
