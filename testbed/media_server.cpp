#include "testbed/media_server.hpp"

#include "testbed/datagram_flood.hpp"
#include "testbed/gapped_streams.hpp"

#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/value.hpp"
#include "zarn/common/msgpack/writer.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/notifier.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

namespace testbed {

namespace quic = zarn::quic;
namespace rp = zarn::room_protocol;
namespace msgpack = zarn::msgpack;
using zarn::SharedBytes;
using zarn::core::Err;

// ---------------------------------------------------------------------------------------
// State

struct MediaServer::Conn {
    // Taken from `next_conn_id_` in `serve_connection`; it is the key in `conns_` and the number
    // the control methods take.
    uint64_t id = 0;
    std::shared_ptr<quic::Connection> quic;
    std::string remote;
    std::string path;
    std::optional<Session> session;       // control streams and CONNECT, kept for the session's life
    std::vector<quic::BiStream> unanswered;  // CONNECT streams left waiting (silenced)
    // Ids of the peers joined over this connection; `leave` removes an id, and `connection_ended`
    // walks a copy of the list because `leave` edits it.
    std::vector<uint64_t> peer_ids;
    // Every message read on this connection's session streams, trimmed to kMaxRecorded by
    // `record`.
    std::deque<Bytes> main_rpc;
    std::vector<quic::BiStream> flooded;  // flood streams, kept open while the connection lives
    // Counters filled by `flood_stream` and returned by `flood_report`.
    FloodReport flood;
    std::shared_ptr<testbed::GappedStreams> gapped;  // flood streams sent with gaps (its frame filter's)
    // Set by `connection_ended`; coroutines check it after each await, so that they add nothing to
    // a connection already torn down.
    bool ended = false;
};

// One join of a room, shared by `peers_`, the room's peer list and the coroutines that read and
// write its room stream.
struct MediaServer::Peer {
    uint64_t id = 0;
    std::shared_ptr<Conn> conn;
    std::string room_id;
    std::string user_id;
    Bytes user_data;
    // Given by `next_media_id`; `media_owner_` maps it back to this peer's id so that datagrams
    // can be routed to a sender.
    uint16_t media_id = 0;
    std::optional<rp::Position> position;
    quic::SendStream send;
    quic::RecvStream recv;
    // True from the join until `leave`, which checks it so that leaving twice does nothing.
    bool in_room = false;
    // The room stream's outbox, written in order by write_room_stream; a paced entry is
    // written piece by piece. Bounded by kMaxOutbox bytes, past which enqueue resets the peer's
    // room stream; every entry is a whole message of a few bytes at least, so that bounds the
    // number of entries too.
    struct Outgoing {
        SharedBytes bytes;
        std::optional<Pace> pace;
    };
    std::deque<Outgoing> outbox;
    // The sum of the sizes of the entries in `outbox`: `enqueue` adds to it and the writer
    // subtracts as it pops.
    size_t outbox_bytes = 0;
    // None while open. Finish writes what is queued and then finishes the stream. Abandon drops
    // the outbox and stops the writer. Once it is not None, `enqueue` accepts nothing more.
    enum class End { None, Finish, Abandon } end = End::None;
    // Notified whenever `outbox` or `end` changes, so that `write_room_stream` wakes up.
    zarn::runtime::Notifier wake;
    // A datagram held back for reordering, and which hold it is.
    std::optional<Bytes> held;
    // Raised with each new hold; `send_later` releases the held datagram only if its own
    // generation still matches, so a timer left over from an earlier hold that was flushed cannot
    // send a later hold early.
    uint64_t held_generation = 0;
};

namespace {

// Every log line goes to stderr with the same prefix.
void log(const std::string& text) { std::fprintf(stderr, "vesk-testbed: %s\n", text.c_str()); }

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// No message id, so the message is a notification rather than a call.
SharedBytes notification(std::string_view method, const msgpack::ByteBuf& params) {
    return zarn::rpc::encode_rpc_message(std::nullopt, method, params);
}

SharedBytes room_updated(rp::RoomUpdate update) {
    rp::RoomUpdated r;
    r.updates.push_back(std::move(update));
    msgpack::ByteBuf params;
    rp::encode_room_updated(r, params);
    return notification("RoomUpdated", params);
}

// The peer has a single media, with the given id and an empty properties object.
rp::Peer peer_record(const std::string& user_id, uint64_t id, const Bytes& user_data, uint16_t media_id) {
    rp::Peer p;
    p.id = id;
    p.user_id = user_id;
    p.user_data = user_data;
    rp::Media m;
    m.id = media_id;
    m.properties = rp::PropertyValue::object({});
    p.medias.push_back(std::move(m));
    return p;
}

// Writes `bulk` on `send`, its pattern in pieces made as they go; adds what the stream took
// to `written`. False when a write failed.
asio::awaitable<bool> write_bulk(quic::SendStream& send, const Bulk& bulk, uint64_t& written) {
    // The head goes out first and is counted only once it is written; on a failure `written` holds
    // what went before.
    if (!co_await send.write_all(bulk.head)) co_return false;
    written += bulk.head.size();
    // An empty pattern counts as a single zero byte, so the modulo below never divides by zero.
    const Bytes pattern = bulk.pattern.empty() ? Bytes{0x00} : bulk.pattern;
    // The body is generated in 64 KiB pieces, so a long `length` never needs a buffer of its full
    // size.
    constexpr uint64_t kPiece = 64u << 10;
    Bytes piece;
    for (uint64_t done = 0; done < bulk.length;) {
        const uint64_t n = std::min(kPiece, bulk.length - done);
        piece.resize(n);
        // The pattern continues across pieces: with pattern {1,2,3}, the second piece starts at
        // done=65536, 65536 % 3 = 1, so its first byte is 2.
        for (uint64_t i = 0; i < n; ++i) piece[i] = pattern[(done + i) % pattern.size()];
        if (!co_await send.write_all(piece)) co_return false;
        done += n;
        written += n;
    }
    co_return true;
}

// The error answer [1, msgid, bin of `bytes` 0xff bytes, nil].
SharedBytes bin_error_response(uint32_t msgid, uint64_t bytes) {
    // A fixarray of four elements (0x94), whose first element 1 marks a response.
    std::vector<uint8_t> out{0x94, 0x01};
    zarn::rpc::write_msgid(out, msgid);
    const auto n = static_cast<uint32_t>(bytes);
    // The marker is 0xc6 (bin 32) and the length follows big-endian; for 300 bytes that is c6 00
    // 00 01 2c.
    out.insert(out.end(), {0xc6, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    // The 0xff filler is the error element, and the trailing 0xc0 is the nil result.
    out.resize(out.size() + n, 0xff);
    out.push_back(0xc0);
    return SharedBytes::from_vector(std::move(out));
}

// A successful response whose result is msgpack nil (0xc0).
SharedBytes nil_answer(uint32_t msgid) {
    const uint8_t nil = 0xc0;
    return zarn::rpc::encode_response(msgid, std::span<const uint8_t>(&nil, 1));
}

// Reads the CONNECT request's HEADERS frame and checks it byte for byte against the form
// our client sends; gives the :path.
asio::awaitable<Checked<std::string>> read_connect_request(quic::RecvStream& recv) {
    using Out = Checked<std::string>;
    // Reads the frame-type byte and the first byte of the length varint.
    auto head = co_await recv.read_exact(2);
    if (!head) co_return Out(Err{head.error().display()});
    Bytes frame = std::move(head).value();
    // A top two bits of 00 mean a one-byte length of six bits. 01 means two bytes holding 14 bits:
    // 0x40 0x85 gives (0 << 8) | 0x85 = 133. Any longer length is refused.
    size_t length = frame[1] & 0x3f;
    if ((frame[1] & 0xc0) == 0x40) {
        auto second = co_await recv.read_exact(1);
        if (!second) co_return Out(Err{second.error().display()});
        frame.push_back(second.value()[0]);
        length = length << 8 | frame.back();
    } else if ((frame[1] & 0xc0) != 0) {
        co_return Out(Err{std::string("CONNECT request too large")});
    }
    auto payload = co_await recv.read_exact(length);
    if (!payload) co_return Out(Err{payload.error().display()});
    frame.insert(frame.end(), payload.value().begin(), payload.value().end());
    // The check gets the whole frame, type and length bytes included, not only the payload.
    auto path = connect_request_path(frame);
    if (!path) co_return Out(Err{std::string("unexpected CONNECT request")});
    co_return Out(std::move(*path));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Start and stop

zarn::core::Result<std::shared_ptr<MediaServer>, std::string> MediaServer::start(
    quic::Executor ex, uint16_t port, std::shared_ptr<const TokenAuthority> tokens) {
    // Held by a shared_ptr, so the spawned coroutines can keep the server alive through their
    // copies.
    std::shared_ptr<MediaServer> self(new MediaServer(std::move(tokens)));
    QuicServerOptions options;
    options.port = port;
    // A server started again with the same access key resets the connections of the one before.
    options.reset_secret = reset_secret_from(self->tokens_->access_key());
    // Quiet rooms stay connected: without traffic a connection would reach its idle timeout.
    options.transport.keep_alive = std::chrono::seconds(10);
    // One connection may take the voice of a thousand rooms, 50,000 datagrams a second: the
    // send queue holds what the age bound lets wait, so that a busy moment of this server is
    // not what the receiving client's figures show.
    options.transport.datagram_send_queue = 16384;
    // A failure here returns before any coroutine is spawned.
    auto server = QuicServer::start(ex, std::move(options));
    if (!server) return Err{server.error()};
    self->quic_ = std::move(server).value();
    self->ex_ = ex;
    // The accept loop holds its own reference to the server for as long as it runs.
    asio::co_spawn(ex, accept_loop(self), asio::detached);
    return self;
}

MediaServer::~MediaServer() = default;

uint16_t MediaServer::port() const { return quic_->port(); }

void MediaServer::max_datagram_frame_size(uint64_t bytes) { quic_->max_datagram_frame_size(bytes); }

void MediaServer::read_in_bursts(std::optional<std::pair<uint64_t, std::chrono::milliseconds>> bursts) {
    read_bursts_ = bursts;
    // The burst size is also handed to the QUIC layer as its stream window; nullopt is passed when
    // bursts are switched off.
    quic_->stream_window(bursts ? std::optional<uint64_t>(bursts->first) : std::nullopt);
}

void MediaServer::stop() {
    // A second call does nothing.
    if (stopped_) return;
    stopped_ = true;
    quic_->stop();
    // Every peer's writer is abandoned. The peers are not made to leave their rooms here.
    for (auto& [id, p] : peers_) {
        p->end = Peer::End::Abandon;
        p->wake.notify();
    }
}

asio::awaitable<void> MediaServer::accept_loop(std::shared_ptr<MediaServer> self) {
    for (;;) {
        auto conn = co_await self->quic_->accept();
        // A failed accept ends the loop; no more connections are served after that.
        if (!conn) co_return;
        asio::co_spawn(*self->ex_, serve_connection(self, conn), asio::detached);
    }
}

// ---------------------------------------------------------------------------------------
// Sessions

asio::awaitable<void> MediaServer::serve_connection(std::shared_ptr<MediaServer> self,
                                                    std::shared_ptr<quic::Connection> q) {
    // The connection is registered in `conns_` before the handshake, so control methods can reach
    // it while the handshake is still under way.
    auto conn = std::make_shared<Conn>();
    conn->id = self->next_conn_id_++;
    conn->quic = q;
    conn->remote = endpoint_text(q->remote_address());
    self->conns_[conn->id] = conn;
    log("connection " + std::to_string(conn->id) + " from " + conn->remote);
    // Datagrams are read from the start, but they are relayed only once a peer on this connection
    // owns a media id.
    asio::co_spawn(*self->ex_, read_datagrams(self, conn), asio::detached);

    // Logs the reason and closes the connection with code 0x101.
    auto fail = [&](const std::string& why) {
        log("connection " + std::to_string(conn->id) + ": " + why);
        q->close(0x101, "testbed: " + why);
    };
    const Bytes& settings = control::settings();
    // Delayed or withheld SETTINGS: the control stream opens with its type alone (one byte).
    const std::optional<SettingsDelay> delay = self->settings_delay_;
    Bytes first = settings;
    // With a delay, only the stream-type byte is sent now. The rest follows from
    // `send_settings_later`, or never when `after` is empty.
    if (delay) first.resize(1);
    auto control = co_await open_uni_with(q, std::move(first));
    if (control && delay && delay->after) {
        asio::co_spawn(*self->ex_, send_settings_later(q, control.value(), *delay), asio::detached);
    }
    std::optional<Checked<quic::RecvStream>> client_control;
    if (control) {
        // The client's control stream is awaited only once our own control stream has opened.
        client_control.emplace(co_await expect_client_control(q));
    } else {
        client_control.emplace(Err{control.error()});
    }
    if (!*client_control) {
        fail(client_control->error());
    } else {
        // The first bidirectional stream the client opens is taken as the CONNECT request.
        auto connect = co_await q->accept_bi();
        if (connect) {
            auto path = co_await read_connect_request(connect->recv);
            // A request that does not match is answered with 404 and finished, and the stream is
            // kept along with the silenced ones.
            if (!path) {
                log("connection " + std::to_string(conn->id) + ": " + path.error());
                (void)co_await connect->send.write_all(headers_status_404());
                (void)connect->send.finish();
                conn->unanswered.push_back(std::move(connect).value());
            } else if (self->silences_.connect) {
                conn->path = path.value();
                conn->unanswered.push_back(std::move(connect).value());
            } else {
                conn->path = path.value();
                // A configured answer replaces the plain 200 headers with arbitrary bulk bytes.
                if (self->connect_answer_) {
                    uint64_t written = 0;
                    (void)co_await write_bulk(connect->send, *self->connect_answer_, written);
                } else {
                    (void)co_await connect->send.write_all(headers_status_200());
                }
                // The control streams and the CONNECT stream are kept together for the life of the
                // session.
                conn->session.emplace(Session{std::move(control).value(), std::move(*client_control).value(),
                                              std::move(connect).value()});
            }
            // Whether the CONNECT was answered or not, each later bidirectional stream is served
            // as a session stream until accepting fails.
            for (;;) {
                auto s = co_await q->accept_bi();
                if (!s) break;
                asio::co_spawn(*self->ex_, serve_session_stream(self, conn, std::move(s).value()), asio::detached);
            }
        }
    }
    // Cleanup waits for the connection to close, whatever way the handshake ended.
    auto why = co_await q->closed();
    log("connection " + std::to_string(conn->id) + " ended: " + why.display());
    self->connection_ended(conn);
}

asio::awaitable<void> MediaServer::send_settings_later(std::shared_ptr<quic::Connection> q, quic::SendStream control,
                                                       SettingsDelay delay) {
    // Waits in short steps, so that a connection that ends meanwhile holds nothing up for long.
    const auto due = std::chrono::steady_clock::now() + delay.after.value_or(std::chrono::milliseconds(0));
    asio::steady_timer timer(q->executor());
    while (!q->close_reason() && std::chrono::steady_clock::now() < due) {
        // Wakes at least every 100 ms to check for a close. A 350 ms delay waits in steps of 100,
        // 100, 100 and 50.
        timer.expires_at(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (q->close_reason()) co_return;
    const Bytes& settings = delay.without_datagrams ? control::settings_without_datagrams() : control::settings();
    (void)co_await control.write_all(std::span(settings).subspan(1));
}

asio::awaitable<void> MediaServer::serve_session_stream(std::shared_ptr<MediaServer> self, std::shared_ptr<Conn> conn,
                                                        quic::BiStream stream) {
    // A stream whose header is anything but the exact session header is rejected on both halves
    // with code 0x101.
    auto header = co_await stream.recv.read_exact(session_header().size());
    if (!header || header.value() != session_header()) {
        (void)stream.send.reset(0x101);
        (void)stream.recv.stop(0x101);
        co_return;
    }
    // Messages are framed by the reader, and none may exceed kMaxMessage.
    MessageReader reader(std::move(stream.recv), kMaxMessage);
    bool greeted = false;
    for (;;) {
        auto m = co_await reader.next();
        // Stops on a read error, or on the stream's end, which comes as an empty optional.
        if (!m || !m->has_value()) break;
        const Bytes& message = **m;
        // Recorded before decoding, so undecodable messages show up in the recording too.
        self->record(conn->main_rpc, message);
        auto decoded = zarn::rpc::decode_rpc_message(message);
        if (!decoded) break;
        const auto* call = std::get_if<zarn::rpc::RpcCall>(&*decoded);
        // Only calls get an answer; notifications and responses from the client are skipped.
        if (!call) continue;
        std::optional<SharedBytes> answer;
        if (!greeted) {
            // The first call must be a Hello carrying an id; anything else ends the stream.
            if (call->method != "Hello" || !call->id) break;
            greeted = true;
            // When silenced, the stream counts as greeted, but the Hello gets no answer.
            if (self->silences_.hello) continue;
            auto kind = hello_stream_kind(call->params);
            answer = kind == "main" ? nil_answer(*call->id)
                                    : zarn::rpc::encode_error_response(*call->id, "only main streams are served");
        } else if (call->method == "JoinRoom" && call->id) {
            answer = co_await self->join_room(conn, *call->id, call->params);
        } else if (call->method == "RequestReconnectToken" && call->id) {
            answer = self->reconnect_token(*call->id, call->params);
        } else if (call->id) {
            answer = zarn::rpc::encode_error_response(*call->id, "method not implemented");
        }
        if (answer) {
            auto w = co_await stream.send.write_all(answer->span());
            if (!w) break;
        }
    }
    (void)stream.send.finish();
}

asio::awaitable<std::optional<SharedBytes>> MediaServer::join_room(std::shared_ptr<Conn> conn, uint32_t msgid,
                                                                   zarn::rpc::Bytes raw) {
    using Out = std::optional<SharedBytes>;
    // The params are checked before the silence, so invalid params are still answered. After that
    // the order is: silence, refusal by text, refusal by bin size, the peer limit, the token, and
    // the claims.
    auto params = decode_join_params(raw);
    if (!params) co_return Out(zarn::rpc::encode_error_response(msgid, "invalid params: " + params.error().display()));
    if (silences_.join_room) co_return Out();
    if (refuse_joins_) co_return Out(zarn::rpc::encode_error_response(msgid, *refuse_joins_));
    if (refuse_joins_bin_) co_return Out(bin_error_response(msgid, refuse_joins_bin_));
    if (peers_.size() >= kMaxPeers) co_return Out(zarn::rpc::encode_error_response(msgid, "too many peers"));
    if (!params->token) co_return Out(zarn::rpc::encode_error_response(msgid, "token missing"));
    auto claims = tokens_->check(*params->token, params->room_id);
    if (!claims) {
        log("join of room " + params->room_id + " refused: " + claims.error());
        co_return Out(zarn::rpc::encode_error_response(msgid, claims.error()));
    }
    // When the server has stopped or the connection has ended, the call gets no answer.
    if (stopped_ || conn->ended) co_return Out();

    auto bi = co_await conn->quic->open_bi();
    if (!bi) co_return Out(zarn::rpc::encode_error_response(msgid, "cannot open a room stream"));
    // The connection can end while the room stream opens; no peer is created then.
    if (conn->ended) co_return Out();

    auto peer = std::make_shared<Peer>();
    peer->id = next_peer_id_++;
    peer->conn = conn;
    peer->room_id = params->room_id;
    peer->user_id = claims->uid;
    peer->user_data = std::move(params->user_data);
    peer->position = params->position;
    // This is 0 when every media id is taken (see `next_media_id`).
    peer->media_id = next_media_id();
    peer->send = bi->send;
    peer->recv = bi->recv;
    peer->in_room = true;
    const uint64_t stream_id = bi->send.id();

    // The first join of a room creates it.
    Room& room = rooms_[peer->room_id];
    room.id = peer->room_id;
    rp::RoomUpdate::Joined joined{};
    joined.room.id = room.id;
    joined.room.customer = "testbed";
    // Joined lists the peers already in the room and then the joining peer last; the new peer is
    // added to the room only afterwards.
    for (const auto& other : room.peers)
        joined.room.peers.push_back(peer_record(other->user_id, other->id, other->user_data, other->media_id));
    joined.room.peers.push_back(peer_record(peer->user_id, peer->id, peer->user_data, peer->media_id));
    joined.media_ids = {peer->media_id};
    joined.own_peer_id = peer->id;
    // The room's user data is padded with 'p' bytes to the configured size, so that the paced
    // Joined message is large.
    if (joined_pace_) joined.room.user_data.assign(joined_pace_->padding, 'p');

    // The room stream starts with the session header and then Joined. Nothing else can come
    // between them, because the peer is not yet reachable through the room or `peers_`.
    enqueue(peer, SharedBytes::copy_of(session_header()));
    if (!silences_.joined) enqueue(peer, room_updated(rp::RoomUpdate{std::move(joined)}), joined_pace_);
    room.peers.push_back(peer);
    peers_[peer->id] = peer;
    rp::RoomUpdate::PeerJoined announced{};
    announced.peer = peer_record(peer->user_id, peer->id, peer->user_data, peer->media_id);
    // The others hear of the new peer; the new peer is skipped, since its Joined already lists it.
    broadcast(room, peer->id, room_updated(rp::RoomUpdate{std::move(announced)}));
    media_owner_[peer->media_id] = peer->id;
    conn->peer_ids.push_back(peer->id);
    // Creates the peer's recording now, so it exists before any traffic.
    recording_of(peer->id);
    peer_claims_[peer->id] = std::move(claims).value();
    while (peer_claims_.size() > kMaxRecordings) peer_claims_.erase(peer_claims_.begin());

    log("peer " + std::to_string(peer->id) + " (" + peer->user_id + ") joined room " + peer->room_id + " on connection " +
        std::to_string(conn->id) + " with media " + std::to_string(peer->media_id));
    // The reader coroutine holds a reference to the server.
    auto self = shared_from_this();
    asio::co_spawn(*ex_, write_room_stream(peer), asio::detached);
    // A room stream left unread keeps its receiving half open (in the peer) and gives no credit back.
    if (silences_.room_stream) {
        // Expired entries are pruned on each silenced join, so `unread_` does not grow with peers
        // that are long gone.
        std::erase_if(unread_, [](const std::weak_ptr<Peer>& p) { return p.expired(); });
        unread_.push_back(peer);
    } else {
        asio::co_spawn(*ex_, read_room_stream(self, peer, bi->recv), asio::detached);
    }
    // With sessions set to end, the room stream is finished right after the join: Joined is still
    // written before the FIN, and the peer leaves the room.
    if (end_sessions_) (void)finish_room_stream(peer->id);

    // A msgpack map of two pairs (0x82): peer_id and stream_id.
    msgpack::ByteBuf result;
    result.push_back(0x82);
    msgpack::write_str(result, "peer_id");
    msgpack::write_uint(result, peer->id);
    msgpack::write_str(result, "stream_id");
    msgpack::write_uint(result, stream_id);
    co_return Out(zarn::rpc::encode_response(msgid, result));
}

std::optional<SharedBytes> MediaServer::reconnect_token(uint32_t msgid, zarn::rpc::Bytes raw) {
    auto params = decode_reconnect_params(raw);
    if (!params) return zarn::rpc::encode_error_response(msgid, "invalid params: " + params.error().display());
    // The params are checked before the silence, so bad params are still answered.
    if (silences_.reconnect_token) return std::nullopt;
    if (!*params) return zarn::rpc::encode_error_response(msgid, "peer id missing");
    // Unknown ids, including claims already trimmed away, get an error.
    auto it = peer_claims_.find(**params);
    if (it == peer_claims_.end()) return zarn::rpc::encode_error_response(msgid, "unknown peer");
    msgpack::ByteBuf result;
    // The result is the renewed token as a msgpack string.
    msgpack::write_str(result, tokens_->renew(it->second));
    return zarn::rpc::encode_response(msgid, result);
}

// ---------------------------------------------------------------------------------------
// Room streams

asio::awaitable<void> MediaServer::write_room_stream(std::shared_ptr<Peer> peer) {
    for (;;) {
        // Read before the outbox is drained, so that a notify made during a write leaves the
        // version past `seen` and the wait below returns at once.
        const uint64_t seen = peer->wake.version();
        while (!peer->outbox.empty() && peer->end != Peer::End::Abandon) {
            Peer::Outgoing next = std::move(peer->outbox.front());
            peer->outbox.pop_front();
            peer->outbox_bytes -= next.bytes.size();
            // A paced entry checks between its pieces whether the peer was abandoned, so a reset
            // or kick stops it partway.
            const bool w = next.pace ? co_await write_paced(peer->send, next.bytes.span(), *next.pace,
                                                            [&peer] { return peer->end == Peer::End::Abandon; })
                                     : static_cast<bool>(co_await peer->send.write_all(next.bytes.span()));
            // A failed write abandons the peer; whatever is left queued is dropped below.
            if (!w) {
                peer->end = Peer::End::Abandon;
                break;
            }
        }
        // Finish sends the FIN only once the outbox is empty, so everything queued before the
        // finish still arrives.
        if (peer->end == Peer::End::Finish && peer->outbox.empty()) {
            (void)peer->send.finish();
            co_return;
        }
        if (peer->end == Peer::End::Abandon) {
            peer->outbox.clear();
            peer->outbox_bytes = 0;
            co_return;
        }
        co_await peer->wake.wait(seen);
    }
}

// Reads the calls the client sends on its room stream and handles them while the peer is in the
// room.
asio::awaitable<void> MediaServer::read_room_stream(std::shared_ptr<MediaServer> self, std::shared_ptr<Peer> peer,
                                                    quic::RecvStream recv) {
    MessageReader reader(std::move(recv), kMaxMessage);
    // In burst mode the reader takes a set amount at a time with a pause between, so the client's
    // sends stall on flow control.
    if (self->read_bursts_) reader.read_in_bursts(self->read_bursts_->first, self->read_bursts_->second);
    for (;;) {
        auto m = co_await reader.next();
        if (!m || !m->has_value()) break;
        // Every message is recorded, even after the peer has left the room.
        self->record(self->recording_of(peer->id).rpc, **m);
        if (peer->in_room) self->handle_room_message(peer, **m);
    }
    // When the client ends its side or the read fails, the peer leaves, and its stream is finished
    // unless it was already ended or abandoned.
    if (peer->in_room) {
        self->leave(peer);
        if (peer->end == Peer::End::None) peer->end = Peer::End::Finish;
        peer->wake.notify();
    }
}

// Answers and broadcasts go through `enqueue`, so replies come back on the peer's own room stream,
// after whatever was queued before them.
void MediaServer::handle_room_message(const std::shared_ptr<Peer>& peer, const Bytes& message) {
    auto decoded = zarn::rpc::decode_rpc_message(message);
    if (!decoded) return;
    const auto* call = std::get_if<zarn::rpc::RpcCall>(&*decoded);
    if (!call) return;
    Room& room = rooms_[peer->room_id];
    std::optional<std::string> error;
    if (call->method == "UpdatePeer") {
        auto params = rp::decode_update_peer(call->params);
        if (params) {
            // The stored user data is what later Joined and PeerJoined messages, and `rooms`,
            // show.
            peer->user_data = params->user_data;
            rp::PeerUpdated updated;
            updated.peer_id = peer->id;
            updated.update.v = rp::PeerUpdate::UserDataChanged{params->user_data};
            msgpack::ByteBuf out;
            rp::encode_peer_updated(updated, out);
            broadcast(room, peer->id, notification("PeerUpdated", out));
        } else {
            error = "invalid params: " + params.error().display();
        }
    } else if (call->method == "SendMessage") {
        auto params = rp::decode_send_message(call->params);
        if (params) {
            rp::MessageReceived received;
            received.sender_peer_id = peer->id;
            received.message = params->message;
            msgpack::ByteBuf out;
            rp::encode_message_received(received, out);
            const SharedBytes bytes = notification("MessageReceived", out);
            // With no targets, everyone else in the room gets the message. With targets, only the
            // listed peers that are in the room get it, the sender included if it is listed.
            if (!params->target_peer_ids) {
                broadcast(room, peer->id, bytes);
            } else {
                // A copy: enqueue may drop a slow peer from the room.
                for (const auto& other : std::vector<std::shared_ptr<Peer>>(room.peers)) {
                    const auto& targets = *params->target_peer_ids;
                    if (std::find(targets.begin(), targets.end(), other->id) != targets.end()) enqueue(other, bytes);
                }
            }
        } else {
            error = "invalid params: " + params.error().display();
        }
    } else if (call->method == "SetPeerPosition") {
        auto params = rp::decode_set_peer_position(call->params);
        // The position is only stored and shown by `rooms`; no one is told of it.
        if (params)
            peer->position = params->position;
        else
            error = "invalid params: " + params.error().display();
    } else {
        error = "method not implemented";
    }
    // Only calls with an id get an answer: nil on success, or the error text.
    if (call->id) {
        enqueue(peer, error ? zarn::rpc::encode_error_response(*call->id, *error) : nil_answer(*call->id));
    }
}

void MediaServer::enqueue(const std::shared_ptr<Peer>& peer, SharedBytes bytes, std::optional<Pace> pace) {
    // After a finish or abandon, nothing more is queued.
    if (peer->end != Peer::End::None) return;
    // A message that would take the outbox past kMaxOutbox is not queued. Instead the room stream
    // is reset with 0x10c, the writer is abandoned and the peer leaves.
    if (peer->outbox_bytes + bytes.size() > kMaxOutbox) {
        log("peer " + std::to_string(peer->id) + " reads too slowly; its room stream is reset");
        (void)peer->send.reset(0x10c);
        peer->end = Peer::End::Abandon;
        peer->wake.notify();
        if (peer->in_room) leave(peer);
        return;
    }
    peer->outbox_bytes += bytes.size();
    peer->outbox.push_back(Peer::Outgoing{std::move(bytes), pace});
    peer->wake.notify();
}

// `except_peer` is skipped, so the peer a change is about does not get its own echo.
void MediaServer::broadcast(const Room& room, uint64_t except_peer, const SharedBytes& bytes) {
    // A copy: enqueue may drop a slow peer from the room.
    auto peers = room.peers;
    for (const auto& p : peers)
        if (p->id != except_peer) enqueue(p, bytes);
}

// Does nothing for a peer that has already left. It leaves `end` alone; callers set that
// themselves.
void MediaServer::leave(const std::shared_ptr<Peer>& peer) {
    if (!peer->in_room) return;
    peer->in_room = false;
    log("peer " + std::to_string(peer->id) + " left room " + peer->room_id);
    peers_.erase(peer->id);
    // The media id is released only if it still belongs to this peer.
    if (auto it = media_owner_.find(peer->media_id); it != media_owner_.end() && it->second == peer->id)
        media_owner_.erase(it);
    auto& ids = peer->conn->peer_ids;
    ids.erase(std::remove(ids.begin(), ids.end(), peer->id), ids.end());
    auto room_it = rooms_.find(peer->room_id);
    if (room_it == rooms_.end()) return;
    Room& room = room_it->second;
    room.peers.erase(std::remove(room.peers.begin(), room.peers.end(), peer), room.peers.end());
    // An empty room is erased and gets no PeerLeft; otherwise the remaining peers hear of the
    // leave.
    if (room.peers.empty()) {
        rooms_.erase(room_it);
        return;
    }
    broadcast(room, peer->id, room_updated(rp::RoomUpdate{rp::RoomUpdate::PeerLeft{peer->id}}));
}

void MediaServer::connection_ended(const std::shared_ptr<Conn>& conn) {
    conn->ended = true;
    conns_.erase(conn->id);
    // Iterates a copy, because `leave` edits `peer_ids`; each peer leaves first and is then
    // abandoned.
    for (uint64_t id : std::vector<uint64_t>(conn->peer_ids)) {
        if (auto p = find_peer(id)) {
            leave(p);
            p->end = Peer::End::Abandon;
            p->wake.notify();
        }
    }
    // Dropping the kept streams lets them close along with the connection.
    conn->session.reset();
    conn->unanswered.clear();
    conn->flooded.clear();
}

MediaServer::Status MediaServer::flood(uint64_t connection_id, uint64_t streams, Bulk bulk, uint64_t gap) {
    auto it = conns_.find(connection_id);
    if (it == conns_.end()) return Err{"no connection " + std::to_string(connection_id)};
    // A nonzero gap installs the connection's frame filter once; later calls only change the gap.
    if (gap) {
        auto& conn = *it->second;
        if (!conn.gapped) {
            auto slot = quic_->frame_filter(*conn.quic);
            if (!slot) return Err{"connection " + std::to_string(connection_id) + " has ended"};
            conn.gapped = std::make_shared<testbed::GappedStreams>(gap);
            *slot = [g = conn.gapped](std::span<uint8_t> frames) { g->filter(frames); };
        }
        conn.gapped->set_gap(gap);
        bulk.gapped = true;
    }
    // All the streams share one const bulk.
    auto shared = std::make_shared<const Bulk>(std::move(bulk));
    if (shared->gapped) {
        // One after another: a stream's head, which arrives last, has the client stop it and
        // give its credit back, which the next stream takes.
        asio::co_spawn(*ex_, flood_in_turn(it->second, shared, streams), asio::detached);
        // The flood runs in the background, and success means only that it has started.
        return {};
    }
    // Without gaps, all the streams are opened and written at once.
    for (uint64_t i = 0; i < streams; ++i) asio::co_spawn(*ex_, flood_stream(it->second, shared), asio::detached);
    return {};
}

asio::awaitable<void> MediaServer::flood_in_turn(std::shared_ptr<Conn> conn, std::shared_ptr<const Bulk> bulk,
                                                 uint64_t streams) {
    // The streams are written one after another, stopping early if the connection ends.
    for (uint64_t i = 0; i < streams && !conn->ended; ++i) co_await flood_stream(conn, bulk);
}

// Opens one stream, writes the bulk on it and keeps it open.
asio::awaitable<void> MediaServer::flood_stream(std::shared_ptr<Conn> conn, std::shared_ptr<const Bulk> bulk) {
    auto bi = co_await conn->quic->open_bi();
    // A connection that ended while the stream opened gets nothing written.
    if (!bi || conn->ended) co_return;
    if (bulk->gapped && conn->gapped) {
        // The stream is registered with its total size, head plus body, and its head.
        conn->gapped->add(bi->send.id(), bulk->head.size() + bulk->length, bulk->head);
    }
    ++conn->flood.opened;
    // `opened` counts each stream that opened; `stopped` counts each whose writing failed;
    // `written` counts the bytes the stream took.
    if (!co_await write_bulk(bi->send, *bulk, conn->flood.written)) ++conn->flood.stopped;
    // Kept open while the connection lives; `connection_ended` clears the list.
    if (!conn->ended) conn->flooded.push_back(std::move(bi).value());
}

zarn::core::Result<FloodReport, std::string> MediaServer::flood_report(uint64_t connection_id) const {
    auto it = conns_.find(connection_id);
    if (it == conns_.end()) return Err{"no connection " + std::to_string(connection_id)};
    return it->second->flood;
}

std::shared_ptr<MediaServer::Peer> MediaServer::find_peer(uint64_t peer_id) const {
    auto it = peers_.find(peer_id);
    return it == peers_.end() ? nullptr : it->second;
}

Recording& MediaServer::recording_of(uint64_t peer_id) {
    // A new entry over the kMaxRecordings bound has the map's first entry erased.
    auto [it, inserted] = recordings_.try_emplace(peer_id);
    if (inserted && recordings_.size() > kMaxRecordings) recordings_.erase(recordings_.begin());
    return recordings_[peer_id];
}

void MediaServer::record(std::deque<Bytes>& list, const Bytes& bytes) {
    // Appends, then drops the oldest entries until at most kMaxRecorded remain.
    list.push_back(bytes);
    while (list.size() > kMaxRecorded) list.pop_front();
}

uint16_t MediaServer::next_media_id() {
    // Ids of peers in a room are not given out again; 0 is never used.
    for (int i = 0; i < 65536; ++i) {
        // The counter wraps over 0: with it at 65535, id 65535 is returned and the counter goes to
        // 0 and then 1. A search of 65536 tries covers every id, and it gives 0 when all are
        // owned.
        uint16_t id = next_media_id_++;
        if (next_media_id_ == 0) next_media_id_ = 1;
        if (id != 0 && !media_owner_.count(id)) return id;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Datagrams

asio::awaitable<void> MediaServer::read_datagrams(std::shared_ptr<MediaServer> self, std::shared_ptr<Conn> conn) {
    for (;;) {
        auto d = co_await conn->quic->read_datagram();
        if (!d) co_return;
        // Datagrams with no readable media ids are skipped.
        auto ids = datagram_media_ids(d.value());
        if (!ids) continue;
        std::shared_ptr<Peer> sender;
        // The sender is the first listed id whose owner is a peer on this same connection, so ids
        // owned by peers on other connections are ignored.
        for (uint16_t id : *ids) {
            auto owner = self->media_owner_.find(id);
            if (owner == self->media_owner_.end()) continue;
            auto p = self->find_peer(owner->second);
            if (p && p->conn == conn) {
                sender = p;
                break;
            }
        }
        if (!sender) continue;
        // Recorded under the sender before it is relayed.
        self->record(self->recording_of(sender->id).datagrams, d.value());
        self->relay(sender, d.value());
    }
}

void MediaServer::relay(const std::shared_ptr<Peer>& sender, const Bytes& datagram) {
    auto it = rooms_.find(sender->room_id);
    if (it == rooms_.end()) return;
    // Each other peer in the sender's room gets its own impaired copy.
    for (const auto& target : it->second.peers) {
        if (target == sender) continue;
        send_impaired(target, datagram);
    }
}

bool MediaServer::chance(double rate) {
    // Rates of 0 or below and 1 or above are decided without drawing a random number.
    if (rate <= 0) return false;
    if (rate >= 1) return true;
    return std::uniform_real_distribution<double>(0, 1)(random_) < rate;
}

void MediaServer::send_impaired(const std::shared_ptr<Peer>& target, const Bytes& datagram) {
    // Dropping comes first. A duplicate makes two copies, and each copy then independently takes
    // the delay, reorder or direct path.
    if (chance(impairment_.drop)) return;
    const int copies = chance(impairment_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        if (chance(impairment_.delay)) {
            // Delayed copies are counted; once kMaxHeldDatagrams are waiting, a further delayed
            // copy is dropped instead.
            if (held_datagrams_ >= kMaxHeldDatagrams) continue;  // too many in flight: dropped
            ++held_datagrams_;
            asio::co_spawn(*ex_, send_later(shared_from_this(), target, datagram, impairment_.delay_by, 0),
                           asio::detached);
        } else if (!target->held && chance(impairment_.reorder)) {
            target->held = datagram;
            const uint64_t generation = ++target->held_generation;
            asio::co_spawn(*ex_, send_later(shared_from_this(), target, {}, impairment_.reorder_hold, generation),
                           asio::detached);
        } else {
            send_now(target, datagram);
            // The next datagram sent directly flushes the held one after it, which swaps their
            // order; if no other datagram comes, the timer sends the held one after
            // `reorder_hold`.
            if (target->held) {
                send_now(target, *target->held);
                target->held.reset();
            }
        }
    }
}

asio::awaitable<void> MediaServer::send_later(std::shared_ptr<MediaServer> self, std::shared_ptr<Peer> peer, Bytes d,
                                              std::chrono::milliseconds after, uint64_t held_generation) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    std::error_code ec;
    // A timer error is kept in `ec` and ignored, so the datagram is handled as though the timer
    // had expired.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Generation 0 marks a delayed copy: the counter is released even after a stop, and the send
    // is skipped then.
    if (held_generation == 0) {
        --self->held_datagrams_;
        if (!self->stopped_) self->send_now(peer, d);
    } else if (peer->held && peer->held_generation == held_generation) {
        Bytes held = std::move(*peer->held);
        peer->held.reset();
        if (!self->stopped_) self->send_now(peer, held);
    }
}

void MediaServer::send_now(const std::shared_ptr<Peer>& target, const Bytes& datagram) {
    // A datagram for a peer whose connection has ended is dropped, and a failed send is ignored.
    if (target->conn->ended) return;
    (void)target->conn->quic->send_datagram(datagram);
}

// ---------------------------------------------------------------------------------------
// Controls

namespace {
std::string no_peer(uint64_t id) { return "no peer " + std::to_string(id) + " in a room"; }
}  // namespace

MediaServer::Status MediaServer::kick(uint64_t peer_id) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    // Left is queued before `end` is set, since `enqueue` accepts nothing once it is; it is
    // written before the FIN.
    enqueue(p, room_updated(rp::RoomUpdate{rp::RoomUpdate::Left{rp::LeaveReason::PeerKicked}}));
    if (p->end == Peer::End::None) p->end = Peer::End::Finish;
    p->wake.notify();
    leave(p);
    return {};
}

MediaServer::Status MediaServer::finish_room_stream(uint64_t peer_id) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    // An abandoned stream stays abandoned; otherwise the outbox drains and then the stream is
    // finished.
    if (p->end == Peer::End::None) p->end = Peer::End::Finish;
    p->wake.notify();
    leave(p);
    return {};
}

MediaServer::Status MediaServer::reset_room_stream(uint64_t peer_id, uint64_t code) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    (void)p->send.reset(code);
    (void)p->recv.stop(code);
    p->end = Peer::End::Abandon;
    p->wake.notify();
    leave(p);
    return {};
}

MediaServer::Status MediaServer::close_connection(uint64_t connection_id, uint64_t code, const std::string& reason) {
    auto it = conns_.find(connection_id);
    if (it == conns_.end()) return Err{"no connection " + std::to_string(connection_id)};
    // Cleanup follows through `serve_connection` once the connection reports that it has closed.
    it->second->quic->close(code, reason);
    return {};
}

zarn::core::Result<uint64_t, std::string> MediaServer::connection_of(uint64_t peer_id) const {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    return p->conn->id;
}

void MediaServer::close_all(uint64_t code, const std::string& reason) {
    // Iterates over a copy of `conns_`, so entries removed meanwhile do not disturb the loop.
    for (auto& [id, c] : std::map<uint64_t, std::shared_ptr<Conn>>(conns_)) c->quic->close(code, reason);
}

MediaServer::Status MediaServer::inject_rpc(uint64_t peer_id, Bytes bytes) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    // Raw bytes are queued like any other message, under the same outbox bound.
    enqueue(p, SharedBytes::from_vector(std::move(bytes)));
    return {};
}

MediaServer::Status MediaServer::inject_datagram(uint64_t peer_id, Bytes bytes) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    // Sent directly, without impairment, and a send error is returned to the caller.
    auto sent = p->conn->quic->send_datagram(std::move(bytes));
    if (!sent) return Err{sent.error().display()};
    return {};
}

void MediaServer::read_unread_room_streams() {
    // Takes the whole list, emptying it, and starts a reader on the receive half kept in each peer
    // still in the room.
    for (const auto& weak : std::exchange(unread_, {})) {
        if (auto peer = weak.lock(); peer && peer->in_room) {
            asio::co_spawn(*ex_, read_room_stream(shared_from_this(), peer, peer->recv), asio::detached);
        }
    }
}

MediaServer::Status MediaServer::flood_datagrams(uint64_t peer_id, std::chrono::milliseconds length, Bytes datagram,
                                                 uint64_t rate) {
    auto p = find_peer(peer_id);
    if (!p) return Err{no_peer(peer_id)};
    // The flood runs in the background on the peer's connection, and the call returns at once.
    asio::co_spawn(*ex_, testbed::flood_datagrams(p->conn->quic, std::move(datagram), length, rate), asio::detached);
    return {};
}

std::vector<RoomInfo> MediaServer::rooms() const {
    std::vector<RoomInfo> out;
    for (const auto& [id, room] : rooms_) {
        RoomInfo r;
        r.id = id;
        for (const auto& p : room.peers)
            r.peers.push_back(PeerInfo{p->id, p->conn->id, p->room_id, p->user_id, p->media_id, p->user_data,
                                       p->position});
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<ConnectionInfo> MediaServer::connections() const {
    std::vector<ConnectionInfo> out;
    for (const auto& [id, c] : conns_) out.push_back(ConnectionInfo{id, c->remote, c->path, c->peer_ids});
    return out;
}

const Recording* MediaServer::recording(uint64_t peer_id) const {
    // The pointer points into `recordings_` and is meant to be used before the map changes again.
    auto it = recordings_.find(peer_id);
    return it == recordings_.end() ? nullptr : &it->second;
}

const std::deque<Bytes>* MediaServer::main_stream_recording(uint64_t connection_id) const {
    auto it = conns_.find(connection_id);
    return it == conns_.end() ? nullptr : &it->second->main_rpc;
}

void MediaServer::clear_recordings() {
    // The entries are kept and only emptied, so recording goes on for the same peers and
    // connections.
    for (auto& [id, r] : recordings_) {
        r.rpc.clear();
        r.datagrams.clear();
    }
    for (auto& [id, c] : conns_) c->main_rpc.clear();
}

}  // namespace testbed
