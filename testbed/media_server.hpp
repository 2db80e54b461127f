// The testbed's media server: WebTransport sessions over our QUIC layer, rooms joined with
// "JoinRoom" on the main stream, a room stream per peer that the server opens, and the
// relay of voice datagrams to the other peers of a room.
//
// Everything here runs on one io_context thread; the controls (kick, close, silence,
// datagram impairment, injection, recordings) are called on that thread too. Every buffer
// fed by a client is bounded: RPC messages (1 MiB each), a peer's unsent room messages
// (8 MiB, past which the peer is dropped), the peers in rooms, the recordings (the newest
// entries are kept) and the datagrams held back for delay or reordering. Connections are
// not counted here: each is a local client's, and each costs the client as much as us.
#pragma once

#include "testbed/h3_server.hpp"
#include "testbed/paced_writes.hpp"
#include "testbed/quic_server.hpp"
#include "testbed/token_authority.hpp"
#include "testbed/wire.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testbed {

// Requests the server leaves unanswered while set, and the confirmation of a join it leaves
// unsent (the join is answered and its room stream opened all the same).
struct Silences {
    bool connect = false;          // the CONNECT request
    bool hello = false;            // "Hello" on a session stream
    bool join_room = false;        // "JoinRoom"
    bool reconnect_token = false;  // "RequestReconnectToken"
    bool joined = false;           // the "RoomUpdated" with a Joined update that confirms a join
    bool room_stream = false;      // reading the room streams of later joins (their credit is withheld)
};

// What happens to each relayed datagram, per receiving peer: each rate is a probability
// from 0 to 1, drawn independently.
struct DatagramImpairment {
    double drop = 0;       // not sent
    double duplicate = 0;  // sent twice
    double delay = 0;      // sent after `delay_by`
    double reorder = 0;    // held back and sent after the next datagram to the same peer
    std::chrono::milliseconds delay_by{100};
    std::chrono::milliseconds reorder_hold{200};  // a held datagram goes out after this at the latest
};

// Bytes a hostile server sends in bulk: `head`, then `length` bytes of `pattern` repeated
// (made while they are sent, so a large length costs the server no memory).
struct Bulk {
    Bytes head;
    uint64_t length = 0;
    Bytes pattern{0x00};
    bool gapped = false;  // flood streams: sent with the connection's gaps (GappedStreams)
};

// What the flood streams of one connection came to so far.
struct FloodReport {
    uint64_t opened = 0;   // streams opened
    uint64_t stopped = 0;  // streams whose writing failed: the client stopped it, or the connection ended
    uint64_t written = 0;  // bytes queued on them: what the client took, and up to 64 KiB more each
};

struct PeerInfo {
    uint64_t peer_id = 0;
    uint64_t connection_id = 0;
    std::string room_id;
    std::string user_id;
    uint16_t media_id = 0;
    Bytes user_data;
    std::optional<zarn::room_protocol::Position> position;
};

struct RoomInfo {
    std::string id;
    std::vector<PeerInfo> peers;  // in joining order
};

struct ConnectionInfo {
    uint64_t id = 0;
    std::string remote;  // "127.0.0.1:port"
    std::string path;    // the CONNECT request's :path, empty before it arrived
    std::vector<uint64_t> peer_ids;
};

// What a peer sent: each RPC message of its room stream and each datagram, newest last.
struct Recording {
    std::deque<Bytes> rpc;
    std::deque<Bytes> datagrams;
};

class MediaServer : public std::enable_shared_from_this<MediaServer> {
public:
    static constexpr size_t kMaxMessage = 1u << 20;
    static constexpr size_t kMaxOutbox = 8u << 20;
    static constexpr size_t kMaxRecorded = 4096;         // entries per list
    static constexpr size_t kMaxRecordings = 4096;       // peers whose recordings are kept
    static constexpr size_t kMaxHeldDatagrams = 4096;    // delayed datagrams in flight
    static constexpr size_t kMaxPeers = 4096;            // peers in rooms; later joins are refused

    using Status = zarn::core::Result<void, std::string>;

    static zarn::core::Result<std::shared_ptr<MediaServer>, std::string> start(
        zarn::quic::Executor ex, uint16_t port, std::shared_ptr<const TokenAuthority> tokens);
    ~MediaServer();

    uint16_t port() const;
    // Closes every connection (0, "server stopping") and the socket.
    void stop();

    // ---- controls (server thread) ----
    // Sends the peer "Left" with the reason PeerKicked, then finishes its room stream.
    Status kick(uint64_t peer_id);
    // Finishes the peer's room stream after what is queued; the peer leaves its room.
    Status finish_room_stream(uint64_t peer_id);
    // Resets the peer's room stream (and stops its receiving half) with `code`; the peer leaves.
    Status reset_room_stream(uint64_t peer_id, uint64_t code);
    Status close_connection(uint64_t connection_id, uint64_t code, const std::string& reason);
    // The connection that carries the peer.
    zarn::core::Result<uint64_t, std::string> connection_of(uint64_t peer_id) const;
    void close_all(uint64_t code, const std::string& reason);
    Silences& silences() { return silences_; }
    // Reads the room streams left unread while silences().room_stream was on, from where they are.
    void read_unread_room_streams();
    // Every join is refused with this text while it is set.
    void refuse_joins(std::optional<std::string> text) { refuse_joins_ = std::move(text); }
    // Hostile: while set, the confirmation of each join carries the pace's padding and is
    // written at its pace (the messages queued behind it wait).
    void pace_joined(std::optional<Pace> pace) { joined_pace_ = pace; }
    // Hostile: while set, each session ends as soon as its peer is in the room: its room
    // stream is finished right after the confirmation of the join (the peer leaves).
    void end_sessions(bool on) { end_sessions_ = on; }
    // Hostile: while it is set (not 0), every join is refused with an error value that is no
    // text: a bin of that many 0xff bytes.
    void refuse_joins_with_bin(uint64_t bytes) { refuse_joins_bin_ = bytes; }
    DatagramImpairment& impairment() { return impairment_; }
    void seed(uint64_t seed) { random_.seed(seed); }
    // Queues raw bytes on the peer's room stream.
    Status inject_rpc(uint64_t peer_id, Bytes bytes);
    // Sends a raw datagram on the peer's connection.
    Status inject_datagram(uint64_t peer_id, Bytes bytes);
    // Hostile: sends the datagram on the peer's connection for `length`, as fast as the
    // connection sends or at most `rate` per second (testbed/datagram_flood.hpp).
    Status flood_datagrams(uint64_t peer_id, std::chrono::milliseconds length, Bytes datagram, uint64_t rate);
    // Hostile: opens `streams` bidirectional streams toward the connection's client, writes
    // `bulk` on each and keeps them open (never finished) while the connection lives.
    // With a gap, the streams reach the client as GappedStreams sends them.
    Status flood(uint64_t connection_id, uint64_t streams, Bulk bulk, uint64_t gap = 0);
    zarn::core::Result<FloodReport, std::string> flood_report(uint64_t connection_id) const;
    // Hostile: CONNECT requests that arrive from now on are answered with `bulk` in place of
    // the 200 answer (the session is then served as usual); nullopt answers 200 again.
    void connect_answer(std::optional<Bulk> bulk) { connect_answer_ = std::move(bulk); }
    // Hostile: the server's control stream of connections from now on carries its stream type
    // alone, and its SETTINGS only `after` that long (never with nullopt); `delay_settings(off)`
    // (the default) sends them at once again.
    // With `without_datagrams`, the SETTINGS that come late do not enable datagrams.
    struct SettingsDelay {
        std::optional<std::chrono::milliseconds> after;
        bool without_datagrams = false;
    };
    void delay_settings(std::optional<SettingsDelay> delay) { settings_delay_ = delay; }
    // Hostile with 0: the QUIC transport parameters of connections from now on announce that
    // max_datagram_frame_size (while the SETTINGS still enable datagrams).
    void max_datagram_frame_size(uint64_t bytes);
    // Hostile: connections from now on announce a receive window of `piece` bytes per stream,
    // and the room streams of later joins are read `piece` bytes at a time with a pause of
    // `pause` after each (every byte that arrives is acknowledged at once, so a client whose
    // messages wait for credit owes nothing meanwhile); nullopt: as before.
    void read_in_bursts(std::optional<std::pair<uint64_t, std::chrono::milliseconds>> bursts);
    std::vector<RoomInfo> rooms() const;
    std::vector<ConnectionInfo> connections() const;
    // What a peer sent (kept after it left), or what a connection sent on its main streams.
    const Recording* recording(uint64_t peer_id) const;
    const std::deque<Bytes>* main_stream_recording(uint64_t connection_id) const;
    void clear_recordings();

private:
    struct Conn;
    struct Peer;
    struct Room {
        std::string id;
        std::vector<std::shared_ptr<Peer>> peers;
    };

    explicit MediaServer(std::shared_ptr<const TokenAuthority> tokens) : tokens_(std::move(tokens)) {}

    static asio::awaitable<void> accept_loop(std::shared_ptr<MediaServer> self);
    static asio::awaitable<void> serve_connection(std::shared_ptr<MediaServer> self,
                                                  std::shared_ptr<zarn::quic::Connection> quic);
    static asio::awaitable<void> serve_session_stream(std::shared_ptr<MediaServer> self, std::shared_ptr<Conn> conn,
                                                      zarn::quic::BiStream stream);
    static asio::awaitable<void> read_datagrams(std::shared_ptr<MediaServer> self, std::shared_ptr<Conn> conn);
    static asio::awaitable<void> read_room_stream(std::shared_ptr<MediaServer> self, std::shared_ptr<Peer> peer,
                                                  zarn::quic::RecvStream recv);
    static asio::awaitable<void> write_room_stream(std::shared_ptr<Peer> peer);
    static asio::awaitable<void> send_settings_later(std::shared_ptr<zarn::quic::Connection> q,
                                                     zarn::quic::SendStream control, SettingsDelay delay);
    static asio::awaitable<void> flood_stream(std::shared_ptr<Conn> conn, std::shared_ptr<const Bulk> bulk);
    static asio::awaitable<void> flood_in_turn(std::shared_ptr<Conn> conn, std::shared_ptr<const Bulk> bulk,
                                               uint64_t streams);
    static asio::awaitable<void> send_later(std::shared_ptr<MediaServer> self, std::shared_ptr<Peer> peer, Bytes d,
                                            std::chrono::milliseconds after, uint64_t held_generation);

    // Main-stream requests; the answer to write, nullopt for none.
    asio::awaitable<std::optional<zarn::SharedBytes>> join_room(std::shared_ptr<Conn> conn, uint32_t msgid,
                                                                zarn::rpc::Bytes params);
    std::optional<zarn::SharedBytes> reconnect_token(uint32_t msgid, zarn::rpc::Bytes params);
    void handle_room_message(const std::shared_ptr<Peer>& peer, const Bytes& message);

    std::shared_ptr<Peer> find_peer(uint64_t peer_id) const;
    Recording& recording_of(uint64_t peer_id);
    void record(std::deque<Bytes>& list, const Bytes& bytes);
    void enqueue(const std::shared_ptr<Peer>& peer, zarn::SharedBytes bytes, std::optional<Pace> pace = std::nullopt);
    void broadcast(const Room& room, uint64_t except_peer, const zarn::SharedBytes& bytes);
    // Takes the peer out of its room and tells the others.
    void leave(const std::shared_ptr<Peer>& peer);
    void connection_ended(const std::shared_ptr<Conn>& conn);
    void relay(const std::shared_ptr<Peer>& sender, const Bytes& datagram);
    void send_impaired(const std::shared_ptr<Peer>& target, const Bytes& datagram);
    void send_now(const std::shared_ptr<Peer>& target, const Bytes& datagram);
    bool chance(double rate);
    uint16_t next_media_id();

    std::shared_ptr<const TokenAuthority> tokens_;
    std::shared_ptr<QuicServer> quic_;
    std::optional<zarn::quic::Executor> ex_;
    std::map<uint64_t, std::shared_ptr<Conn>> conns_;
    std::map<std::string, Room> rooms_;
    std::map<uint64_t, std::shared_ptr<Peer>> peers_;    // peers in a room
    std::map<uint16_t, uint64_t> media_owner_;           // media id -> peer id, peers in a room
    std::map<uint64_t, Recording> recordings_;           // by peer id, oldest peers dropped first
    std::map<uint64_t, zarn::token::Claims> peer_claims_;  // by peer id, for reconnect tokens
    uint64_t next_conn_id_ = 1;
    uint64_t next_peer_id_ = 1;
    uint16_t next_media_id_ = 1;
    Silences silences_;
    std::optional<std::string> refuse_joins_;
    std::optional<Pace> joined_pace_;
    uint64_t refuse_joins_bin_ = 0;
    bool end_sessions_ = false;
    std::optional<Bulk> connect_answer_;
    std::optional<SettingsDelay> settings_delay_;
    std::vector<std::weak_ptr<Peer>> unread_;  // peers whose room streams were left unread
    std::optional<std::pair<uint64_t, std::chrono::milliseconds>> read_bursts_;
    DatagramImpairment impairment_;
    std::mt19937_64 random_{0x7e57bed};
    size_t held_datagrams_ = 0;
    bool stopped_ = false;
};

}  // namespace testbed
