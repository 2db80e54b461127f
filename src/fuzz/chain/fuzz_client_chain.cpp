// A joined room as a hostile media server reaches it: everything after the CONNECT answer
// comes from the input. Each input runs the real connection worker against a server
// connection of our QUIC layer (QuicPair): the worker connects, sets up HTTP/3 and the
// WebTransport session (the server answers CONNECT with 200), opens the main stream and
// serves joins; each joined room then runs its room stream through the room dispatcher,
// with the room's cipher as its filter or without one, into the pool's Downstream, whose
// items this harness checks. The server's side is scripted: the main stream's answers
// (Hello, JoinRoom, RequestReconnectToken, or any bytes), the room streams it opens (with
// a good, foreign or broken header) and what it writes on them (well-formed room messages,
// messages sealed by a peer of the room, or any bytes), datagrams, unidirectional
// streams, resets, stops, CONNECTION_CLOSE, and the fate of packets on the wire.
//
// What must always hold:
// - every item belongs to a room this input joined and still holds; a datagram item is a
//   datagram the server sent, for one of the media ids in its header, and no datagram is
//   delivered more often than it lists media ids;
// - without a cipher a room's messages arrive unchanged and in order: together they are a
//   prefix of what the server wrote on that room's stream; with one, each is one whole
//   RPC message;
// - a join gets a stream only when the server opened it, with no header but one naming
//   session 0 ahead of it, and never a stream that another join got;
// - when the input ends and the pool asks the connection to close, the worker ends, every
//   join and every room stream read ends, and nothing is left on the io_context.
//
// Input: a flags byte (bits 0-1: 1 a cipher with a password, 2 a cipher without one, else
// none; bit 2: the input answers "Hello" itself; bit 3: no join at the start; bit 4: the
// input writes the server's control stream, SETTINGS included; bit 5: the input answers
// CONNECT), then
// operations [op][arguments...]; bits 0-4 of op pick the operation, bit 7 moves packets
// between the sides afterwards. Besides small scripted steps, a few operations reach what a
// hostile server does in bulk: frames that declare large lengths (up to 2^62 - 1) on up to
// a thousand streams at once, header blocks of up to a MiB (as the CONNECT answer too), and
// room updates with hundreds of peers joining (each with user data under a salt of its own)
// and leaving.
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "zarn/client_lib/connection/datagrams.hpp"
#include "zarn/client_lib/connection/mod.hpp"
#include "zarn/client_lib/connection/worker.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/dispatch.hpp"
#include "zarn/client_lib/downstream.hpp"
#include "zarn/common/fuzz/quic/quic_pair.hpp"
#include "zarn/common/h3/frame.hpp"
#include "zarn/common/h3/varint.hpp"
#include "zarn/common/msgpack/writer.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/session/request.hpp"
#include "zarn/common/session/uni_streams.hpp"
#include "zarn/common/token/uri.hpp"


#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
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


// ---- what a peer of the room sealed, made once -----------------------------------------

struct Sealed {
    uvo::crypto::MasterKeyRef master;
    std::vector<Bytes> user_data;  // envelopes of one peer's user data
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
        auto seal = [&](auto fn, std::string_view text) {
            Bytes in(text.begin(), text.end());
            Bytes buf(in.size() + 128);
            auto n = fn(peer, in, buf);
            if (!n) std::abort();
            buf.resize(*n);
            return buf;
        };
        for (auto text : {"alice", "bob"}) out.user_data.push_back(seal(uvo::crypto::seal_user_data, text));
        const Bytes& first = out.user_data.front();
        const auto salt = std::search(first.begin(), first.end(), peer.salt->begin(), peer.salt->end());
        if (salt == first.end()) std::abort();
        out.salt_at = static_cast<std::size_t>(salt - first.begin());
        for (auto text : {"hi", "there", "how", "are you"}) out.messages.push_back(seal(uvo::crypto::seal_message, text));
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
    Bytes body;  // what was written after the header
    bool claimed = false;
};

struct RoomRec {
    std::uint64_t ref = 0;
    std::shared_ptr<client::RoomHandle> handle;  // released when the input drops the room
    std::weak_ptr<client::RoomHandle> weak;
    std::shared_ptr<client::PersistentStateCell> state;
    std::shared_ptr<client::ConnectionCell> cell;
    client::SharedRpcFilter filter;
    std::optional<client::RoomDispatcher> dispatcher;
    std::optional<zarn::rpc::StreamWriter> writer;
    std::optional<std::uint64_t> stream_id;
    Bytes delivered;  // the messages delivered so far, back to back
};

struct World {
    int cipher = 0;  // 0 none, 1 with a password, 2 without one
    std::shared_ptr<client::ConnectionShared> shared;
    std::optional<client::Connection> connection;
    // server side
    std::shared_ptr<quic::Connection> server;
    quic::SendStream control;
    std::optional<quic::BiStream> connect_stream, main_stream, client_control;
    std::vector<std::shared_ptr<ServerStream>> streams;
    std::vector<quic::SendStream> uni;
    std::map<Bytes, int> datagrams;  // sent, with how often
    std::size_t datagrams_sent = 0, datagram_items = 0;
    // client side
    std::vector<std::shared_ptr<RoomRec>> rooms;
    std::size_t calls = 0;  // requests the client made on the main stream
    int running = 0;
    std::uint64_t next_ref = 1;
    std::uint64_t next_salt = 1;  // salts of their own, for user data that peers announce
};
using WorldRef = std::shared_ptr<World>;

World* g_world = nullptr;

ServerStream* server_stream(World& w, std::uint64_t id) {
    for (auto& s : w.streams)
        if (s->id == id) return s.get();
    return nullptr;
}

RoomRec* room_of(World& w, const client::RoomHandle* handle) {
    for (auto& r : w.rooms)
        if (r->handle.get() == handle) return r.get();
    return nullptr;
}

// The pool's consumer: every item is checked as it arrives.
void on_item(client::DownstreamItem item) {
    check(g_world != nullptr);
    World& w = *g_world;
    if (auto* rpc = std::get_if<client::RpcItem>(&item)) {
        RoomRec* room = room_of(w, rpc->room.get());
        check(room != nullptr && room->stream_id.has_value());
        check(static_cast<bool>(zarn::rpc::decode_rpc_message(rpc->message.span())));
        if (room->filter) return;
        room->delivered.insert(room->delivered.end(), rpc->message.data(), rpc->message.data() + rpc->message.size());
        const ServerStream* s = server_stream(w, *room->stream_id);
        check(s != nullptr);
        if (s->header != Header::Session0) return;  // a raw header may have been longer
        check(room->delivered.size() <= s->body.size() &&
              std::equal(room->delivered.begin(), room->delivered.end(), s->body.begin()));
        return;
    }
    auto& dgram = std::get<client::DatagramItem>(item);
    check(room_of(w, dgram.room.get()) != nullptr);
    check(w.datagrams.count(dgram.datagram.to_vector()) == 1);
    auto header = client::parse_media_datagram(dgram.datagram.span());
    check(header && std::find(header->span().begin(), header->span().end(), dgram.media_id) != header->span().end());
    check(++w.datagram_items <= client::MediaIds::kMax * w.datagrams_sent);
}

struct Process {
    std::shared_ptr<client::PoolShared> pool;
    zarn::runtime::Receiver<client::PoolCommand> pool_commands;
};

Process& process() {
    static Process p = [] {
        auto [tx, rx] = zarn::runtime::make_queue<client::PoolCommand>();
        return Process{std::make_shared<client::PoolShared>(std::move(tx), client::new_downstream(&on_item), 1),
                       std::move(rx)};
    }();
    return p;
}

template <class Body>
void spawn(QuicPair& pair, const WorldRef& w, Body body) {
    zarn::fuzz::spawn(pair.io(), w, std::move(body));
}

asio::awaitable<void> write_all(quic::SendStream send, Bytes bytes) { (void)co_await send.write_all(bytes); }

void write(QuicPair& pair, const WorldRef& w, const quic::SendStream& send, Bytes bytes) {
    if (send && !bytes.empty()) spawn(pair, w, write_all(send, std::move(bytes)));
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

// The control stream, the CONNECT answer and the main stream, as a good server does them.
asio::awaitable<void> serve_session(WorldRef w, Scripted scripted) {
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
    (void)co_await main->recv.read_some(4096);
    if (!scripted.hello) (void)co_await main->send.write_all(hello_answer());
}

asio::awaitable<void> accept_client_control(WorldRef w) {
    auto server = w->server;
    auto control = co_await server->accept_uni();
    if (control) w->client_control = quic::BiStream{{}, *control};
}

asio::awaitable<void> open_room_stream(WorldRef w, Header header, Bytes raw_header, Bytes body, bool finish = false) {
    auto server = w->server;
    auto opened = co_await server->open_bi();
    if (!opened) co_return;
    auto s = std::make_shared<ServerStream>();
    s->id = opened->send.id();
    s->send = opened->send;
    s->recv = opened->recv;
    s->header = header;
    s->body = body;
    w->streams.push_back(s);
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
        case Header::Raw: out = std::move(raw_header); break;
    }
    out.insert(out.end(), body.begin(), body.end());
    (void)co_await s->send.write_all(out);
    if (finish) (void)s->send.finish();
}

// Gives a sealed user-data envelope a salt that no other envelope of this input has.
void salted(World& w, Bytes& envelope) {
    const std::uint64_t n = w.next_salt++;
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

// The answer to the client's call number `call` (from 0).
Bytes answer(InputReader& in, std::uint8_t form, std::uint32_t msgid) {
    Bytes result;
    switch (form % 4) {
        case 0: {  // JoinRoom, native: the n-th stream the server opens, or any id
            const std::uint8_t n = in.u8();
            const std::uint64_t stream = n < 0xf0 ? 1 + 4 * std::uint64_t{n} : in.code();
            mp::write_map_header(result, 2);
            mp::write_str(result, "peer_id");
            mp::write_uint(result, in.u8());
            mp::write_str(result, "stream_id");
            mp::write_uint(result, stream);
            break;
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

asio::awaitable<void> room_session(WorldRef w, std::shared_ptr<RoomRec> room, zarn::rpc::RpcStream stream) {
    for (;;) {
        auto read = co_await zarn::rpc::read_rpc_message(stream);
        if (!read || !read->has_value()) break;
        if (!room->dispatcher || !client::receive_room_rpc(*room->dispatcher, std::move(**read))) break;
    }
    room->cell->set(std::nullopt);
    room->dispatcher.reset();
    room->writer.reset();
}

asio::awaitable<void> await_join(QuicPair& pair, WorldRef w, std::shared_ptr<RoomRec> room,
                                 zarn::runtime::OneshotReceiver<client::JoinReply> reply) {
    auto joined = co_await reply.recv();
    if (!joined || !*joined) co_return;
    zarn::rpc::RpcStream stream = std::move(**joined);
    const std::uint64_t id = stream.recv.id();
    ServerStream* s = server_stream(*w, id);
    check(s != nullptr && (s->header == Header::Session0 || s->header == Header::Raw) && !s->claimed);
    s->claimed = true;
    room->stream_id = id;
    room->writer = stream.writer;
    room->dispatcher.emplace(client::room_dispatcher(room->filter, process().pool,
                                                     client::SessionContext{*w->connection, room->weak, room->state,
                                                                            room->cell}));
    spawn(pair, w, room_session(w, room, std::move(stream)));
}

void join(QuicPair& pair, const WorldRef& w, Bytes user_data) {
    auto room = std::make_shared<RoomRec>();
    room->ref = w->next_ref++;
    room->state = std::make_shared<client::PersistentStateCell>(client::PersistentState{
        "room-" + std::to_string(room->ref), SharedBytes::from_vector(std::move(user_data)), {1.0f, 2.0f}});
    room->cell = std::make_shared<client::ConnectionCell>();
    room->handle = std::make_shared<client::RoomHandle>();
    room->handle->room_id = room->state->get().room_id;
    room->handle->connection = room->cell;
    room->handle->id = room->ref;
    room->weak = room->handle;
    if (w->cipher != 0) {
        auto state = std::make_shared<uvo::crypto::CipherState>(w->cipher == 1 ? sealed().master : nullptr);
        room->filter = uvo::crypto::make_rpc_filter(state, room->ref);
    }
    auto prepared = client::room_update_peer(room->state->get(), room->filter);
    if (!prepared) return;
    auto [tx, rx] = zarn::runtime::make_oneshot<client::JoinReply>();
    if (!w->connection->commands.send(client::JoinRoom{"token", std::move(prepared).value(), std::move(tx)})) return;
    ++w->calls;
    w->rooms.push_back(room);
    spawn(pair, w, await_join(pair, w, room, std::move(rx)));
}

asio::awaitable<void> await_token(zarn::runtime::OneshotReceiver<client::ReconnectTokenReply> reply) {
    (void)co_await reply.recv();
}

Bytes outgoing(World& w, RoomRec& room, InputReader& in) {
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
            (void)w;
            (void)room;
            return in.bytes(in.u8() % 64);
    }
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
    kOps
};

std::shared_ptr<ServerStream> pick_stream(World& w, std::uint8_t i) {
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
            const std::uint8_t form = in.u8();
            const std::uint32_t msgid = zarn::rpc::kFirstCallMsgid + in.u8() % (world.calls + 1);
            Bytes bytes = answer(in, form, msgid);
            if (world.main_stream) write(pair, w, world.main_stream->send, std::move(bytes));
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
            if (!s) break;
            s->body.insert(s->body.end(), bytes.begin(), bytes.end());
            write(pair, w, s->send, std::move(bytes));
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
            join(pair, w, in.bytes(in.u8() % 32));
            break;
        case ReconnectToken: {
            auto [tx, rx] = zarn::runtime::make_oneshot<client::ReconnectTokenReply>();
            if (world.connection->commands.send(client::GetReconnectToken{in.u8(), std::move(tx)})) {
                ++world.calls;
                spawn(pair, w, await_token(std::move(rx)));
            }
            break;
        }
        case DropRoom: {
            auto room = pick_room(world, in.u8());
            if (room) room->handle.reset();
            break;
        }
        case SendRpc: {
            auto room = pick_room(world, in.u8());
            if (!room) break;
            Bytes message = outgoing(world, *room, in);
            if (room->dispatcher && room->writer)
                (void)client::send_room_rpc(*room->writer, *room->dispatcher, SharedBytes::from_vector(std::move(message)));
            break;
        }
        case CloseConnection:
            (void)world.connection->commands.send(client::CloseConnection{});
            break;
        case Flood: {
            // Up to 1021 server streams at once, each beginning with the same frame head and
            // payload bytes after it; op bit 6 finishes them.
            const unsigned count = 1 + in.u8() * 4u;
            const std::uint64_t type = frame_type(in.u8());
            const std::uint8_t length_how = in.u8();
            const std::size_t payload = std::min<std::size_t>(std::size_t{in.u16()} * 16, kBulkBytes / count);
            const Bytes bytes = frame_of(type, length_how, payload, in.u8());
            if (!world.server) break;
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
            if (!s) break;
            s->body.insert(s->body.end(), bytes.begin(), bytes.end());
            write(pair, w, s->send, std::move(bytes));
            break;
        }
        case kOps:
            break;
    }
    pair.settle((op & 0x80) != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuicPair pair;
    static const std::string uri_text = "https://127.0.0.1:" + std::to_string(pair.endpoint().port()) + "/";
    (void)sealed();
    InputReader in({data, size});
    const std::uint8_t flags = in.u8();

    auto w = std::make_shared<World>();
    w->cipher = (flags & 3) == 3 ? 0 : flags & 3;
    g_world = w.get();
    pair.listen({});
    auto [tx, rx] = zarn::runtime::make_queue<client::MainStreamCommand>();
    w->shared = std::make_shared<client::ConnectionShared>("key", *zarn::token::parse_http_uri(uri_text), process().pool);
    w->connection.emplace(client::Connection{std::move(tx), w->shared, 1});
    spawn(pair, w, client::run_connection_worker(w->shared, std::move(rx)));
    // The handshake, then the session up to the main stream's "Hello".
    pair.pump(256);
    if (pair.server) {
        w->server = pair.server;
        spawn(pair, w, serve_session(w, Scripted{(flags & 16) != 0, (flags & 32) != 0, (flags & 4) != 0}));
        spawn(pair, w, accept_client_control(w));
        pair.pump(256);
    }
    if ((flags & 8) == 0) join(pair, w, {});
    pair.pump();

    for (int ops = 0; !in.empty() && ops < 256; ++ops) run_op(pair, w, in);
    pair.pump();

    // The pool closes the connection; then the input's own handles go.
    w->shared->close_requested.set();
    pair.pump();
    for (auto& room : w->rooms) {
        room->handle.reset();
        room->dispatcher.reset();
        room->writer.reset();
    }
    w->connection.reset();
    for (auto& s : w->streams) {  // the records stay for the items that the end lets through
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
    check(w->running == 0 && w->shared->ended.is_set());
    check(client::connection_state(client::Connection{{}, w->shared, 1}).kind == client::ConnectionState::Kind::Closed);
    g_world = nullptr;
    return 0;
}
