// A joined room as a hostile media server reaches it: everything after the CONNECT answer
// comes from the input. Each input runs a connection pool of its own (the pool loop, its
// room tasks and connection workers) on an io_context of its own, which the QuicPair polls
// along with its own; the server side is a connection of our QUIC layer. Rooms are made with
// room_new and handed to the pool with spawn_room, as the library does: each room task
// registers its token, takes a connection from the pool (the token names the QuicPair's
// server), joins through the connection worker, runs its room stream through the room
// dispatcher (with the room's cipher as its filter, whose incoming side opens user data
// with keys made on the key thread, or without one) into the pool's Downstream, whose items
// this harness checks, and joins again when the stream ends. The server's side is
// scripted: the main stream's answers (Hello, JoinRoom, RequestReconnectToken, or any
// bytes; the server reads the client's requests), the room streams it opens (with a good,
// foreign or broken header) and what it writes on them (well-formed room messages, messages
// sealed by a peer of the room, or any bytes), datagrams, unidirectional streams, resets,
// stops, CONNECTION_CLOSE, and the fate of the packets on the wire in both directions. Of
// itself, the server reads each room stream that it opened (once it has written its first
// bytes there) and drops what it reads; once it has read the client's end of the stream, it
// finishes its own side, as a healthy server does when a room leaves. A flag makes it a
// server that never reads its room streams and never finishes them (only the script's Finish
// does).
//
// What must always hold:
// - every item belongs to a room this input made and still holds; a datagram item is a
//   datagram the server sent, for one of the media ids in its header, and no datagram is
//   delivered more often than it lists media ids;
// - a room's RPC items are its status reports ("RoomStatusChanged": first Joining, Joined
//   only after Joining, nothing after Closed) and, while it is joined, the messages of its
//   room stream: without a cipher, the messages of one session arrive unchanged and in
//   order, together a prefix of what the server wrote after the header on one stream that
//   it opened with a header naming session 0 (or with bytes of its own), and a stream that
//   only one session can have read is no other join's; with a cipher, each is one whole RPC
//   message. (A server may write a status report's bytes on a room stream: the check
//   follows every reading of the items that fits.)
// - when the input ends and the pool shuts down, every room that said it was joining says
//   that it has closed, and the pool loop and the input's connection end, without the
//   shutdown reaching its step where rooms still running are halted (client::kShutdown.rooms:
//   a room that did not end when asked, once the server had taken its end or its connection
//   had been closed under it at kShutdown.deliver); the pool's context then goes, as the
//   pool's thread ends with it (a worker of a connection that no one holds any more may
//   still wait there), and nothing is left on the QuicPair's.
//
// Time: nothing waits in real time for a room's or a connection's timers (10 s limits,
// back-off); handlers run when the harness polls, and a timer fires only during the
// input's few milliseconds of Wait, while a bulk write drains (kDrainTime per input), while
// the key thread works or at the pool's shutdown. The shutdown runs in real time: a leaving
// room's end is taken once the server has acknowledged its last messages and finished its
// side of the room stream, which the server does at once unless the flags make it one that
// never does. A server that does not take a room's end holds the room until
// kShutdown.deliver, where the pool closes the connections under such rooms: such an input
// takes 2.3 s, where one whose rooms leave a healthy server takes milliseconds (longer when
// packets that the input had dropped must be sent again). An input may shorten the join
// limit to kShortJoinLimit, which those moments can pass: a join that the server answers but
// never confirms, and a confirmation that the room's own work on a message holds up past it.
// Work handed to the key thread is waited for (a filter around the cipher counts the
// openings under way) before the next operation.
//
// Input: a flags byte (bits 0-1: 1 a cipher with a password, 2 a cipher without one, else
// none; bit 2: the input answers "Hello" itself; bit 3: no join at the start; bit 4: the
// input writes the server's control stream, SETTINGS included; bit 5: the input answers
// CONNECT; bit 6: the join limit is kShortJoinLimit; bit 7: the server never reads its room
// streams nor finishes them by itself), then operations [op][arguments...];
// bits 0-4 of op pick the operation, bit 7 moves packets between the sides afterwards.
// Besides small scripted steps, a few operations reach what a hostile server does in bulk:
// frames that declare large lengths (up to 2^62 - 1) on up to a thousand streams at once,
// header blocks of up to a MiB (as the CONNECT answer too), room updates with hundreds of
// peers joining (each with user data under a salt of its own) and leaving, a join admitted
// on a room stream with or without the room's "Joined" update, data with gaps on streams
// that the client refused or stopped while its STOP_SENDING never reaches the server, wide
// and deep room messages, and peer announcements past the cipher's peer-table bounds
// (kMaxPeerEntries peers, kMaxStoredUserDataBytes of stored user data). A room may also
// take the cipher of the room before it, and one of the two then has a filter that refuses
// its join.
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/client_lib/room.hpp"
#include "zarn/common/fuzz/quic/quic_pair.hpp"
#include "zarn/common/h3/frame.hpp"
#include "zarn/common/h3/varint.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/writer.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/token/jwt.hpp"
#include "zarn/common/token/uri.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace client = zarn::client;
namespace quic = zarn::quic;
namespace rp = zarn::room_protocol;
namespace mp = zarn::msgpack;
using zarn::SharedBytes;
using zarn::fuzz::check;
using zarn::fuzz::InputReader;
using zarn::fuzz::kCodeMask;
using zarn::fuzz::QuicPair;
using zarn::fuzz::Wire;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Salts of their own that one input's peers announce at most (see salted()).
constexpr std::uint64_t kSalts = 128;
// The user data of a large envelope, and how many of them one message carries, for the
// stored-bytes bound of the peer table.
constexpr std::size_t kBigUserData = 64u << 10;
constexpr std::size_t kBigPerMessage = 16;
// Elements of one wide or deep message at most, which the client builds: this keeps the
// values it makes of a message, and the harness's own building, quick. Past that, a message of
// nils or of a map of nils (bit 4 of its kind) has just more values than the client's decoded
// cost budget allows, which the client refuses while measuring it, before anything is built.
constexpr std::size_t kWideElements = 1u << 13;
constexpr std::size_t kPastTheBudget = zarn::msgpack::kDecodedCostBudget / zarn::msgpack::kElementCost + 1;
// What one input may spend on bulk: operations that build messages of thousands of peers or
// elements, or open a thousand streams (the later ones do nothing), and real time waiting
// for their writes.
constexpr int kBulkOps = 2;
constexpr auto kDrainTime = std::chrono::milliseconds(200);
// How long the harness waits at most for the key thread before it counts as a hang.
constexpr auto kKeyWorkLimit = std::chrono::seconds(5);
// How long the harness waits at most for the pool's shutdown before it counts as a hang: the
// shutdown's own bound for the whole (client::kShutdown.whole, counted from the pool's taking
// the close, which comes after the harness's start), and a second of slack for a sanitizer
// build on a busy machine, whose timers and wake-ups come late. It stays below libFuzzer's
// limit for an input (-timeout=10 in scripts/fuzz), so that the harness's check reports it.
constexpr auto kShutdownLimit = client::kShutdown.whole + std::chrono::seconds(1);
// A join limit (for the JoinRoom answer, its room stream and the server's confirmation) that
// the input's own waits can pass.
constexpr auto kShortJoinLimit = std::chrono::milliseconds(20);

// ---- what a peer of the room sealed, made once -----------------------------------------

struct Sealed {
    uvo::crypto::MasterKeyRef master;
    std::vector<Bytes> user_data;  // envelopes of one peer's user data
    Bytes big;                     // an envelope of kBigUserData bytes of user data
    std::vector<Bytes> messages;   // its messages, counters in order
    std::size_t salt_at = 0;       // where the sender salt stands in a user-data envelope
};

const Sealed& sealed() {
    static const Sealed s = [] {
        Sealed out;
        out.master = std::make_shared<const uvo::crypto::MasterKey>(uvo::crypto::derive_master_key("chain"));
        uvo::crypto::EncryptionState peer;
        peer.salt.emplace();
        peer.salt->fill(0x42);
        peer.key.emplace(uvo::crypto::derive_peer_key(*out.master, *peer.salt));
        auto seal = [&](auto fn, const Bytes& in) {
            Bytes buf(in.size() + 128);
            auto n = fn(peer, in, buf);
            if (!n) std::abort();
            buf.resize(*n);
            return buf;
        };
        auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
        for (auto t : {"alice", "bob"}) out.user_data.push_back(seal(uvo::crypto::seal_user_data, text(t)));
        out.big = seal(uvo::crypto::seal_user_data, Bytes(kBigUserData, 0x61));
        const Bytes& first = out.user_data.front();
        const auto salt = std::search(first.begin(), first.end(), peer.salt->begin(), peer.salt->end());
        if (salt == first.end()) std::abort();
        out.salt_at = static_cast<std::size_t>(salt - first.begin());
        for (auto t : {"hi", "there", "how", "are you"})
            out.messages.push_back(seal(uvo::crypto::seal_message, text(t)));
        return out;
    }();
    return s;
}

// ---- the input's world ------------------------------------------------------------------

enum class Header : std::uint8_t { Session0, OtherSession, Headers, Raw };

struct ServerStream {
    std::uint64_t id = 0;
    quic::SendStream send;
    quic::RecvStream recv;
    Header header = Header::Session0;
    // The room (and its session) whose messages can only have come from this stream.
    std::optional<std::pair<std::uint64_t, int>> taken;
    // What the server wrote after a Session0 header, or everything it wrote after a Raw one
    // (kept only for rooms without a cipher, whose messages are checked against it).
    Bytes sent;
    std::size_t raw = 0;  // the length of a Raw header
};
using StreamRef = std::shared_ptr<ServerStream>;

// One reading of a room's items so far: where it stands and, while it is joined without a
// cipher, the places on the server's streams that its session's messages may have come from.
struct Reading {
    enum class Phase : std::uint8_t { Before, Joining, Joined, Closed };
    struct Place {
        StreamRef stream;
        std::size_t at = 0;  // where the session's next message starts in stream->sent
        bool operator==(const Place&) const = default;
    };
    Phase phase = Phase::Before;
    int session = 0;  // the sessions (Joined reports) so far
    std::vector<Place> places;
    bool any_place = false;  // a Raw header too long to follow
    bool operator==(const Reading&) const = default;
};

struct RoomRec {
    std::uint64_t ref = 0;
    std::shared_ptr<client::RoomHandle> handle;  // released when the input drops the room
    std::vector<Reading> readings{Reading{}};
    bool unchecked = false;  // too many readings to follow
};

// A request the client made on the main stream.
struct Request {
    std::uint32_t msgid = 0;
    bool join = false;
    bool answered = false;
};

struct World {
    int cipher = 0;  // 0 none, 1 with a password, 2 without one
    bool deaf = false;  // the server never reads its room streams nor finishes them by itself
    // The pool's own context, destroyed at the end of the input as the pool's thread ends
    // with it (a connection worker that no one holds any more may still wait there).
    std::unique_ptr<asio::io_context> pool_io = std::make_unique<asio::io_context>(1);
    std::shared_ptr<client::PoolShared> pool;
    bool pool_ended = false;
    std::shared_ptr<const zarn::token::DecodedToken> token;
    std::optional<client::ConnectionKey> key;
    std::optional<client::Connection> connection;  // the input's own, for renewals and closes
    std::shared_ptr<std::size_t> key_work = std::make_shared<std::size_t>(0);  // openings under way
    std::shared_ptr<uvo::crypto::CipherState> last_cipher;  // the cipher of the room made last
    std::shared_ptr<std::size_t> writing = std::make_shared<std::size_t>(0);   // the server's writes under way
    Clock::duration drain_time{};  // waited for bulk writes so far
    int bulk_ops = 0;              // Flood, Census and Wide operations so far
    // server side
    std::shared_ptr<quic::Connection> server;
    quic::SendStream control;
    std::optional<quic::BiStream> connect_stream, main_stream, client_control;
    std::vector<StreamRef> streams;
    std::vector<quic::SendStream> uni;
    std::vector<Request> requests;
    std::map<Bytes, int> datagrams;  // sent, with how often
    std::size_t datagrams_sent = 0, datagram_items = 0;
    // client side
    std::vector<std::shared_ptr<RoomRec>> rooms;
    int running = 0;
    std::uint64_t next_salt = 0;
};
using WorldRef = std::shared_ptr<World>;

World* g_world = nullptr;

RoomRec* room_of(World& w, const client::RoomHandle* handle) {
    for (auto& r : w.rooms)
        if (r->handle && r->handle.get() == handle) return r.get();
    return nullptr;
}

// The status report that `bytes` would be, exactly as a room makes it.
std::optional<rp::RoomStatus> status_report(const SharedBytes& bytes) {
    auto message = zarn::rpc::decode_rpc_message(bytes.span());
    if (!message) return std::nullopt;
    const auto* call = std::get_if<zarn::rpc::RpcCall>(&*message);
    if (!call || call->id || call->method != "RoomStatusChanged") return std::nullopt;
    auto status = rp::decode_room_status_changed(call->params);
    if (!status) return std::nullopt;
    const SharedBytes again = rp::encode_rpc_message(std::nullopt, *status);
    if (!std::ranges::equal(again.span(), bytes.span())) return std::nullopt;
    return status->status;
}

// A new session's places: every stream the server opened with a Session0 or a Raw header.
void session_places(World& w, Reading& r) {
    constexpr std::size_t kRawSplits = 64;
    r.places.clear();
    r.any_place = false;
    for (const auto& s : w.streams) {
        if (s->header == Header::Session0) r.places.push_back({s, 0});
        if (s->header != Header::Raw) continue;
        if (s->raw > kRawSplits) r.any_place = true;
        for (std::size_t at = 0; at <= std::min(s->raw, kRawSplits); ++at) r.places.push_back({s, at});
    }
}

// Every reading that the item extends; the room's readings must not all end.
void read_item(World& w, RoomRec& room, const SharedBytes& bytes) {
    using Phase = Reading::Phase;
    const std::optional<rp::RoomStatus> status = status_report(bytes);
    std::vector<Reading> next;
    auto add = [&](Reading r) {
        if (std::find(next.begin(), next.end(), r) == next.end()) next.push_back(std::move(r));
    };
    for (const Reading& r : room.readings) {
        if (r.phase == Phase::Joined) {  // a message of the room stream
            if (w.cipher != 0 || r.any_place) {
                add(r);
            } else {
                Reading m{Phase::Joined, r.session, {}, false};
                for (const auto& p : r.places) {
                    const Bytes& sent = p.stream->sent;
                    if (sent.size() >= p.at + bytes.size() &&
                        std::equal(bytes.span().begin(), bytes.span().end(), sent.begin() + p.at))
                        m.places.push_back({p.stream, p.at + bytes.size()});
                }
                if (!m.places.empty()) add(std::move(m));
            }
        }
        if (!status) continue;
        switch (*status) {
            case rp::RoomStatus::Joining:
                if (r.phase != Phase::Closed) add(Reading{Phase::Joining, r.session, {}, false});
                break;
            case rp::RoomStatus::Joined:
                if (r.phase == Phase::Joining) {
                    Reading j{Phase::Joined, r.session + 1, {}, false};
                    if (w.cipher == 0) session_places(w, j);
                    add(std::move(j));
                }
                break;
            case rp::RoomStatus::Closed:
                if (r.phase == Phase::Joining || r.phase == Phase::Joined)
                    add(Reading{Phase::Closed, r.session, {}, false});
                break;
        }
    }
    check(!next.empty());
    room.readings = std::move(next);
    if (room.readings.size() > 16) room.unchecked = true;
    // When every reading has this message come from one and the same stream in one session,
    // that stream is this session's, and no other join's.
    const Reading& first = room.readings.front();
    if (first.phase != Phase::Joined || first.any_place || first.places.empty()) return;
    for (const Reading& r : room.readings) {
        if (r.phase != Phase::Joined || r.session != first.session || r.any_place) return;
        for (const auto& p : r.places)
            if (p.stream != first.places.front().stream) return;
    }
    ServerStream& s = *first.places.front().stream;
    const std::pair<std::uint64_t, int> session{room.ref, first.session};
    check(!s.taken || *s.taken == session);
    s.taken = session;
}

// The pool's consumer: every item is checked as it arrives.
void on_item(client::DownstreamItem item) {
    check(g_world != nullptr);
    World& w = *g_world;
    if (auto* rpc = std::get_if<client::RpcItem>(&item)) {
        RoomRec* room = room_of(w, rpc->room.get());
        check(room != nullptr);
        check(static_cast<bool>(zarn::rpc::decode_rpc_message(rpc->message.span())));
        if (!room->unchecked) read_item(w, *room, rpc->message);
        return;
    }
    auto& dgram = std::get<client::DatagramItem>(item);
    check(room_of(w, dgram.room.get()) != nullptr);
    check(w.datagrams.count(dgram.datagram.to_vector()) == 1);
    auto header = client::parse_media_datagram(dgram.datagram.span());
    check(header && std::find(header->span().begin(), header->span().end(), dgram.media_id) != header->span().end());
    check(++w.datagram_items <= client::MediaIds::kMax * w.datagrams_sent);
}

// The room's cipher as its filter, counting the incoming openings under way: those may wait
// for the key thread, which the harness waits for between operations.
class CountingFilter final : public client::RpcFilter {
public:
    CountingFilter(client::SharedRpcFilter inner, std::shared_ptr<std::size_t> busy)
        : inner_(std::move(inner)), busy_(std::move(busy)) {}

    client::FilterVerdict filter_incoming(const zarn::rpc::RpcMessage& message) override {
        return inner_->filter_incoming(message);
    }
    asio::awaitable<client::FilterVerdict> filter_incoming_async(const zarn::rpc::RpcMessage& message) override {
        struct Busy {
            std::shared_ptr<std::size_t> n;
            explicit Busy(std::shared_ptr<std::size_t> c) : n(std::move(c)) { ++*n; }
            ~Busy() { --*n; }
            Busy(const Busy&) = delete;
            Busy& operator=(const Busy&) = delete;
        } busy(busy_);
        auto inner = inner_;
        co_return co_await inner->filter_incoming_async(message);
    }
    client::FilterVerdict filter_outgoing(const zarn::rpc::RpcMessage& message) override {
        return inner_->filter_outgoing(message);
    }

private:
    client::SharedRpcFilter inner_;
    std::shared_ptr<std::size_t> busy_;
};

// A coroutine of the server's side (counted: each must end with the input).
template <class Body>
void spawn(QuicPair& pair, const WorldRef& w, Body body) {
    zarn::fuzz::spawn(pair.io(), w, std::move(body));
}

// A coroutine of the client's side, on the pool's context.
template <class Body>
void spawn_client(World& w, Body body) {
    asio::co_spawn(*w.pool_io, std::move(body), [](std::exception_ptr e) {
        if (e) std::abort();
    });
}

asio::awaitable<void> write_all(std::shared_ptr<std::size_t> writing, quic::SendStream send, Bytes bytes) {
    ++*writing;
    (void)co_await send.write_all(bytes);
    --*writing;
}

void write(QuicPair& pair, const WorldRef& w, const quic::SendStream& send, Bytes bytes) {
    if (send && !bytes.empty()) spawn(pair, w, write_all(w->writing, send, std::move(bytes)));
}

// Bytes the server writes on one of its streams, kept for the checks.
void write_on(QuicPair& pair, const WorldRef& w, ServerStream& s, Bytes bytes) {
    if (w->cipher == 0) s.sent.insert(s.sent.end(), bytes.begin(), bytes.end());
    write(pair, w, s.send, std::move(bytes));
}

// ---- the server's side ----------------------------------------------------------------

Bytes hello_answer() {
    Bytes nil;
    mp::write_nil(nil);
    return zarn::rpc::encode_response(zarn::rpc::kHelloMsgid, nil).to_vector();
}

// What the server does by itself before the script runs (the flags byte leaves each of
// these to the script instead).
struct Scripted {
    bool control = false;  // the control stream's bytes, SETTINGS included
    bool connect = false;  // the answer to CONNECT
    bool hello = false;    // the answer to the main stream's "Hello"
};

// The main stream's requests, as the server reads them: "Hello" is answered (unless the
// script does it), the others are noted for the script to answer.
asio::awaitable<void> serve_main_stream(WorldRef w, quic::BiStream main, bool scripted_hello) {
    zarn::rpc::RpcStream stream{main.recv, {}, {}, {}, {}};
    for (;;) {
        auto read = co_await zarn::rpc::read_rpc_message(stream);
        if (!read || !read->has_value()) co_return;
        auto message = zarn::rpc::decode_rpc_message((**read).span());
        if (!message) continue;
        const auto* call = std::get_if<zarn::rpc::RpcCall>(&*message);
        if (!call || !call->id) continue;
        if (call->method == "Hello") {
            if (!scripted_hello) (void)co_await main.send.write_all(hello_answer());
            continue;
        }
        w->requests.push_back(Request{*call->id, call->method == "JoinRoom", false});
    }
}

// The control stream, the CONNECT answer and the main stream, as a good server does them.
asio::awaitable<void> serve_session(QuicPair& pair, WorldRef w, Scripted scripted) {
    auto server = w->server;
    auto control = co_await server->open_uni();
    if (!control) co_return;
    w->control = *control;
    if (!scripted.control) (void)co_await w->control.write_all(zarn::h3::client_control_stream_bytes());
    auto connect = co_await server->accept_bi();
    if (!connect) co_return;
    w->connect_stream = *connect;
    (void)co_await connect->recv.read_some(4096);
    if (!scripted.connect) (void)co_await zarn::h3::build_headers(connect->send, "200", zarn::h3::HeaderMap{});
    auto main = co_await server->accept_bi();
    if (!main) co_return;
    w->main_stream = *main;
    spawn(pair, w, serve_main_stream(w, *main, scripted.hello));
}

asio::awaitable<void> accept_client_control(WorldRef w) {
    auto server = w->server;
    auto control = co_await server->accept_uni();
    if (control) w->client_control = quic::BiStream{{}, *control};
}

Bytes header_bytes(Header header, Bytes raw) {
    Bytes out;
    switch (header) {
        case Header::Session0: zarn::h3::encode_frame(zarn::h3::frame::WebTransport{0}, out); break;
        case Header::OtherSession: zarn::h3::encode_frame(zarn::h3::frame::WebTransport{4}, out); break;
        case Header::Headers: {
            zarn::h3::HeaderBlock block;
            block.pseudo.status = "200";
            zarn::h3::encode_frame(zarn::h3::frame::Headers{std::move(block)}, out);
            break;
        }
        case Header::Raw: out = std::move(raw); break;
    }
    return out;
}

// What a healthy server does with a room stream once its own first bytes are written: it
// reads what the client sends (and drops it) up to the client's end, then finishes its side
// after whatever it has queued on it. A stream that fails (the client reset it, the script
// stopped it, the connection ended) is left as it is; a finish that comes after the script's
// own Finish or Reset fails and is ignored.
asio::awaitable<void> finish_after_client(quic::RecvStream recv, quic::SendStream send) {
    for (;;) {
        auto read = co_await recv.read_some(64u << 10);
        if (!read) co_return;
        if (!*read) break;
    }
    (void)send.finish();
}

// Opens a room stream and writes its header and `body`; `then` runs with the stream once it
// is open (before its bytes are written). Unless the server is deaf, it then reads the stream
// to the client's end and finishes it (finish_after_client).
template <class Then>
asio::awaitable<void> open_room_stream(WorldRef w, Header header, Bytes raw, Bytes body, bool finish, Then then) {
    auto server = w->server;
    auto opened = co_await server->open_bi();
    if (!opened) co_return;
    auto s = std::make_shared<ServerStream>();
    s->id = opened->send.id();
    s->send = opened->send;
    s->recv = opened->recv;
    s->header = header;
    s->raw = header == Header::Raw ? raw.size() : 0;
    Bytes out = header_bytes(header, std::move(raw));
    if (w->cipher == 0 && (header == Header::Session0 || header == Header::Raw)) {
        s->sent = header == Header::Raw ? out : Bytes{};
        s->sent.insert(s->sent.end(), body.begin(), body.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    w->streams.push_back(s);
    then(*s);
    (void)co_await s->send.write_all(out);
    if (finish) (void)s->send.finish();
    if (!w->deaf) co_await finish_after_client(s->recv, s->send);
}

asio::awaitable<void> open_room_stream(WorldRef w, Header header, Bytes raw, Bytes body, bool finish = false) {
    co_await open_room_stream(std::move(w), header, std::move(raw), std::move(body), finish, [](ServerStream&) {});
}

// Gives a sealed user-data envelope a salt of its own: one of kSalts per input, so that the
// key thread derives at most that many keys for an input (about 0.2 ms each).
void salted(World& w, Bytes& envelope) {
    const std::uint64_t n = 1 + w.next_salt++ % kSalts;
    for (int i = 0; i < 8; ++i) envelope[sealed().salt_at + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

// Room protocol values the way a server writes them, from a few input bytes.
Bytes user_data(World& w, InputReader& in) {
    const std::uint8_t how = in.u8();
    if (w.cipher != 0 && (how & 1)) {
        Bytes sealed_data = sealed().user_data[(how >> 1) % sealed().user_data.size()];
        // A salt of its own: the envelope no longer opens, after a key derived for it.
        if (how & 4) salted(w, sealed_data);
        return sealed_data;
    }
    return in.bytes(how >> 3);
}

rp::Peer peer(World& w, InputReader& in) {
    rp::Peer p;
    p.id = in.u8();
    p.user_id = "user";
    p.user_data = user_data(w, in);
    for (std::uint8_t n = in.u8() % 4; n > 0; --n) p.medias.push_back(rp::Media{in.u16(), {}, false});
    return p;
}

Bytes notification(World& w, InputReader& in) {
    const std::uint8_t kind = in.u8();
    Bytes params;
    std::string_view method;
    switch (kind % 7) {
        case 0: {
            rp::RoomUpdate::Joined joined{};
            joined.room.id = "room";
            for (std::uint8_t n = 1 + in.u8() % 3; n > 0; --n) joined.room.peers.push_back(peer(w, in));
            joined.own_peer_id = in.u8();
            rp::encode_room_updated(rp::RoomUpdated{{rp::RoomUpdate{std::move(joined)}}}, params);
            method = "RoomUpdated";
            break;
        }
        case 1:
            rp::encode_room_updated(rp::RoomUpdated{{rp::RoomUpdate{rp::RoomUpdate::PeerJoined{peer(w, in)}}}}, params);
            method = "RoomUpdated";
            break;
        case 2:
            rp::encode_room_updated(rp::RoomUpdated{{rp::RoomUpdate{rp::RoomUpdate::PeerLeft{in.u8()}}}}, params);
            method = "RoomUpdated";
            break;
        case 3: {
            rp::PeerUpdate::MediaStarted started{};
            started.media.id = in.u16();
            rp::encode_peer_updated(rp::PeerUpdated{in.u8(), rp::PeerUpdate{std::move(started)}}, params);
            method = "PeerUpdated";
            break;
        }
        case 4: {
            const std::uint64_t id = in.u8();
            rp::encode_peer_updated(rp::PeerUpdated{id, rp::PeerUpdate{rp::PeerUpdate::UserDataChanged{user_data(w, in)}}},
                                    params);
            method = "PeerUpdated";
            break;
        }
        case 5: {
            const std::uint64_t sender = in.u8();
            const std::uint8_t how = in.u8();
            Bytes message = (w.cipher != 0 && (how & 1)) ? sealed().messages[(how >> 1) % sealed().messages.size()]
                                                          : in.bytes(how >> 3);
            rp::encode_message_received(rp::MessageReceived{sender, std::move(message)}, params);
            method = "MessageReceived";
            break;
        }
        default: {
            // A request in place of a notification, or a method nobody handles.
            rp::encode_room_status_changed(rp::RoomStatusChanged{rp::RoomStatus::Joined, std::nullopt}, params);
            const std::optional<std::uint32_t> id = (kind & 8) ? std::optional<std::uint32_t>(in.u8()) : std::nullopt;
            return zarn::rpc::encode_rpc_message(id, (kind & 16) ? "RoomUpdated" : "RoomStatusChanged", params)
                .to_vector();
        }
    }
    return zarn::rpc::encode_rpc_message(std::nullopt, method, params).to_vector();
}

// A RoomUpdated with many updates: peers joining (ids from `first_id` on, each with user
// data under a salt of its own when the room has a cipher and `how` bit 1 asks for it)
// and, with `how` bit 0, every second one leaving again; with bit 2 the peers come as one
// Joined room instead.
Bytes crowd(World& w, unsigned count, std::uint64_t first_id, std::uint8_t how, InputReader& in) {
    const Bytes plain = in.bytes(in.u8() % 64);
    auto make_peer = [&](std::uint64_t id) {
        rp::Peer p;
        p.id = id;
        p.user_id = "user";
        if (w.cipher != 0 && (how & 2)) {
            p.user_data = sealed().user_data[id % sealed().user_data.size()];
            salted(w, p.user_data);
        } else {
            p.user_data = plain;
        }
        p.medias.push_back(rp::Media{static_cast<std::uint16_t>(id), {}, false});
        return p;
    };
    rp::RoomUpdated updated;
    if (how & 4) {
        rp::RoomUpdate::Joined joined{};
        joined.room.id = "room";
        for (unsigned i = 0; i < count; ++i) joined.room.peers.push_back(make_peer(first_id + i));
        joined.own_peer_id = first_id;
        updated.updates.push_back(rp::RoomUpdate{std::move(joined)});
    } else {
        for (unsigned i = 0; i < count; ++i) {
            if ((how & 1) && i % 2 == 1) {
                updated.updates.push_back(rp::RoomUpdate{rp::RoomUpdate::PeerLeft{first_id + i - 1}});
            } else {
                updated.updates.push_back(rp::RoomUpdate{rp::RoomUpdate::PeerJoined{make_peer(first_id + i)}});
            }
        }
    }
    Bytes params;
    rp::encode_room_updated(updated, params);
    return zarn::rpc::encode_rpc_message(std::nullopt, "RoomUpdated", params).to_vector();
}

// The room's "Joined" update, which the server sends first on a room stream it admits.
Bytes joined_update(World& w, InputReader& in) {
    rp::RoomUpdate::Joined joined{};
    joined.room.id = "room";
    for (std::uint8_t n = in.u8() % 3; n > 0; --n) joined.room.peers.push_back(peer(w, in));
    joined.media_ids.push_back(in.u16());
    joined.own_peer_id = in.u8();
    Bytes params;
    rp::encode_room_updated(rp::RoomUpdated{{rp::RoomUpdate{std::move(joined)}}}, params);
    return zarn::rpc::encode_rpc_message(std::nullopt, "RoomUpdated", params).to_vector();
}

// A room message of `n` tiny elements (or `n` levels deep); `kind` picks its form.
Bytes wide(std::uint8_t kind, std::size_t n) {
    Bytes params;
    std::string_view method = "RoomUpdated";
    switch (kind % 5) {
        case 0: {  // a RoomUpdated of PeerLeft updates
            rp::RoomUpdated updated;
            updated.updates.reserve(n);
            for (std::size_t i = 0; i < n; ++i) updated.updates.push_back(rp::RoomUpdate{rp::RoomUpdate::PeerLeft{i}});
            rp::encode_room_updated(updated, params);
            break;
        }
        case 1:  // params of nils, for a method the room reads or one it does not know
            mp::write_array_header(params, n);
            params.insert(params.end(), n, 0xc0);
            if (kind & 8) method = "Unknown";
            break;
        case 2:  // nested arrays
            params.assign(n, 0x91);
            params.push_back(0xc0);
            if (kind & 8) method = "PeerUpdated";
            break;
        case 3: {  // a "Joined" room of bare peers
            rp::RoomUpdate::Joined joined{};
            joined.room.id = "room";
            joined.room.peers.resize(n);
            for (std::size_t i = 0; i < n; ++i) joined.room.peers[i].id = i;
            rp::encode_room_updated(rp::RoomUpdated{{rp::RoomUpdate{std::move(joined)}}}, params);
            break;
        }
        default:  // a map of nils where a record stands
            mp::write_map_header(params, n);
            params.insert(params.end(), 2 * n, 0xc0);
            method = (kind & 8) ? "PeerUpdated" : "MessageReceived";
            break;
    }
    return zarn::rpc::encode_rpc_message(std::nullopt, method, params).to_vector();
}

// A RoomUpdated of `count` peers joining, ids from `first` on, each with the same user data:
// none, a small envelope, or the large one (all under the sealed peer's salt, so that the
// key thread derives one key for them all).
Bytes census(std::uint64_t first, std::size_t count, const Bytes& user_data) {
    rp::RoomUpdated updated;
    updated.updates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        rp::Peer p;
        p.id = first + i;
        p.user_data = user_data;
        updated.updates.push_back(rp::RoomUpdate{rp::RoomUpdate::PeerJoined{std::move(p)}});
    }
    Bytes params;
    rp::encode_room_updated(updated, params);
    return zarn::rpc::encode_rpc_message(std::nullopt, "RoomUpdated", params).to_vector();
}

// A frame's declared length from one input byte: the payload that follows (a complete
// frame), one more (never complete), or one of the sizes around the limits, give or take
// the byte's high bits.
std::uint64_t declared_length(std::uint8_t how, std::size_t payload) {
    constexpr std::uint64_t kSizes[] = {0, 0, 1u << 16, (1u << 16) + 1, 1u << 17, (16u << 20) - 16, 16u << 20, kCodeMask};
    const std::uint64_t base = how % 8 < 2 ? payload + how % 8 : kSizes[how % 8];
    return std::min<std::uint64_t>(base + (how >> 3), kCodeMask);
}

// The head of a frame (type, then its declared length) followed by `payload` bytes of
// `fill`; a HEADERS payload starts with the section's two-byte prefix, so that a fill of
// 0xdf makes one-byte field lines (static entry 31).
Bytes frame_of(std::uint64_t type, std::uint8_t length_how, std::size_t payload, std::uint8_t fill) {
    Bytes out;
    zarn::h3::write_varint(out, type);
    zarn::h3::write_varint(out, declared_length(length_how, payload));
    const std::size_t start = out.size();
    out.resize(start + payload, fill);
    if (type == zarn::h3::frame_code::kHeaders && payload >= 2) out[start] = out[start + 1] = 0;
    return out;
}

// Frame types that a flood picks from: the known ones, a reserved one, unknown ones.
std::uint64_t frame_type(std::uint8_t pick) {
    constexpr std::uint64_t kTypes[] = {0x01, 0x00, 0x04, 0x21, 0x41, 0x02, 0x07, 0x01};
    return kTypes[pick % 8];
}

// What one operation may write in bulk, over all its streams.
constexpr std::size_t kBulkBytes = 2u << 20;
// What a gap operation writes at most.
constexpr std::size_t kGapBytes = 64u << 10;

// A native JoinRoom answer naming `stream`.
Bytes join_answer(std::uint32_t msgid, std::uint64_t peer_id, std::uint64_t stream) {
    Bytes result;
    mp::write_map_header(result, 2);
    mp::write_str(result, "peer_id");
    mp::write_uint(result, peer_id);
    mp::write_str(result, "stream_id");
    mp::write_uint(result, stream);
    return zarn::rpc::encode_response(msgid, result).to_vector();
}

// The answer to a request of the client.
Bytes answer(InputReader& in, std::uint8_t form, std::uint32_t msgid) {
    Bytes result;
    switch (form % 4) {
        case 0: {  // JoinRoom, native: the n-th stream the server opens, or any id
            const std::uint8_t n = in.u8();
            const std::uint64_t stream = n < 0xf0 ? 1 + 4 * std::uint64_t{n} : in.code();
            const std::uint64_t peer_id = in.u8();
            return join_answer(msgid, peer_id, stream);
        }
        case 1:  // JoinRoom, web
            mp::write_map_header(result, 2);
            mp::write_str(result, "peer_id");
            mp::write_uint(result, in.u8());
            mp::write_str(result, "token");
            mp::write_str(result, "t");
            break;
        case 2: {  // RequestReconnectToken
            Bytes text = in.bytes(in.u8() % 32);
            mp::write_str(result, std::string(text.begin(), text.end()));
            break;
        }
        default: {
            Bytes text = in.bytes(in.u8() % 32);
            return zarn::rpc::encode_error_response(msgid, std::string(text.begin(), text.end())).to_vector();
        }
    }
    return zarn::rpc::encode_response(msgid, result).to_vector();
}

Bytes voice_datagram(InputReader& in) {
    Bytes d{0x00};  // session 0
    const std::uint8_t n = in.u8() % 6;
    mp::write_array_header(d, 3);
    mp::write_uint(d, in.u8());
    mp::write_array_header(d, n);
    for (std::uint8_t i = 0; i < n; ++i) mp::write_uint(d, in.u16() % 8);
    mp::write_bin(d, in.bytes(in.u8() % 16));
    return d;
}

// ---- the client's side ----------------------------------------------------------------

asio::awaitable<void> run_pool(WorldRef w, client::detail::PoolLoop loop) {
    co_await client::detail::run_connection_pool(std::move(loop));
    w->pool_ended = true;
}

// The input's own handle on the pool's connection to the server (the one its rooms take).
asio::awaitable<void> take_connection(WorldRef w) {
    auto [tx, rx] = zarn::runtime::make_oneshot<client::Connection>();
    if (!w->pool->commands.send(client::GetConnection{*w->key, std::move(tx)})) co_return;
    auto connection = co_await rx.recv();
    if (connection) w->connection = std::move(*connection);
}

asio::awaitable<void> await_token(zarn::runtime::OneshotReceiver<client::ReconnectTokenReply> reply) {
    (void)co_await reply.recv();
}

// A room made and handed to the pool as the library does it. With `shared_cipher`, it takes
// the cipher of the room made before it (where there is one): a cipher serves one room, so the
// filter of whichever of the two rooms comes second refuses its calls, the join's among them.
void join(const WorldRef& w, Bytes user_data, bool shared_cipher) {
    const std::uint64_t ref = client::next_id();
    client::SharedRpcFilter filter;
    if (w->cipher != 0) {
        if (!shared_cipher || !w->last_cipher)
            w->last_cipher = std::make_shared<uvo::crypto::CipherState>(w->cipher == 1 ? sealed().master : nullptr);
        filter = std::make_shared<CountingFilter>(uvo::crypto::make_rpc_filter(w->last_cipher, ref), w->key_work);
    }
    client::PersistentState state{"room-" + std::to_string(w->rooms.size() + 1),
                                  SharedBytes::from_vector(std::move(user_data)), {1.0f, 2.0f}};
    client::NewRoom made = client::room_new(ref, w->pool, std::nullopt, w->token, std::move(state), std::move(filter));
    auto room = std::make_shared<RoomRec>();
    room->ref = ref;
    room->handle = made.handle;
    w->rooms.push_back(room);
    client::spawn_room(*w->pool, std::move(made.task), made.handle, ref);
}

Bytes outgoing(InputReader& in) {
    const std::uint8_t kind = in.u8();
    Bytes params;
    switch (kind % 4) {
        case 0:
            rp::encode_update_peer(rp::UpdatePeer{in.bytes(in.u8() % 32)}, params);
            return zarn::rpc::encode_rpc_message(std::nullopt, "UpdatePeer", params).to_vector();
        case 1: {
            rp::SendMessage m;
            if (kind & 4) m.target_peer_ids = std::vector<std::uint64_t>{in.u8()};
            m.message = in.bytes(in.u8() % 32);
            rp::encode_send_message(m, params);
            return zarn::rpc::encode_rpc_message(std::nullopt, "SendMessage", params).to_vector();
        }
        case 2:
            rp::encode_set_peer_position(rp::SetPeerPosition{rp::Position{float(in.u8()), 1.0f, std::nullopt}}, params);
            return zarn::rpc::encode_rpc_message((kind & 4) ? std::optional<std::uint32_t>(7) : std::nullopt,
                                                 "SetPeerPosition", params)
                .to_vector();
        default:
            return in.bytes(in.u8() % 64);
    }
}

// Waits (within a bound) for the key thread's work for the rooms' filters, running what it
// lets go on.
void settle_key_work(QuicPair& pair, World& w) {
    if (*w.key_work == 0) return;
    const auto give_up = Clock::now() + kKeyWorkLimit;
    while (*w.key_work > 0) {
        check(Clock::now() < give_up);
        w.pool_io->restart();
        w.pool_io->run_one_for(std::chrono::milliseconds(1));
        pair.settle(false);
    }
}

// After an operation that writes in bulk: packets move until both sides are quiet, with the
// key thread's work done, so that the room takes in the whole of it. While the server's
// writes are unfinished, a millisecond at a time passes for the timers (acknowledgement
// delay), as long as the server goes on sending and the input's kDrainTime lasts: a write
// that flow control holds (a stream that no one reads) is left to itself after kStall.
void drain(QuicPair& pair, World& w) {
    constexpr std::size_t kRounds = 1u << 14;
    constexpr auto kStall = std::chrono::milliseconds(30);
    pair.pump(kRounds);
    auto sent = [&] { return w.server ? w.server->stats().udp_tx_bytes : 0; };
    std::uint64_t last = sent();
    auto moved = Clock::now();
    while (*w.writing > 0 && w.drain_time < kDrainTime) {
        const auto now = Clock::now();
        if (now > moved + kStall) break;
        pair.io().restart();
        pair.io().run_one_for(std::chrono::milliseconds(1));
        pair.pump(kRounds);
        w.drain_time += Clock::now() - now;
        if (sent() != last) {
            last = sent();
            moved = Clock::now();
        }
    }
    settle_key_work(pair, w);
    pair.pump(kRounds);
}

// ---- the operations ---------------------------------------------------------------------

enum Op : std::uint8_t {
    MainRaw,
    Answer,
    OpenRoom,
    RoomRaw,
    RoomNotify,
    DatagramRaw,
    Voice,
    Finish,
    Reset,
    Stop,
    UniStream,
    ControlRaw,
    Close,
    Steer,
    Wait,
    Join,
    ReconnectToken,
    DropRoom,
    SendRpc,
    CloseConnection,
    MainRequest,
    ConnectAnswer,
    Flood,
    Crowd,
    Admit,
    Gap,
    Wide,
    Census,
    kOps
};

StreamRef pick_stream(World& w, std::uint8_t i) {
    if (w.streams.empty()) return nullptr;
    return w.streams[i % w.streams.size()];
}

std::shared_ptr<RoomRec> pick_room(World& w, std::uint8_t i) {
    if (w.rooms.empty()) return nullptr;
    return w.rooms[i % w.rooms.size()];
}

void run_op(QuicPair& pair, const WorldRef& w, InputReader& in) {
    const std::uint8_t op = in.u8();
    World& world = *w;
    switch (static_cast<Op>((op & 0x1f) % kOps)) {
        case MainRaw:
            if (world.main_stream) write(pair, w, world.main_stream->send, in.bytes(in.u16() % 2048));
            break;
        case MainRequest: {
            // A request (refused by the client) or a notification (ignored).
            const std::optional<std::uint32_t> id = (op & 0x40) ? std::nullopt : std::optional<std::uint32_t>(in.u8());
            Bytes params;
            mp::write_nil(params);
            if (world.main_stream)
                write(pair, w, world.main_stream->send, zarn::rpc::encode_rpc_message(id, "Ping", params).to_vector());
            break;
        }
        case ConnectAnswer: {
            // A HEADERS answer with a status of three digits, or any bytes.
            Bytes bytes;
            if (op & 0x20) {
                // A header block of up to a MiB, whole or with a declared length of its own.
                const std::uint8_t length_how = in.u8();
                const std::size_t payload = std::min<std::size_t>(std::size_t{in.u16()} * 16, 1u << 20);
                bytes = frame_of(zarn::h3::frame_code::kHeaders, length_how, payload, in.u8());
            } else if (op & 0x40) {
                bytes = in.bytes(in.u8() % 64);
            } else {
                const std::uint16_t n = in.u16() % 1000;
                zarn::h3::HeaderBlock block;
                block.pseudo.status = std::to_string(100 + n % 900);
                zarn::h3::encode_frame(zarn::h3::frame::Headers{std::move(block)}, bytes);
            }
            if (world.connect_stream) write(pair, w, world.connect_stream->send, std::move(bytes));
            break;
        }
        case Answer: {
            // The answer to one of the client's requests (in the order the server read them),
            // or to a message id of its own.
            const std::uint8_t form = in.u8();
            const std::uint8_t pick = in.u8();
            std::uint32_t msgid = zarn::rpc::kFirstCallMsgid + pick;
            if (!world.requests.empty() && pick != 0xff) {
                Request& r = world.requests[pick % world.requests.size()];
                r.answered = true;
                msgid = r.msgid;
            }
            Bytes bytes = answer(in, form, msgid);
            if (world.main_stream) write(pair, w, world.main_stream->send, std::move(bytes));
            break;
        }
        case Admit: {
            // A room stream for the oldest join not yet answered (bit 2 of `how`: for the
            // request the input picks), named in the join's answer once the stream is open.
            // On it: the room's "Joined" update (bit 0) or not, then a room message (bit 1) or
            // any bytes; bit 3 finishes it.
            const std::uint8_t how = in.u8();
            Bytes body = (how & 1) ? joined_update(world, in) : Bytes{};
            Bytes more = (how & 2) ? notification(world, in) : in.bytes(in.u8() % 64);
            body.insert(body.end(), more.begin(), more.end());
            const std::uint8_t pick = in.u8();
            const std::uint64_t peer_id = in.u8();
            Request* request = nullptr;
            if ((how & 4) && !world.requests.empty()) {
                request = &world.requests[pick % world.requests.size()];
            } else {
                for (auto& r : world.requests) {
                    if (r.join && !r.answered) {
                        request = &r;
                        break;
                    }
                }
            }
            const std::uint32_t msgid = request ? request->msgid : zarn::rpc::kFirstCallMsgid;
            if (request) request->answered = true;
            if (!world.server || !world.main_stream) break;
            auto answer_with = [&pair, w, msgid, peer_id](ServerStream& s) {
                if (w->main_stream) write(pair, w, w->main_stream->send, join_answer(msgid, peer_id, s.id));
            };
            spawn(pair, w, open_room_stream(w, Header::Session0, {}, std::move(body), (how & 8) != 0, answer_with));
            break;
        }
        case OpenRoom: {
            const auto header = static_cast<Header>(in.u8() % 4);
            Bytes raw = header == Header::Raw ? in.bytes(in.u8() % 8) : Bytes{};
            Bytes body = (op & 0x40) ? notification(world, in) : in.bytes(in.u8());
            if (world.server) spawn(pair, w, open_room_stream(w, header, std::move(raw), std::move(body)));
            break;
        }
        case RoomRaw:
        case RoomNotify: {
            auto s = pick_stream(world, in.u8());
            Bytes bytes = (op & 0x1f) % kOps == RoomRaw ? in.bytes(in.u16() % 2048) : notification(world, in);
            if (s) write_on(pair, w, *s, std::move(bytes));
            break;
        }
        case DatagramRaw:
        case Voice: {
            Bytes d = (op & 0x1f) % kOps == Voice ? voice_datagram(in) : in.bytes(in.u16() % 1024);
            if (world.server && world.server->send_datagram(d)) {
                ++world.datagrams[d];
                ++world.datagrams_sent;
            }
            break;
        }
        case Finish:
        case Reset:
        case Stop: {
            // 0 is the main stream, then the room streams.
            const std::uint8_t i = in.u8();
            const std::uint64_t code = in.code() & kCodeMask;
            quic::SendStream send;
            quic::RecvStream recv;
            if (i % (world.streams.size() + 1) == 0) {
                if (!world.main_stream) break;
                send = world.main_stream->send;
                recv = world.main_stream->recv;
            } else {
                auto s = world.streams[i % (world.streams.size() + 1) - 1];
                send = s->send;
                recv = s->recv;
            }
            const Op which = static_cast<Op>((op & 0x1f) % kOps);
            if (which == Finish) (void)send.finish();
            if (which == Reset) (void)send.reset(code);
            if (which == Stop) (void)recv.stop(code);
            break;
        }
        case UniStream: {
            // A type and bytes, or (op bit 6) a stream that ends before its type.
            const std::uint64_t type = in.code() & kCodeMask;
            Bytes bytes = in.bytes(in.u8());
            if (!world.server) break;
            Bytes out;
            if ((op & 0x40) == 0) {
                zarn::h3::write_varint(out, type);
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            auto open = [](WorldRef w, Bytes out) -> asio::awaitable<void> {
                auto server = w->server;
                auto opened = co_await server->open_uni();
                if (!opened) co_return;
                w->uni.push_back(*opened);
                (void)co_await opened->write_all(out);
                if (out.empty()) (void)opened->finish();
            };
            spawn(pair, w, open(w, std::move(out)));
            break;
        }
        case ControlRaw:
            write(pair, w, world.control, in.bytes(in.u8()));
            break;
        case Close: {
            const std::uint64_t code = in.code() & kCodeMask;
            Bytes reason = in.bytes(in.u8());
            if (world.server) world.server->close(code, std::string(reason.begin(), reason.end()));
            break;
        }
        case Steer: {
            const std::uint8_t how = in.u8();
            pair.wire((how & 0x80) == 0, static_cast<Wire>(how % 5), in.u8());
            break;
        }
        case Wait:
            pair.pass_time(1 + in.u8() % 16);
            break;
        case Join:
            // Op bit 5: with the cipher of the room before it.
            join(w, in.bytes(in.u8() % 32), (op & 0x20) != 0);
            break;
        case ReconnectToken: {
            const std::uint64_t peer_id = in.u8();
            if (!world.connection) break;
            auto [tx, rx] = zarn::runtime::make_oneshot<client::ReconnectTokenReply>();
            if (world.connection->commands.send(client::GetReconnectToken{peer_id, std::move(tx)}))
                spawn_client(world, await_token(std::move(rx)));
            break;
        }
        case DropRoom: {
            auto room = pick_room(world, in.u8());
            if (room) room->handle.reset();
            break;
        }
        case SendRpc: {
            // A message for the room task to send (op bit 5: the room refreshes its user
            // data instead; bit 6: the room is closed).
            auto room = pick_room(world, in.u8());
            Bytes message = outgoing(in);
            if (!room || !room->handle) break;
            if (op & 0x40) {
                client::room_close(*room->handle);
            } else if (op & 0x20) {
                client::room_refresh_peer(*room->handle);
            } else {
                (void)client::room_send_rpc(*room->handle, SharedBytes::from_vector(std::move(message)));
            }
            break;
        }
        case CloseConnection:
            if (world.connection) (void)world.connection->commands.send(client::CloseConnection{});
            break;
        case Flood: {
            // Up to 1021 server streams at once, each beginning with the same frame head and
            // payload bytes after it; op bit 6 finishes them.
            const unsigned count = 1 + in.u8() * 4u;
            const std::uint64_t type = frame_type(in.u8());
            const std::uint8_t length_how = in.u8();
            const std::size_t payload = std::min<std::size_t>(std::size_t{in.u16()} * 16, kBulkBytes / count);
            const Bytes bytes = frame_of(type, length_how, payload, in.u8());
            if (!world.server || ++world.bulk_ops > kBulkOps) break;
            for (unsigned i = 0; i < count; ++i)
                spawn(pair, w, open_room_stream(w, Header::Raw, bytes, {}, (op & 0x40) != 0));
            break;
        }
        case Crowd: {
            // A room update of up to 511 peers joining and leaving.
            auto s = pick_stream(world, in.u8());
            const unsigned count = 1 + in.u8() * 2u;
            const std::uint64_t first_id = in.u16();
            const std::uint8_t how = in.u8();
            Bytes bytes = crowd(world, count, first_id, how, in);
            if (s) write_on(pair, w, *s, std::move(bytes));
            break;
        }
        case Gap: {
            // Data with gaps on a stream that the client refuses or stops, while what the
            // client sends (its STOP_SENDING among it) is lost for a while: the server never
            // learns of the stop and goes on writing, and some of its packets are lost, or come
            // after later ones. Bit 0 of `how`: a new stream, with the header that bits 1-2
            // pick (a stream of session 0 that no join claims, a foreign session, HEADERS, any
            // bytes), else one of the server's streams; bit 3: held back instead of lost;
            // bits 4-6: how many of the client's packets are lost.
            const std::uint8_t how = in.u8();
            const std::uint8_t pick = in.u8();
            const std::uint8_t lost = in.u8();  // which of the server's next 8 packets
            const std::size_t size = std::min<std::size_t>((std::size_t{in.u16()} + 1) * 16, kGapBytes);
            const std::uint8_t fill = in.u8();
            if (!world.server) break;
            for (int i = 0; i <= (how >> 4) % 8; ++i) pair.wire(false, Wire::Drop);
            StreamRef s;
            if (how & 1) {
                const auto header = static_cast<Header>((how >> 1) % 4);
                const std::size_t before = world.streams.size();
                spawn(pair, w, open_room_stream(w, header, Bytes{0x41, 0x3f}, Bytes{fill}));
                pair.pump();
                if (world.streams.size() > before) s = world.streams.back();
            } else {
                s = pick_stream(world, pick);
            }
            if (!s) break;
            for (int i = 0; i < 8; ++i)
                pair.wire(true, (lost >> i) & 1 ? ((how & 8) ? Wire::Hold : Wire::Drop) : Wire::Pass);
            write_on(pair, w, *s, Bytes(size, fill));
            pair.pump();
            break;
        }
        case Wide: {
            // A wide or deep room message on one of the server's streams.
            auto s = pick_stream(world, in.u8());
            const std::uint8_t kind = in.u8();
            std::size_t n = std::min<std::size_t>((std::size_t{in.u16()} + 1) * 16, kWideElements);
            if ((kind & 16) && (kind % 5 == 1 || kind % 5 == 4)) n = kPastTheBudget;
            if (!s || ++world.bulk_ops > kBulkOps) break;
            write_on(pair, w, *s, wide(kind, n));
            drain(pair, world);
            break;
        }
        case Census: {
            // Peers past the bounds of a room's peer table: just over kMaxPeerEntries with
            // small user data (none, or an envelope when the room has a cipher and bit 1 of
            // `how` asks for it), or (bit 2, with a cipher) large envelopes past
            // kMaxStoredUserDataBytes, in as many messages as that takes.
            auto s = pick_stream(world, in.u8());
            const std::uint8_t how = in.u8();
            const std::uint64_t first = std::uint64_t{in.u16()} << 8;
            const std::size_t extra = in.u8();
            if (!s || ++world.bulk_ops > kBulkOps) break;
            if (world.cipher != 0 && (how & 4)) {
                // A MiB per message, each taken in before the next is written: what the
                // client holds at once stays near the table's bound. Once per input: it takes
                // the input's whole bulk allowance.
                world.bulk_ops = kBulkOps;
                const Bytes& big = sealed().big;
                std::size_t left = uvo::crypto::kMaxStoredUserDataBytes / big.size() + 1 + extra % 16;
                for (std::uint64_t id = first; left > 0;) {
                    const std::size_t n = std::min<std::size_t>(left, kBigPerMessage);
                    write_on(pair, w, *s, census(id, n, big));
                    drain(pair, world);
                    id += n;
                    left -= n;
                }
            } else {
                const Bytes none;
                const Bytes& data = (world.cipher != 0 && (how & 2)) ? sealed().user_data.front() : none;
                write_on(pair, w, *s, census(first, uvo::crypto::kMaxPeerEntries + 1 + extra * 4, data));
            }
            drain(pair, world);
            break;
        }
        case kOps:
            break;
    }
    pair.settle((op & 0x80) != 0);
    settle_key_work(pair, world);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuicPair pair;
    static const std::string address = "127.0.0.1:" + std::to_string(pair.endpoint().port());
    (void)sealed();
    InputReader in({data, size});
    const std::uint8_t flags = in.u8();

    auto w = std::make_shared<World>();
    w->cipher = (flags & 3) == 3 ? 0 : flags & 3;
    w->deaf = (flags & 128) != 0;
    g_world = w.get();
    pair.listen({});

    // The pool, with a room token that names the pair's server.
    zarn::token::Claims claims;
    claims.uid = "user";
    claims.cid = "chain";
    claims.rid = zarn::token::OneOrMany<std::string>{std::string("room")};
    claims.adr = address;
    claims.aud = zarn::token::OneOrMany<zarn::token::Audience>{zarn::token::Audience::Sfu};
    w->key = client::ConnectionKey{*claims.server_uri(), *claims.cid};
    w->token = std::make_shared<const zarn::token::DecodedToken>(zarn::token::DecodedToken{claims, "token", {}});
    {
        auto [tx, rx] = zarn::runtime::make_queue<client::PoolCommand>();
        client::WorkerOptions options;
        if (flags & 64) options.join_limit = kShortJoinLimit;
        w->pool =
            std::make_shared<client::PoolShared>(std::move(tx), client::new_downstream(&on_item), client::next_id());
        client::detail::PoolLoop loop{
            {}, {}, w->pool, std::move(rx),
            std::unordered_map<client::ConnectionKey, client::WeakConnection, client::detail::KeyHash>(
                0, client::detail::KeyHash{0x5eed}),
            w->pool->stop, options};
        spawn_client(*w, run_pool(w, std::move(loop)));
    }
    pair.attach(w->pool_io.get());
    spawn_client(*w, take_connection(w));
    // The handshake, then the session up to the main stream's "Hello".
    pair.pump(256);
    if (pair.server) {
        w->server = pair.server;
        spawn(pair, w, serve_session(pair, w, Scripted{(flags & 16) != 0, (flags & 32) != 0, (flags & 4) != 0}));
        spawn(pair, w, accept_client_control(w));
        pair.pump(256);
    }
    if ((flags & 8) == 0) join(w, {}, false);
    pair.pump();

    for (int ops = 0; !in.empty() && ops < 256; ++ops) run_op(pair, w, in);
    pair.pump();
    settle_key_work(pair, *w);

    // The pool shuts down (as when its owner releases it): every room closes once its last
    // messages are delivered, then every connection, within the pool's own bounds.
    (void)w->pool->commands.send(client::ClosePool{});
    const auto shutdown = Clock::now();
    for (pair.pump(); !w->pool_ended; pair.pump()) {
        check(Clock::now() < shutdown + kShutdownLimit);
        w->pool_io->restart();
        w->pool_io->run_one_for(std::chrono::milliseconds(1));
    }
    // The shutdown did not reach its step kShutdown.rooms, where the rooms still running are
    // halted: every room ended when asked, once the server had taken its end or, at
    // kShutdown.deliver, its connection had been closed under it (a server that never takes
    // it has its rooms end between the two steps). The pool's own signal says whether it
    // reached that step; the harness's clock would count as well the time before the pool took
    // the close and the connections' closing after the rooms ended.
    check(!w->pool->stop->halt.is_set());
    for (auto& room : w->rooms) {
        if (!room->handle || room->unchecked) continue;
        // A room that said it was joining has said that it closed (in a reading that fits).
        bool closed = false;
        for (const Reading& r : room->readings)
            closed = closed || r.phase == Reading::Phase::Closed || r.phase == Reading::Phase::Before;
        check(closed);
    }
    // Then the input's own handles go.
    if (w->connection) check(w->connection->shared->ended.is_set());
    for (auto& room : w->rooms) room->handle.reset();
    w->connection.reset();
    w->pool.reset();
    pair.attach(nullptr);
    w->pool_io.reset();
    for (auto& s : w->streams) {
        s->send = {};
        s->recv = {};
    }
    w->uni.clear();
    w->control = {};
    w->connect_stream.reset();
    w->main_stream.reset();
    w->client_control.reset();
    w->server.reset();
    if (!pair.finish()) __builtin_trap();
    check(w->running == 0);
    g_world = nullptr;
    return 0;
}
