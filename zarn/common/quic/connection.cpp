#include "zarn/common/quic/connection.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/core/utf8.hpp"
#include "zarn/common/quic/udp_errors.hpp"
#include "zarn/common/runtime/liveness.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/process.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace zarn::quic {

using asio::ip::udp;
using runtime::Notifier;

namespace {

// Until its handshake has completed, a connection's calls into ngtcp2 drive GnuTLS, which takes
// process-wide locks of its own then (its random generator's list of threads on a thread's first
// use, the trust store's): each such call is made in a fork fence (see runtime::ForkFence).
class HandshakeFence {
public:
    explicit HandshakeFence(ngtcp2_conn* conn) {
        if (!conn || !ngtcp2_conn_get_handshake_completed(conn)) fence_.emplace();
    }

private:
    std::optional<runtime::ForkFence> fence_;
};

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// GnuTLS's random bytes. A thread's first draw makes its generator and adds it to GnuTLS's list
// of them under a process-wide lock: it is made in a fork fence, whatever called it (connection
// ids before a connection's handshake, ngtcp2's callbacks), on every thread that draws here.
// Later draws of the thread take no lock.
void random_bytes(uint8_t* dest, size_t len) {
    thread_local bool drawn = false;
    int rv;
    if (drawn) {
        rv = gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    } else {
        runtime::ForkFence fence;
        rv = gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
        drawn = true;
    }
    if (rv != 0) {
        for (size_t i = 0; i < len; ++i) dest[i] = static_cast<uint8_t>(std::rand());
    }
}

struct SockAddr {
    sockaddr_storage storage{};
    ngtcp2_socklen len = 0;
    static SockAddr of(const udp::endpoint& ep) {
        SockAddr a;
        std::memcpy(&a.storage, ep.data(), ep.size());
        a.len = static_cast<ngtcp2_socklen>(ep.size());
        return a;
    }
    ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&storage), len}; }
};

std::shared_ptr<runtime::Liveness> liveness_of(const Executor& ex) { return runtime::liveness_of(ex.context()); }

constexpr size_t kTxBuffer = 65536;
constexpr size_t kRxBuffer = 65536;
constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacketsPerFlush = 64;
constexpr uint8_t kAlertNoApplicationProtocol = 120;
constexpr const char* kTarget = "zarn_common::quic::connection";

// The largest datagram whose DATAGRAM frame (type byte, length varint, data) is at most
// `frame_max` bytes, as the peer's max_datagram_frame_size counts it; 0 when none with data fits.
size_t datagram_payload_limit(uint64_t frame_max) {
    constexpr std::array<std::pair<uint64_t, uint64_t>, 4> kVarints{
        {{1, 63}, {2, 16383}, {4, 1073741823}, {8, 4611686018427387903}}};  // length, largest value
    uint64_t best = 0;
    for (const auto& [length, largest] : kVarints) {
        if (frame_max < 1 + length) break;
        best = std::max(best, std::min(frame_max - 1 - length, largest));
    }
    return static_cast<size_t>(std::min<uint64_t>(best, SIZE_MAX));
}

// The QUIC stack's allocator for one connection: the C heap, every block with a header in front
// of it that keeps its size and links it into the connection's list of live blocks, its size
// added to the connection's count. The stack does not give back every block it takes: a few
// that it allocates while writing retransmitted stream data can outlive ngtcp2_conn_del (four
// blocks, about 1 KB, on a connection that retransmitted on a busy machine; lost frames of many
// small pieces each leave them every time, see the test StreamDataLostInManySmallPiecesArrivesWhole).
// Whatever is still listed once the connection is deleted is freed then (`StackMemory::release`).
struct StackBlock {
    StackBlock* prev;
    StackBlock* next;
    size_t size;
};
constexpr size_t kMemHeader = (sizeof(StackBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                              alignof(std::max_align_t);

struct StackMemory {
    size_t bytes = 0;  // what the live blocks hold, headers not counted
    StackBlock* blocks = nullptr;

    void link(StackBlock* b) {
        b->prev = nullptr;
        b->next = blocks;
        if (blocks) blocks->prev = b;
        blocks = b;
        bytes += b->size;
    }
    void unlink(StackBlock* b) {
        (b->prev ? b->prev->next : blocks) = b->next;
        if (b->next) b->next->prev = b->prev;
        bytes -= b->size;
    }
    // Frees the blocks left once the stack is done with the connection; how many there were.
    size_t release() {
        size_t n = 0;
        while (blocks) {
            StackBlock* b = blocks;
            unlink(b);
            std::free(b);
            ++n;
        }
        return n;
    }
};

StackBlock* block_of(void* ptr) { return reinterpret_cast<StackBlock*>(static_cast<uint8_t*>(ptr) - kMemHeader); }
void* data_of(StackBlock* b) { return reinterpret_cast<uint8_t*>(b) + kMemHeader; }

void* counted_malloc(size_t size, void* memory) {
    if (size > SIZE_MAX - kMemHeader) return nullptr;
    auto* b = static_cast<StackBlock*>(std::malloc(kMemHeader + size));
    if (!b) return nullptr;
    b->size = size;
    static_cast<StackMemory*>(memory)->link(b);
    return data_of(b);
}

void counted_free(void* ptr, void* memory) {
    if (!ptr) return;
    StackBlock* b = block_of(ptr);
    static_cast<StackMemory*>(memory)->unlink(b);
    std::free(b);
}

void* counted_calloc(size_t nmemb, size_t size, void* memory) {
    if (size != 0 && nmemb > (SIZE_MAX - kMemHeader) / size) return nullptr;
    void* p = counted_malloc(nmemb * size, memory);
    if (p) std::memset(p, 0, nmemb * size);
    return p;
}

void* counted_realloc(void* ptr, size_t size, void* memory) {
    if (!ptr) return counted_malloc(size, memory);
    if (size == 0) {
        counted_free(ptr, memory);
        return nullptr;
    }
    if (size > SIZE_MAX - kMemHeader) return nullptr;
    auto* m = static_cast<StackMemory*>(memory);
    StackBlock* b = block_of(ptr);
    m->unlink(b);
    auto* q = static_cast<StackBlock*>(std::realloc(b, kMemHeader + size));
    if (!q) {
        m->link(b);  // the old block stays the stack's
        return nullptr;
    }
    q->size = size;
    m->link(q);
    return data_of(q);
}

// The frame filter of the server connection whose packets are being written on this thread
// (see ServerSetup::frame_filter); null almost always. Only connections with a filter slot
// encrypt through encrypt_filtered.
thread_local const FrameFilter* active_frame_filter = nullptr;

int encrypt_filtered(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen) {
    if (!active_frame_filter)
        return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    try {
        Bytes frames(plaintext, plaintext + plaintextlen);
        (*active_frame_filter)(frames);
        return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, frames.data(), plaintextlen, nonce, noncelen, aad,
                                        aadlen);
    } catch (...) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

// Sets the frame filter of a connection for the packets written while it lives.
class FrameFilterScope {
public:
    explicit FrameFilterScope(const std::shared_ptr<FrameFilter>& slot) : saved_(active_frame_filter) {
        if (slot && *slot) active_frame_filter = slot.get();
    }
    ~FrameFilterScope() { active_frame_filter = saved_; }
    FrameFilterScope(const FrameFilterScope&) = delete;
    FrameFilterScope& operator=(const FrameFilterScope&) = delete;

private:
    const FrameFilter* saved_;
};

}  // namespace

struct StreamState {
    int64_t id = 0;
    Notifier notifier;
    // receiving
    Bytes rbuf;
    size_t rpos = 0;
    bool fin_received = false;
    std::optional<uint64_t> reset_code;  // RESET_STREAM from the peer
    bool read_stopped = false;           // we sent STOP_SENDING
    // sending: chunks stay until acknowledged, `handed` is the send cursor
    std::deque<Bytes> chunks;
    uint64_t chunks_base = 0;  // stream offset of chunks.front()
    uint64_t queued = 0, handed = 0, acked = 0;
    size_t cur_chunk = 0, cur_off = 0;
    bool fin_requested = false, fin_sent = false;
    bool peer_stopped = false;          // the peer sent STOP_SENDING
    std::optional<uint64_t> stop_code;  // its code, once the stack reported it
    bool reset_sent = false;
    bool blocked = false, in_send_queue = false;
    bool in_unsent = false;  // listed in ConnectionImpl::unsent
    bool closed = false;     // the QUIC stack has closed the stream

    size_t readable() const { return rbuf.size() - rpos; }
    // The send half may still be stopped by the peer: data or FIN may still go out.
    bool send_half_live() const { return !reset_sent && !fin_sent && !peer_stopped && !closed; }
    // Bytes or a FIN wait to be handed to the stack (a writer may be waiting for them).
    bool has_unsent() const {
        return !reset_sent && !peer_stopped && !closed && (handed < queued || (fin_requested && !fin_sent));
    }
    bool wants_send() const { return !blocked && has_unsent(); }
};

struct ConnectionImpl : runtime::Releasable, std::enable_shared_from_this<ConnectionImpl> {
    enum class Phase { Handshaking, Established, Closing, Draining, Terminated };

    explicit ConnectionImpl(Executor e)
        : ex(e), live(liveness_of(e)), timer(std::make_unique<asio::steady_timer>(e)) {
        mem = ngtcp2_mem{&stack_memory, counted_malloc, counted_free, counted_calloc, counted_realloc};
    }
    ~ConnectionImpl() {
        if (conn) ngtcp2_conn_del(conn);
        if (const size_t left = stack_memory.release(); left > 0)
            ZARN_DEBUG(kTarget, "freed {} blocks that the QUIC stack left behind", left);
        if (session) gnutls_deinit(session);
    }

    Executor ex;
    std::shared_ptr<runtime::Liveness> live;
    // What the QUIC stack has allocated for `conn` through `mem`. Both outlive `conn`, which
    // the destructor's body deletes.
    StackMemory stack_memory;
    ngtcp2_mem mem{};
    std::shared_ptr<FrameFilter> frame_filter;  // a server's test seam (ServerSetup::frame_filter)
    std::shared_ptr<udp::socket> socket;
    bool server = false;
    // A client's socket connected to the remote address: it sends with send() and hears of
    // the ICMP errors that the remote host sends back.
    bool connected = false;
    // Set when the handshake ended because the remote port is unreachable.
    std::optional<std::error_code> unreachable;
    udp::endpoint remote, local;
    SockAddr remote_sa, local_sa;
    std::unique_ptr<asio::steady_timer> timer;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ClientTlsSession tls;
    std::vector<std::string> alpn_wanted;
    TransportConfig cfg;
    std::function<void()> on_terminated;

    Phase phase = Phase::Handshaking;
    std::optional<ConnectionError> error;
    std::optional<ConnectionError> pending_local_error;
    bool got_stateless_reset = false;
    // A packet arrived since the last flush: it may have carried STOP_SENDING, which the
    // stack reports to no callback (see send_half_shut).
    bool recheck_stops = false;
    // Wakes the waiters on the connection's state: handshake, streams to open or accept,
    // closed(). Received datagrams wake only `datagram_notifier`; the end wakes both.
    Notifier notifier;
    Notifier datagram_notifier;
    // Moves when the peer acknowledges stream data, when a stream closes and at the end.
    Notifier delivery_notifier;
    uint64_t stream_bytes_acked = 0;

    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams;
    std::deque<std::shared_ptr<StreamState>> incoming_bi, incoming_uni;
    std::deque<int64_t> send_queue;
    // Streams that had bytes or a FIN unsent when last looked at: the only ones whose
    // stopped send half must be noticed before their next write (see flush). Entries whose
    // stream has gone or sent everything are dropped when the list is next walked.
    std::vector<int64_t> unsent;

    std::deque<Bytes> rx_dgrams;
    size_t rx_dgram_bytes = 0;
    struct QueuedDatagram {
        Bytes data;
        std::chrono::steady_clock::time_point queued;
    };
    std::mutex tx_mutex;  // guards tx_dgrams, tx_expired, tx_refused, shared_error
    // Datagrams to send, oldest first; at most cfg.datagram_send_queue, none older than
    // cfg.datagram_max_age once trimmed (trim_tx_locked runs on every push and every take).
    std::deque<QueuedDatagram> tx_dgrams;
    uint64_t tx_expired = 0;
    uint64_t tx_refused = 0;
    std::optional<ConnectionError> shared_error;
    std::atomic<bool> flush_posted{false};
    std::atomic<size_t> max_dgram{0};
    // The peer's max_datagram_frame_size transport parameter, kept when the handshake completes.
    uint64_t peer_dgram_frame_max = 0;
    std::atomic<bool> established{false};
    uint64_t next_dgram_id = 0;

    Stats st;
    Bytes close_packet;
    std::vector<uint8_t> reset_secret;  // server: what its reset tokens are derived from
    std::vector<uint8_t> txbuf = std::vector<uint8_t>(kTxBuffer);
    std::vector<uint8_t> rxbuf = std::vector<uint8_t>(kRxBuffer);
    std::string alpn;

    // ---- setup ----------------------------------------------------------------------

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnectionImpl*>(ref->user_data)->conn;
    }

    void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        settings.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
        settings.max_window = cfg.max_connection_window;
        settings.max_stream_window = cfg.max_stream_window;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = cfg.stream_window;
        params.initial_max_stream_data_bidi_remote = cfg.stream_window;
        params.initial_max_stream_data_uni = cfg.stream_window;
        params.initial_max_data = cfg.connection_window;
        params.initial_max_streams_bidi = cfg.max_streams_bidi;
        params.initial_max_streams_uni = cfg.max_streams_uni;
        params.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
        params.max_datagram_frame_size = cfg.max_datagram_frame_size;
    }

    void apply_keep_alive() {
        if (cfg.keep_alive.count() > 0)
            ngtcp2_conn_set_keep_alive_timeout(conn,
                                               static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS);
    }

    static void fill_callbacks(ngtcp2_callbacks& cb, bool is_server, bool filtered = false) {
        std::memset(&cb, 0, sizeof cb);
        if (is_server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = filtered ? encrypt_filtered : ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) -> int {
            cid->datalen = cidlen;
            random_bytes(cid->data, cidlen);
            return self(ud)->reset_token(*cid, token) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* ud) -> int { return self(ud)->on_handshake_completed(); };
        cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*) -> int { return self(ud)->on_stream_data(flags, id, data, len); };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                                         void*) -> int { return self(ud)->on_acked(id, offset, len); };
        cb.stream_open = [](ngtcp2_conn*, int64_t id, void* ud) -> int { return self(ud)->on_stream_open(id); };
        cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) -> int {
            return self(ud)->on_stream_close(id, flags, code);
        };
        cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) -> int {
            return self(ud)->on_stream_reset(id, code);
        };
        cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* ud) -> int {
            self(ud)->notifier.notify();
            return 0;
        };
        cb.extend_max_local_streams_uni = cb.extend_max_local_streams_bidi;
        cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
            return self(ud)->on_extend_stream_data(id);
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) -> int {
            return self(ud)->on_datagram(data, len);
        };
        cb.ack_datagram = [](ngtcp2_conn*, uint64_t, void* ud) -> int {
            ++self(ud)->st.datagrams_acked;
            return 0;
        };
        cb.lost_datagram = [](ngtcp2_conn*, uint64_t, void* ud) -> int {
            ++self(ud)->st.datagrams_lost;
            return 0;
        };
        cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) -> int {
            self(ud)->got_stateless_reset = true;
            return 0;
        };
    }

    static ConnectionImpl* self(void* ud) { return static_cast<ConnectionImpl*>(ud); }

    // The stateless reset token of one of this endpoint's connection ids.
    bool reset_token(const ngtcp2_cid& cid, uint8_t* token) const {
        if (reset_secret.empty()) {
            random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return true;
        }
        return ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) ==
               0;
    }

    // ---- callbacks: they only record and wake, never write ----------------------------

    int on_handshake_completed() noexcept {
        try {
            alpn = selected_alpn(session);
            if (!alpn_wanted.empty() &&
                std::find(alpn_wanted.begin(), alpn_wanted.end(), alpn) == alpn_wanted.end()) {
                std::string why = alpn.empty() ? "peer selected no application protocol"
                                               : "peer selected unsupported application protocol \"" + alpn + "\"";
                pending_local_error = ConnectionError{ConnectionError::Kind::TransportError,
                                                      NGTCP2_CRYPTO_ERROR | kAlertNoApplicationProtocol, 0, why};
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            phase = Phase::Established;
            if (auto* remote_params = ngtcp2_conn_get_remote_transport_params(conn)) {
                peer_dgram_frame_max = remote_params->max_datagram_frame_size;
            }
            // The limit first: a datagram submitted once `established` shows is judged by it.
            update_max_datagram();
            established = true;
            notifier.notify();
            return 0;
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    std::shared_ptr<StreamState> find_stream(int64_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }

    std::shared_ptr<StreamState> add_stream(int64_t id) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        streams[id] = s;
        return s;
    }

    int on_stream_open(int64_t id) noexcept {
        try {
            auto s = add_stream(id);
            (ngtcp2_is_bidi_stream(id) ? incoming_bi : incoming_uni).push_back(std::move(s));
            notifier.notify();
            return 0;
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    int on_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) noexcept {
        try {
            auto s = find_stream(id);
            if (!s) return 0;
            st.stream_bytes_received += len;
            // After STOP_SENDING the stack returns later bytes to the window itself.
            if (s->read_stopped) return 0;
            s->rbuf.insert(s->rbuf.end(), data, data + len);
            if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
            s->notifier.notify();
            return 0;
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    int on_acked(int64_t id, uint64_t offset, uint64_t len) noexcept {
        stream_bytes_acked += len;
        delivery_notifier.notify();
        auto s = find_stream(id);
        if (!s) return 0;
        s->acked = std::max(s->acked, offset + len);
        while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
               s->cur_chunk > 0) {
            s->chunks_base += s->chunks.front().size();
            s->chunks.pop_front();
            --s->cur_chunk;
        }
        return 0;
    }

    int on_stream_close(int64_t id, uint32_t flags, uint64_t code) noexcept {
        auto s = find_stream(id);
        if (s) {
            // The stack answers a peer's STOP_SENDING by itself and reports its code only here:
            // a code that neither side's reset nor our own stop explains is the peer's stop.
            bool sending_open = !s->reset_sent && !(s->fin_sent && s->acked >= s->queued);
            if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && sending_open && !s->read_stopped &&
                !s->reset_code && !s->stop_code) {
                s->peer_stopped = true;
                s->stop_code = code;
            }
            s->closed = true;
            s->notifier.notify();
            streams.erase(id);
            delivery_notifier.notify();
        }
        if (!ngtcp2_conn_is_local_stream(conn, id)) {
            if (ngtcp2_is_bidi_stream(id))
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            else
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
        return 0;
    }

    int on_stream_reset(int64_t id, uint64_t code) noexcept {
        if (auto s = find_stream(id)) {
            // The stack returns what it has not handed over; what waits unread here is ours.
            s->reset_code = code;
            give_back_unread(*s);
            s->notifier.notify();
        }
        return 0;
    }

    // Drops the bytes of `s` that were received but not read, and returns them to the
    // connection's window (the stream's own window no longer matters once it is given up).
    void give_back_unread(StreamState& s) {
        size_t unread = s.readable();
        Bytes().swap(s.rbuf);
        s.rpos = 0;
        if (unread && conn && phase < Phase::Closing) {
            ngtcp2_conn_extend_max_offset(conn, unread);
            schedule_flush();
        }
    }

    // Gives the receive half of `s` up: no more buffering, unread bytes go back to the
    // connection's window, and STOP_SENDING asks the peer to stop (the stack returns the
    // credit of whatever still arrives).
    void abandon_recv(StreamState& s, uint64_t code) {
        if (s.read_stopped) return;
        s.read_stopped = true;
        give_back_unread(s);
        if (!s.closed && !s.reset_code && conn && phase < Phase::Closing) {
            ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
            schedule_flush();
        }
        s.notifier.notify();
    }

    // The last copy of a RecvStream went away, maybe on another thread or while the
    // context shuts down.
    static void release_recv(const std::shared_ptr<ConnectionImpl>& impl, std::shared_ptr<StreamState> s) {
        if (impl->ex.running_in_this_thread()) {
            impl->abandon_recv(*s, 0);
            return;
        }
        impl->post_if_alive([impl, s = std::move(s)] { impl->abandon_recv(*s, 0); });
    }

    // ngtcp2 answers a peer's STOP_SENDING by itself and tells no callback until the whole
    // stream has closed. Its stream write checks the stream's state before anything else;
    // a vector longer than any stream may carry then makes it return without writing.
    bool send_half_shut(const StreamState& s) {
        const ngtcp2_vec too_long{nullptr, SIZE_MAX};
        ngtcp2_ssize ndatalen = 0;
        auto rv = ngtcp2_conn_writev_stream(conn, nullptr, nullptr, txbuf.data(), txbuf.size(), &ndatalen,
                                            NGTCP2_WRITE_STREAM_FLAG_NONE, s.id, &too_long, 1, now_ts());
        return rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND;
    }

    bool has_send_half(int64_t id) const {
        return ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id);
    }

    // Every byte written on a live send half, and every finish asked for, has gone out and
    // the peer has acknowledged the bytes.
    bool streams_delivered() const {
        if (error || !conn) return true;
        for (const auto& [id, s] : streams) {
            if (!has_send_half(id) || s->reset_sent || s->peer_stopped || s->closed) continue;
            if (s->acked < s->queued || (s->fin_requested && !s->fin_sent)) return false;
        }
        return true;
    }

    // Marks the send half of `s` stopped when the peer has stopped it; true when it is.
    bool check_stopped(StreamState& s) {
        if (s.peer_stopped) return true;
        if (!conn || phase != Phase::Established || !s.send_half_live() || !has_send_half(s.id)) return false;
        if (!send_half_shut(s)) return false;
        mark_peer_stopped(s);
        return true;
    }

    // Nothing more goes out on a stopped send half: its writers wake and fail. The chunks
    // stay, since the stack may still read the bytes of packets it has sent.
    void mark_peer_stopped(StreamState& s) {
        s.peer_stopped = true;
        s.notifier.notify();
    }

    // Looks for stopped send halves among the streams with something unsent, and forgets
    // those that have nothing unsent any more. The others need no look: a stream with
    // nothing unsent has no writer waiting, and its next write or finish looks itself.
    void recheck_unsent() {
        size_t kept = 0;
        for (int64_t id : unsent) {
            auto s = find_stream(id);
            if (!s) continue;
            if (s->has_unsent()) check_stopped(*s);
            if (!s->has_unsent()) {
                s->in_unsent = false;
                continue;
            }
            unsent[kept++] = id;
        }
        unsent.resize(kept);
    }

    int on_extend_stream_data(int64_t id) noexcept {
        try {
            if (auto s = find_stream(id)) {
                s->blocked = false;
                enqueue_send(*s);
            }
            return 0;
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    int on_datagram(const uint8_t* data, size_t len) noexcept {
        try {
            ++st.datagrams_received;
            rx_dgrams.emplace_back(data, data + len);
            rx_dgram_bytes += len;
            while (rx_dgram_bytes > cfg.datagram_receive_buffer && rx_dgrams.size() > 1) {
                rx_dgram_bytes -= rx_dgrams.front().size();
                rx_dgrams.pop_front();
                ++st.datagrams_rx_dropped;
            }
            datagram_notifier.notify();
            return 0;
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    // ---- packets in -----------------------------------------------------------------

    void on_packet(const uint8_t* data, size_t len) {
        if (phase == Phase::Terminated) return;
        ++st.udp_rx_datagrams;
        st.udp_rx_bytes += len;
        if (phase == Phase::Closing) {
            if (!close_packet.empty()) send_packet(close_packet.data(), close_packet.size());
            return;
        }
        if (phase == Phase::Draining) return;
        ngtcp2_path path{local_sa.addr(), remote_sa.addr(), nullptr};
        ngtcp2_pkt_info pi{};
        int rv;
        {
            HandshakeFence fence(conn);
            rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
        }
        if (rv != 0) {
            on_conn_error(rv);
            return;
        }
        recheck_stops = true;
        if (stack_memory.bytes > cfg.max_connection_window + kMaxStoppedStreamBytes) check_given_up_streams();
    }

    // The stack holds more than flow control lets open streams make it hold: what it holds
    // beyond that are the out-of-order bytes of receive halves given up before their end
    // (stopped by us, or reset by the peer), whose credit it has handed back but which it
    // keeps until the stream closes. Past the bound the connection goes; a peer that answers
    // STOP_SENDING ends such streams within a round trip.
    void check_given_up_streams() {
        size_t given_up = 0;
        for (const auto& [id, s] : streams)
            if ((s->read_stopped && !s->fin_received) || s->reset_code) ++given_up;
        if (given_up == 0) return;
        ZARN_WARN(kTarget, "closing the connection: the QUIC stack holds {} bytes, {} of its streams are given up "
                  "but not ended", stack_memory.bytes, given_up);
        close_as(ConnectionError{ConnectionError::Kind::LocallyClosed, kExcessiveLoadCode, 0, kStoppedStreamsReason},
                 kExcessiveLoadCode, kStoppedStreamsReason);
    }

    // Ends the connection after a failure reported by ngtcp2.
    void on_conn_error(int rv) {
        if (phase >= Phase::Closing) return;
        switch (rv) {
            case NGTCP2_ERR_DRAINING: {
                ngtcp2_connection_close_error ccerr;
                ngtcp2_conn_get_connection_close_error(conn, &ccerr);
                set_error(got_stateless_reset ? ConnectionError::of(ConnectionError::Kind::Reset) : peer_error(ccerr));
                enter_end_period(Phase::Draining);
                return;
            }
            case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
                set_error(ConnectionError::of(ConnectionError::Kind::VersionMismatch));
                terminate();
                return;
            case NGTCP2_ERR_IDLE_CLOSE:
            case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
                set_error(ConnectionError::of(ConnectionError::Kind::TimedOut));
                terminate();
                return;
            case NGTCP2_ERR_DROP_CONN:
                set_error(ConnectionError{ConnectionError::Kind::TransportError, 0x1, 0, ngtcp2_strerror(rv)});
                terminate();
                return;
            default:
                break;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ConnectionError e;
        if (rv == NGTCP2_ERR_CALLBACK_FAILURE && pending_local_error) {
            e = *pending_local_error;
        } else if (rv == NGTCP2_ERR_CRYPTO) {
            uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            std::string why = tls.failure;
            if (why.empty()) {
                const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
                why = name ? name : "TLS handshake failed";
            }
            e = ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_CRYPTO_ERROR | alert, 0, why};
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
            e = ConnectionError{ConnectionError::Kind::TransportError, ccerr.error_code, 0, ngtcp2_strerror(rv)};
        }
        ngtcp2_connection_close_error_set_transport_error(
            &ccerr, e.code, reinterpret_cast<const uint8_t*>(e.reason.data()), e.reason.size());
        set_error(e);
        // The closing period answers the peer's packets with the close again.
        if (send_close(ccerr))
            enter_end_period(Phase::Closing);
        else
            terminate();
    }

    static ConnectionError peer_error(const ngtcp2_connection_close_error& c) {
        // The peer's bytes, made valid UTF-8 here: the reason travels on in error texts.
        std::string reason = core::utf8_lossy(std::span(c.reason, c.reason ? c.reasonlen : 0));
        switch (c.type) {
            case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
                return ConnectionError{ConnectionError::Kind::ApplicationClosed, c.error_code, 0, reason};
            case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
                return ConnectionError::of(ConnectionError::Kind::VersionMismatch);
            case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
                return ConnectionError::of(ConnectionError::Kind::TimedOut);
            default:
                return ConnectionError{ConnectionError::Kind::ConnectionClosed, c.error_code, c.frame_type, reason};
        }
    }

    // ---- ending ---------------------------------------------------------------------

    void set_error(ConnectionError e) {
        if (error) return;
        error = e;
        established = false;
        {
            std::lock_guard lock(tx_mutex);
            shared_error = e;
            st.datagrams_dropped += tx_dgrams.size();
            tx_dgrams.clear();
        }
        notifier.notify();
        datagram_notifier.notify();
        delivery_notifier.notify();
        for (auto& [id, s] : streams) s->notifier.notify();
        for (auto& s : incoming_bi) s->notifier.notify();
        for (auto& s : incoming_uni) s->notifier.notify();
    }

    // Sends CONNECTION_CLOSE and keeps the packet, should a closing period follow; false
    // when nothing could be written.
    bool send_close(const ngtcp2_connection_close_error& ccerr) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf.data(), txbuf.size(), &ccerr, now_ts());
        if (n <= 0) return false;
        close_packet.assign(txbuf.data(), txbuf.data() + n);
        send_packet(close_packet.data(), close_packet.size());
        return true;
    }

    void enter_end_period(Phase p) {
        phase = p;
        auto pto = ngtcp2_conn_get_pto(conn);
        timer->expires_after(std::chrono::nanoseconds(3 * pto));
        timer->async_wait([self = shared_from_this()](std::error_code ec) {
            if (!ec) self->terminate();
        });
    }

    void terminate() {
        if (phase == Phase::Terminated) return;
        if (!error) set_error(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
        phase = Phase::Terminated;
        if (timer) timer->cancel();
        if (!server && socket) {
            std::error_code ec;
            socket->close(ec);
        }
        if (on_terminated) {
            auto cb = std::move(on_terminated);
            on_terminated = nullptr;
            cb();
        }
        notifier.notify();
    }

    // The application is done with the connection: the close goes out once and nothing is
    // kept for a closing period, whatever the peer does. A closing or draining period that
    // an error or the peer started ends here too.
    void close(uint64_t code, std::string_view reason) {
        close_as(ConnectionError{ConnectionError::Kind::LocallyClosed, code, 0, std::string(reason)}, code, reason);
    }

    // The same, with the error that the connection's waiters see.
    void close_as(ConnectionError e, uint64_t code, std::string_view reason) {
        if (phase == Phase::Terminated) return;
        if (phase < Phase::Closing) {
            set_error(std::move(e));
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_set_application_error(
                &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
            send_close(ccerr);
        }
        terminate();
    }

    // ---- packets out ----------------------------------------------------------------

    void send_packet(const uint8_t* data, size_t len) {
        if (!socket) return;
        std::error_code ec;
        send_udp(data, len, ec);
        // A port unreachable reported by this send cost the packet: it ends a handshake, and
        // later the packet goes out once more (the report is consumed).
        if (ec && on_socket_error(ec)) return;
        if (ec && is_port_unreachable(ec)) send_udp(data, len, ec);
        if (!ec) {
            ++st.udp_tx_datagrams;
            st.udp_tx_bytes += len;
        }
    }

    void send_udp(const uint8_t* data, size_t len, std::error_code& ec) {
        if (connected)
            socket->send(asio::buffer(data, len), 0, ec);
        else
            socket->send_to(asio::buffer(data, len), remote, 0, ec);
    }

    // An error of the client's socket. A port unreachable during the handshake ends the
    // connection at once: nothing listens at the remote address, and waiting for the handshake
    // timeout would only delay the failure. Later ones are left to the idle timeout, since the
    // peer has proven it is there. True when the connection ended here.
    bool on_socket_error(const std::error_code& ec) {
        if (server || !is_port_unreachable(ec) || phase != Phase::Handshaking || error) return false;
        unreachable = port_unreachable_error();
        set_error(ConnectionError::of(ConnectionError::Kind::LocallyClosed));
        terminate();
        return true;
    }

    void register_liveness() { live->enlist(std::weak_ptr<runtime::Releasable>(shared_from_this())); }

    // The context is shutting down: nothing of it may be touched afterwards.
    void release_io() override {
        // No wake-ups: the waiters go away with the context.
        if (!error) error = ConnectionError::of(ConnectionError::Kind::LocallyClosed);
        {
            std::lock_guard lock(tx_mutex);
            if (!shared_error) shared_error = error;
        }
        phase = Phase::Terminated;
        timer.reset();
        socket.reset();
        on_terminated = nullptr;
    }

    // Runs `f` on the executor unless its io_context is going away (any thread).
    template <class F>
    void post_if_alive(F&& f) {
        std::lock_guard lock(live->mutex);
        if (live->alive) asio::post(ex, std::forward<F>(f));
    }

    void schedule_flush() {
        if (flush_posted.exchange(true)) return;
        post_if_alive([self = shared_from_this()] {
            self->flush_posted = false;
            self->flush();
        });
    }

    void enqueue_send(StreamState& s) {
        if (!s.in_unsent && s.has_unsent()) {
            s.in_unsent = true;
            unsent.push_back(s.id);
        }
        if (s.in_send_queue || !s.wants_send()) return;
        s.in_send_queue = true;
        send_queue.push_back(s.id);
        schedule_flush();
    }

    void update_max_datagram() {
        if (!conn || phase != Phase::Established) return;
        auto* remote_params = ngtcp2_conn_get_remote_transport_params(conn);
        uint64_t frame_max = remote_params ? remote_params->max_datagram_frame_size : 0;
        if (frame_max == 0) {
            max_dgram = 0;
            return;
        }
        size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
        const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
        // short header (flags, connection id, packet number), AEAD tag, frame type and length
        size_t overhead = 1 + (dcid ? dcid->datalen : NGTCP2_MAX_CIDLEN) + 4 + 16 + 1 + 4;
        size_t by_packet = udp > overhead ? udp - overhead : 0;
        size_t by_frame = datagram_payload_limit(frame_max);
        max_dgram = std::min(by_packet, by_frame);
    }

    // Moves the send cursor of `s` forward by `n` bytes handed to the QUIC stack.
    void advance(StreamState& s, size_t n) {
        s.handed += n;
        st.stream_bytes_sent += n;
        while (n > 0 && s.cur_chunk < s.chunks.size()) {
            size_t left = s.chunks[s.cur_chunk].size() - s.cur_off;
            size_t take = std::min(left, n);
            s.cur_off += take;
            n -= take;
            if (s.cur_off == s.chunks[s.cur_chunk].size()) {
                ++s.cur_chunk;
                s.cur_off = 0;
            }
        }
        s.notifier.notify();
    }

    // The write loop: packs stream data and datagrams into packets until nothing more can
    // be sent now, then arms the expiry timer.
    void flush() {
        if (phase >= Phase::Closing || !conn) return;
        HandshakeFence fence(conn);
        FrameFilterScope filter_scope(frame_filter);
        if (recheck_stops) {
            recheck_stops = false;
            recheck_unsent();
        }
        update_max_datagram();
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto ts = now_ts();
        size_t destlen = std::min(txbuf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
        size_t packets = 0;
        size_t max_packets = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn) / destlen, 1, kMaxPacketsPerFlush);
        while (packets < max_packets) {
            ngtcp2_ssize nwrite = 0;
            std::optional<QueuedDatagram> d;
            if (phase == Phase::Established) d = take_datagram();
            if (d) {
                if (const size_t max = max_dgram.load(); max == 0 || d->data.size() > max) {
                    std::lock_guard lock(tx_mutex);
                    ++tx_refused;
                    continue;
                }
                ngtcp2_vec v{d->data.data(), d->data.size()};
                // An empty datagram is a frame with no data vector: ngtcp2 refuses empty vectors.
                size_t vcnt = d->data.empty() ? 0 : 1;
                int accepted = 0;
                nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, txbuf.data(), destlen, &accepted,
                                                     NGTCP2_WRITE_DATAGRAM_FLAG_MORE, next_dgram_id, &v, vcnt, ts);
                if (accepted) {
                    ++next_dgram_id;
                    ++st.datagrams_sent;
                }
                if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
                if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                    // The stack's own judgement that the peer cannot take it: counted as refused too.
                    if (!accepted) {
                        std::lock_guard lock(tx_mutex);
                        ++tx_refused;
                    }
                    continue;
                }
                if (nwrite < 0) {
                    on_conn_error(static_cast<int>(nwrite));
                    return;
                }
                // Not in this packet: it waits at the front of the queue (ageing as it waits).
                if (!accepted) put_back_datagram(std::move(*d));
                if (nwrite == 0) break;  // congestion: the timer or an ACK resumes
            } else {
                std::shared_ptr<StreamState> s;
                while (!send_queue.empty() && !s) {
                    auto found = find_stream(send_queue.front());
                    if (found && found->wants_send()) {
                        s = found;
                    } else {
                        if (found) found->in_send_queue = false;
                        send_queue.pop_front();
                    }
                }
                int64_t sid = -1;
                std::array<ngtcp2_vec, 16> vecs;
                size_t nvec = 0;
                uint32_t flags = 0;
                uint64_t offered = 0;
                if (s) {
                    sid = s->id;
                    size_t ci = s->cur_chunk, off = s->cur_off;
                    while (ci < s->chunks.size() && nvec < vecs.size()) {
                        auto& c = s->chunks[ci];
                        vecs[nvec++] = ngtcp2_vec{c.data() + off, c.size() - off};
                        offered += c.size() - off;
                        ++ci;
                        off = 0;
                    }
                    flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
                    if (s->fin_requested && s->handed + offered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
                }
                ngtcp2_ssize ndatalen = -1;
                nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, txbuf.data(), destlen, &ndatalen, flags, sid,
                                                   nvec ? vecs.data() : nullptr, nvec, ts);
                if (s && ndatalen >= 0) {
                    advance(*s, static_cast<size_t>(ndatalen));
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == offered)
                        s->fin_sent = true;
                }
                if (nwrite < 0) {
                    if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                        rotate(s);
                        continue;
                    }
                    if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                        s->blocked = true;
                        rotate(s);
                        continue;
                    }
                    if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                        // We did not reset it ourselves: the peer stopped it.
                        mark_peer_stopped(*s);
                        rotate(s);
                        continue;
                    }
                    on_conn_error(static_cast<int>(nwrite));
                    return;
                }
                if (s) rotate(s);
                if (nwrite == 0) break;
            }
            send_packet(txbuf.data(), static_cast<size_t>(nwrite));
            if (phase == Phase::Terminated) return;
            ++packets;
        }
        if (packets == max_packets) {
            // A full burst: pace what follows. Small flushes (voice datagrams, RPC messages)
            // are not paced, so a timer never delays them; neither is anything before the
            // first RTT sample, when the pacing rate comes from the initial RTT guess and
            // stalls the handshake.
            ngtcp2_conn_stat cs;
            ngtcp2_conn_get_conn_stat(conn, &cs);
            if (cs.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn, ts);
            schedule_flush();
        }
        arm_timer();
    }

    // Drops what has waited too long, then what a full queue cannot hold, oldest first.
    void trim_tx_locked(std::chrono::steady_clock::time_point now) {
        while (!tx_dgrams.empty() && (tx_dgrams.size() > cfg.datagram_send_queue ||
                                      now - tx_dgrams.front().queued > cfg.datagram_max_age)) {
            tx_dgrams.pop_front();
            ++tx_expired;
        }
    }

    std::optional<QueuedDatagram> take_datagram() {
        std::lock_guard lock(tx_mutex);
        trim_tx_locked(std::chrono::steady_clock::now());
        if (tx_dgrams.empty()) return std::nullopt;
        QueuedDatagram d = std::move(tx_dgrams.front());
        tx_dgrams.pop_front();
        return d;
    }

    void put_back_datagram(QueuedDatagram d) {
        std::lock_guard lock(tx_mutex);
        if (shared_error) return;
        tx_dgrams.push_front(std::move(d));
        trim_tx_locked(std::chrono::steady_clock::now());
    }

    // Puts a stream that still has something to send at the back of the send queue.
    void rotate(const std::shared_ptr<StreamState>& s) {
        if (!s) return;
        if (!send_queue.empty() && send_queue.front() == s->id) send_queue.pop_front();
        s->in_send_queue = false;
        if (s->wants_send()) {
            s->in_send_queue = true;
            send_queue.push_back(s->id);
        }
    }

    void arm_timer() {
        if (phase >= Phase::Closing || !conn) return;
        auto expiry = ngtcp2_conn_get_expiry(conn);
        if (expiry == UINT64_MAX) {
            if (timer) timer->cancel();
            return;
        }
        timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
        timer->async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec) return;
            self->on_expiry();
        });
    }

    void on_expiry() {
        if (phase >= Phase::Closing) return;
        int rv;
        {
            HandshakeFence fence(conn);
            rv = ngtcp2_conn_handle_expiry(conn, now_ts());
        }
        if (rv != 0) {
            on_conn_error(rv);
            return;
        }
        flush();
    }

    // ---- the client's receive loop --------------------------------------------------

    static asio::awaitable<void> recv_loop(std::shared_ptr<ConnectionImpl> self) {
        udp::endpoint from;
        while (self->phase != Phase::Terminated) {
            std::error_code ec;
            size_t n = co_await self->socket->async_receive_from(asio::buffer(self->rxbuf), from,
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !self->socket->is_open()) break;
                self->on_socket_error(ec);
                continue;
            }
            if (from == self->remote) self->on_packet(self->rxbuf.data(), n);
            for (int i = 0; i < 63 && self->phase != Phase::Terminated; ++i) {
                n = self->socket->receive_from(asio::buffer(self->rxbuf), from, 0, ec);
                if (ec) {
                    self->on_socket_error(ec);
                    break;
                }
                if (from == self->remote) self->on_packet(self->rxbuf.data(), n);
            }
            // The answer waits until the readers that the batch woke have run, so that
            // the ACKs and what the readers send go out in one flush, after the hand-over.
            self->schedule_flush();
        }
    }
};

// ---------------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {
    impl_->register_liveness();
}

Connection::~Connection() {
    auto impl = impl_;
    impl->post_if_alive([impl] { impl->close(0, ""); });
}

core::Result<std::shared_ptr<Connection>, ConnectRefusal> Connection::start_client(
    udp::socket socket, const udp::endpoint& remote, const std::string& server_name, const TlsConfig& tls,
    const TransportConfig& transport) {
    if (remote.port() == 0 || remote.address().is_unspecified())
        return core::err(ConnectRefusal{ConnectRefusal::Kind::InvalidRemoteAddress,
                                  remote.address().to_string() + ":" + std::to_string(remote.port())});
    auto any_ex = socket.get_executor();
    const Executor* ex = any_ex.target<Executor>();
    if (!ex) return core::err(ConnectRefusal{ConnectRefusal::Kind::EndpointStopping, {}});
    auto impl = std::make_shared<ConnectionImpl>(*ex);
    impl->cfg = transport;
    impl->remote = remote;
    std::error_code ec;
    socket.non_blocking(true, ec);
    impl->local = socket.local_endpoint(ec);
    // Connected, the socket takes packets from the remote address alone and reports the remote
    // host's "port unreachable" (see on_socket_error). Where it cannot connect, it sends to the
    // address instead and the handshake times out as it would anyway.
    socket.connect(remote, ec);
    impl->connected = !ec;
    impl->socket = std::make_shared<udp::socket>(std::move(socket));
    impl->remote_sa = SockAddr::of(impl->remote);
    impl->local_sa = SockAddr::of(impl->local);
    impl->alpn_wanted = tls.alpn;
    impl->tls.server_name = server_name;
    impl->tls.conn_ref.get_conn = &ConnectionImpl::get_conn;
    impl->tls.conn_ref.user_data = impl.get();

    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    impl->fill_settings(settings, params);
    ngtcp2_callbacks cb;
    ConnectionImpl::fill_callbacks(cb, false);
    ngtcp2_path path{impl->local_sa.addr(), impl->remote_sa.addr(), nullptr};
    runtime::ForkFence fence;  // the TLS session's setup (see HandshakeFence)
    if (ngtcp2_conn_client_new(&impl->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               &impl->mem, impl.get()) != 0)
        return core::err(ConnectRefusal{ConnectRefusal::Kind::EndpointStopping, {}});
    impl->apply_keep_alive();

    if (gnutls_init(&impl->session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(impl->session) != 0)
        return core::err(ConnectRefusal{ConnectRefusal::Kind::NoDefaultClientConfig, {}});
    if (auto failure = apply_client_tls(impl->session, tls, impl->tls))
        return core::err(ConnectRefusal{ConnectRefusal::Kind::InvalidServerName, server_name});
    ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);

    // The receive loop keeps the connection's state alive until it has terminated.
    auto conn = std::shared_ptr<Connection>(new Connection(impl));
    asio::co_spawn(impl->ex, ConnectionImpl::recv_loop(impl), asio::detached);
    impl->schedule_flush();
    return conn;
}

std::shared_ptr<Connection> Connection::start_server(Executor ex, ServerSetup setup, const udp::endpoint& remote,
                                                     std::span<const uint8_t> first_packet,
                                                     const TransportConfig& transport) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0) return nullptr;
    auto impl = std::make_shared<ConnectionImpl>(ex);
    impl->server = true;
    impl->cfg = transport;
    impl->socket = std::move(setup.socket);
    impl->remote = remote;
    impl->local = setup.local;
    impl->remote_sa = SockAddr::of(remote);
    impl->local_sa = SockAddr::of(setup.local);
    impl->alpn_wanted = setup.alpn;
    impl->on_terminated = std::move(setup.on_terminated);
    impl->reset_secret = std::move(setup.reset_secret);
    impl->frame_filter = std::move(setup.frame_filter);
    impl->tls.conn_ref.get_conn = &ConnectionImpl::get_conn;
    impl->tls.conn_ref.user_data = impl.get();

    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    impl->fill_settings(settings, params);
    params.original_dcid = hd.dcid;
    if (!impl->reset_secret.empty()) {
        params.stateless_reset_token_present = 1;
        if (!impl->reset_token(scid, params.stateless_reset_token)) return nullptr;
    }
    ngtcp2_callbacks cb;
    ConnectionImpl::fill_callbacks(cb, true, impl->frame_filter != nullptr);
    ngtcp2_path path{impl->local_sa.addr(), impl->remote_sa.addr(), nullptr};
    if (ngtcp2_conn_server_new(&impl->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, &impl->mem,
                               impl.get()) != 0)
        return nullptr;
    impl->apply_keep_alive();
    if (gnutls_init(&impl->session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
    if (gnutls_priority_set_direct(impl->session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0)
        return nullptr;
    if (ngtcp2_crypto_gnutls_configure_server_session(impl->session) != 0) return nullptr;
    gnutls_session_set_ptr(impl->session, &impl->tls.conn_ref);
    gnutls_credentials_set(impl->session, GNUTLS_CRD_CERTIFICATE,
                           static_cast<gnutls_certificate_credentials_t>(setup.credentials));
    std::vector<gnutls_datum_t> protos;
    for (auto& p : impl->alpn_wanted)
        protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    if (!protos.empty())
        gnutls_alpn_set_protocols(impl->session, protos.data(), static_cast<unsigned>(protos.size()),
                                  GNUTLS_ALPN_MANDATORY);
    ngtcp2_conn_set_tls_native_handle(impl->conn, impl->session);

    // The listener keeps the connection until it has terminated.
    auto conn = std::shared_ptr<Connection>(new Connection(impl));
    impl->on_packet(first_packet.data(), first_packet.size());
    impl->flush();
    return conn;
}

void Connection::receive_packet(std::span<const uint8_t> packet) {
    impl_->on_packet(packet.data(), packet.size());
    impl_->schedule_flush();
}

asio::awaitable<core::Result<void, ConnectionError>> Connection::handshake() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (c.error) co_return core::err(*c.error);
        if (c.phase == ConnectionImpl::Phase::Established) co_return core::Result<void, ConnectionError>();
        co_await c.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<BiStream, ConnectionError>> Connection::open_bi() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (c.error) co_return core::err(*c.error);
        if (c.phase == ConnectionImpl::Phase::Established) {
            int64_t id = -1;
            int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
            if (rv == 0) {
                auto s = c.add_stream(id);
                auto self = shared_from_this();
                co_return BiStream{SendStream(self, s), RecvStream(self, s)};
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return core::err(ConnectionError{ConnectionError::Kind::TransportError, 0x1, 0, ngtcp2_strerror(rv)});
        }
        co_await c.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<SendStream, ConnectionError>> Connection::open_uni() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (c.error) co_return core::err(*c.error);
        if (c.phase == ConnectionImpl::Phase::Established) {
            int64_t id = -1;
            int rv = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
            if (rv == 0) co_return SendStream(shared_from_this(), c.add_stream(id));
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
                co_return core::err(ConnectionError{ConnectionError::Kind::TransportError, 0x1, 0, ngtcp2_strerror(rv)});
        }
        co_await c.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<BiStream, ConnectionError>> Connection::accept_bi() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (!c.incoming_bi.empty()) {
            auto s = std::move(c.incoming_bi.front());
            c.incoming_bi.pop_front();
            auto self = shared_from_this();
            co_return BiStream{SendStream(self, s), RecvStream(self, s)};
        }
        if (c.error) co_return core::err(*c.error);
        co_await c.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<RecvStream, ConnectionError>> Connection::accept_uni() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (!c.incoming_uni.empty()) {
            auto s = std::move(c.incoming_uni.front());
            c.incoming_uni.pop_front();
            co_return RecvStream(shared_from_this(), std::move(s));
        }
        if (c.error) co_return core::err(*c.error);
        co_await c.notifier.wait(seen);
    }
}

core::Result<void, DatagramError> Connection::send_datagram(Bytes data) {
    auto& c = *impl_;
    {
        std::lock_guard lock(c.tx_mutex);
        if (c.shared_error) return core::err(DatagramError{DatagramError::Kind::ConnectionLost, *c.shared_error});
        if (c.established.load()) {
            size_t max = c.max_dgram.load();
            if (max == 0 || data.size() > max) {
                ++c.tx_refused;
                return core::err(DatagramError{
                    max == 0 ? DatagramError::Kind::UnsupportedByPeer : DatagramError::Kind::TooLarge, {}});
            }
        }
        auto now = std::chrono::steady_clock::now();
        c.tx_dgrams.push_back(ConnectionImpl::QueuedDatagram{std::move(data), now});
        c.trim_tx_locked(now);
    }
    c.schedule_flush();
    return {};
}

asio::awaitable<core::Result<Bytes, ConnectionError>> Connection::read_datagram() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.datagram_notifier.version();
        if (!c.rx_dgrams.empty()) {
            Bytes d = std::move(c.rx_dgrams.front());
            c.rx_dgrams.pop_front();
            c.rx_dgram_bytes -= d.size();
            co_return d;
        }
        if (c.error) co_return core::err(*c.error);
        co_await c.datagram_notifier.wait(seen);
    }
}

std::optional<size_t> Connection::max_datagram_size() const {
    size_t m = impl_->max_dgram.load();
    if (m == 0) return std::nullopt;
    return m;
}

uint64_t Connection::peer_max_datagram_frame_size() const { return impl_->peer_dgram_frame_max; }

void Connection::close(uint64_t code, std::string_view reason) { impl_->close(code, reason); }

asio::awaitable<ConnectionError> Connection::closed() {
    auto& c = *impl_;
    for (;;) {
        uint64_t seen = c.notifier.version();
        if (c.error) co_return *c.error;
        co_await c.notifier.wait(seen);
    }
}

std::optional<ConnectionError> Connection::close_reason() const { return impl_->error; }

bool Connection::streams_delivered() const { return impl_->streams_delivered(); }

uint64_t Connection::stream_bytes_acked() const { return impl_->stream_bytes_acked; }

uint64_t Connection::stream_bytes_handed() const { return impl_->st.stream_bytes_sent; }

runtime::Notifier& Connection::delivery() { return impl_->delivery_notifier; }

std::chrono::nanoseconds Connection::probe_timeout() const {
    if (!impl_->conn) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(ngtcp2_conn_get_pto(impl_->conn));
}

uint64_t Connection::packets_received() const { return impl_->st.udp_rx_datagrams; }

std::optional<std::error_code> Connection::unreachable() const { return impl_->unreachable; }

Stats Connection::stats() const {
    Stats s = impl_->st;
    {
        std::lock_guard lock(impl_->tx_mutex);
        s.datagrams_expired = impl_->tx_expired;
        s.datagrams_refused = impl_->tx_refused;
        s.datagrams_queued = impl_->tx_dgrams.size();
    }
    if (impl_->conn) {
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(impl_->conn, &cs);
        s.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
        s.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
        s.latest_rtt = std::chrono::nanoseconds(cs.latest_rtt);
        s.cwnd = cs.cwnd;
        s.bytes_in_flight = cs.bytes_in_flight;
    }
    return s;
}

udp::endpoint Connection::remote_address() const { return impl_->remote; }
udp::endpoint Connection::local_address() const { return impl_->local; }
Executor Connection::executor() const { return impl_->ex; }
std::string Connection::alpn() const { return impl_->alpn; }

// ---------------------------------------------------------------------------------------

// What the copies of one RecvStream share; its end releases the receive half.
struct RecvHalf {
    RecvHalf(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
        : c(std::move(conn)), s(std::move(state)) {}
    RecvHalf(const RecvHalf&) = delete;
    RecvHalf& operator=(const RecvHalf&) = delete;
    ~RecvHalf() { ConnectionImpl::release_recv(c->impl_, std::move(s)); }
    std::shared_ptr<Connection> c;
    std::shared_ptr<StreamState> s;
};

RecvStream::RecvStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s)
    : h_(std::make_shared<RecvHalf>(std::move(c), std::move(s))) {}

StreamId SendStream::id() const { return static_cast<StreamId>(s_->id); }
StreamId RecvStream::id() const { return static_cast<StreamId>(h_->s->id); }

asio::awaitable<core::Result<void, StreamError>> SendStream::write_all(std::span<const uint8_t> data) {
    auto& c = *c_->impl_;
    auto& s = *s_;
    auto check = [&]() -> std::optional<StreamError> {
        if (c.check_stopped(s)) return StreamError{StreamError::Kind::Stopped, s.stop_code.value_or(0), {}};
        if (c.error) return StreamError{StreamError::Kind::ConnectionLost, 0, *c.error};
        if (s.reset_sent || s.fin_requested || s.closed) return StreamError{StreamError::Kind::ClosedStream, 0, {}};
        return std::nullopt;
    };
    if (auto e = check()) co_return core::err(*e);
    if (!data.empty()) {
        s.chunks.emplace_back(data.begin(), data.end());
        s.queued += data.size();
        c.enqueue_send(s);
    }
    for (;;) {
        uint64_t seen = s.notifier.version();
        // A stop that arrives while the bytes wait fails the write, even once they fit.
        if (s.peer_stopped) co_return core::err(StreamError{StreamError::Kind::Stopped, s.stop_code.value_or(0), {}});
        if (s.queued - s.handed <= c.cfg.stream_send_buffer) co_return core::Result<void, StreamError>();
        if (auto e = check()) co_return core::err(*e);
        co_await s.notifier.wait(seen);
    }
}

core::Result<void, StreamError> SendStream::finish() {
    auto& c = *c_->impl_;
    auto& s = *s_;
    if (c.check_stopped(s)) return core::err(StreamError{StreamError::Kind::Stopped, s.stop_code.value_or(0), {}});
    if (c.error) return core::err(StreamError{StreamError::Kind::ConnectionLost, 0, *c.error});
    if (s.fin_requested || s.reset_sent || s.closed) return core::err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    s.fin_requested = true;
    c.enqueue_send(s);
    return {};
}

core::Result<void, StreamError> SendStream::reset(uint64_t code) {
    auto& c = *c_->impl_;
    auto& s = *s_;
    if (c.error) return core::err(StreamError{StreamError::Kind::ConnectionLost, 0, *c.error});
    if (s.reset_sent || s.closed) return core::err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    s.reset_sent = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
    s.notifier.notify();
    c.delivery_notifier.notify();
    c.schedule_flush();
    return {};
}

uint64_t SendStream::written() const { return s_->queued; }

uint64_t SendStream::handed() const { return s_->handed; }

uint64_t SendStream::acked() const { return s_->acked; }

bool SendStream::gone() const {
    const auto& c = *c_->impl_;
    return c.error.has_value() || !c.conn || s_->reset_sent || s_->peer_stopped ||
           (s_->closed && s_->acked < s_->queued);
}

bool SendStream::peer_ended() const { return s_->fin_received; }

runtime::Notifier& SendStream::delivery() const { return c_->impl_->delivery_notifier; }

std::chrono::nanoseconds SendStream::probe_timeout() const { return c_->probe_timeout(); }

uint64_t SendStream::packets_received() const { return c_->packets_received(); }

asio::awaitable<std::optional<uint64_t>> SendStream::stopped() {
    auto& c = *c_->impl_;
    auto& s = *s_;
    for (;;) {
        uint64_t seen = s.notifier.version();
        if (s.stop_code) co_return s.stop_code;
        if (s.closed || c.error) co_return std::nullopt;
        co_await s.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<std::optional<Bytes>, StreamError>> RecvStream::read_some(size_t max) {
    auto& c = *h_->c->impl_;
    auto& s = *h_->s;
    for (;;) {
        uint64_t seen = s.notifier.version();
        if (s.reset_code) co_return core::err(StreamError{StreamError::Kind::Reset, *s.reset_code, {}});
        if (s.read_stopped) co_return core::err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
        if (s.readable() > 0 && max > 0) {
            size_t n = std::min(max, s.readable());
            Bytes out(s.rbuf.begin() + static_cast<ptrdiff_t>(s.rpos),
                      s.rbuf.begin() + static_cast<ptrdiff_t>(s.rpos + n));
            s.rpos += n;
            if (s.rpos == s.rbuf.size()) {
                s.rbuf.clear();
                s.rpos = 0;
            } else if (s.rpos > (64u << 10) && s.rpos > s.rbuf.size() / 2) {
                s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<ptrdiff_t>(s.rpos));
                s.rpos = 0;
            }
            if (c.phase < ConnectionImpl::Phase::Closing) {
                if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
                ngtcp2_conn_extend_max_offset(c.conn, n);
                c.schedule_flush();
            }
            co_return std::optional<Bytes>(std::move(out));
        }
        if (s.fin_received) co_return std::optional<Bytes>();
        if (c.error) co_return core::err(StreamError{StreamError::Kind::ConnectionLost, 0, *c.error});
        if (s.closed) co_return core::err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
        co_await s.notifier.wait(seen);
    }
}

asio::awaitable<core::Result<Bytes, StreamError>> RecvStream::read_exact(size_t n) {
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        auto r = co_await read_some(n - out.size());
        if (!r) co_return core::err(r.error());
        if (!r.value()) co_return core::err(StreamError{StreamError::Kind::FinishedEarly, 0, {}});
        out.insert(out.end(), r.value()->begin(), r.value()->end());
    }
    co_return out;
}

core::Result<void, StreamError> RecvStream::stop(uint64_t code) {
    auto& c = *h_->c->impl_;
    auto& s = *h_->s;
    if (c.error) return core::err(StreamError{StreamError::Kind::ConnectionLost, 0, *c.error});
    if (s.read_stopped) return core::err(StreamError{StreamError::Kind::ClosedStream, 0, {}});
    c.abandon_recv(s, code);
    return {};
}

Bytes stateless_reset_for(std::span<const uint8_t> packet, std::span<const uint8_t> reset_secret) {
    // The largest reset: a short header byte, 24 unpredictable bytes and the token.
    constexpr size_t kLargest = 1 + 24 + NGTCP2_STATELESS_RESET_TOKENLEN;
    constexpr size_t kSmallest = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (reset_secret.empty() || packet.size() <= kSmallest || packet.size() < 1 + kCidLen) return {};
    if ((packet[0] & 0x80) != 0) return {};  // a long header: a handshake, not a lost connection
    ngtcp2_cid dcid;
    dcid.datalen = kCidLen;
    std::memcpy(dcid.data, packet.data() + 1, kCidLen);
    std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &dcid) !=
        0)
        return {};
    const size_t size = std::min(kLargest, packet.size() - 1);
    std::array<uint8_t, kLargest> unpredictable{};
    random_bytes(unpredictable.data(), unpredictable.size());
    Bytes out(size);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), unpredictable.data(),
                                                            size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    if (n <= 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace zarn::quic
