#include "zarn/common/session/bi_streams.hpp"

#include "zarn/common/runtime/process.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/session/request.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace zarn::h3 {

namespace {
constexpr const char* kTarget = "zarn_common::h3::request";

// A send half we have nothing to say on is finished, so the stream can close.
void release(quic::SendStream& send) { (void)send.finish(); }

// The server-opened bidirectional streams of one connection. One task accepts them and
// starts a header read for each, so that a stream whose header never completes holds up
// no other; session streams wait in `ready`, positioned after their header, until
// handle_bi_stream takes them. Every stream in them counts against the bidirectional
// streams we let the peer open, and a header read ends at the acceptor's header limit, so
// their number is bounded; their bytes are bounded too: a first frame is judged from its
// head, and only a HEADERS frame within the field-section limit has its payload read, while
// those payloads together stay within kMaxUnfinishedHeaderBytes (reading gives the credit
// back, so the flow-control windows alone would not bound them).
struct Acceptor {
    std::shared_ptr<quic::Connection> conn;
    std::uint64_t session_id;
    std::chrono::steady_clock::duration header_limit;
    runtime::Receiver<quic::BiStream> ready;
    std::size_t held = 0;  // payload bytes of first frames being read (on the executor only)
};

// A share of the acceptor's header bytes, given back when it goes.
class HeldBytes {
public:
    HeldBytes(std::shared_ptr<Acceptor> acceptor, std::size_t n) : acceptor_(std::move(acceptor)), n_(n) {
        acceptor_->held += n_;
    }
    ~HeldBytes() { acceptor_->held -= n_; }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

private:
    std::shared_ptr<Acceptor> acceptor_;
    std::size_t n_;
};

// The first frame of a stream, with the reader that stands right after it. A frame whose
// head shows it is DATA, SETTINGS or a reserved frame is not read: `other` is set.
struct FirstFrame {
    FrameReader reader;
    FrameRead frame;
    bool other = false;
};

// Reads a stream's first frame as far as its head allows: a WebTransport header has no
// payload, a HEADERS frame is read whole when its payload fits the field-section limit
// and the acceptor's header bytes; any other frame is judged from its head alone.
asio::awaitable<FirstFrame> read_first_frame(quic::RecvStream recv, std::shared_ptr<Acceptor> acceptor) {
    FirstFrame first{FrameReader(std::move(recv)), FrameRead()};
    auto head = co_await read_frame_head(first.reader);
    if (!head || !*head) {
        if (head) first.frame = FrameRead(core::Err{std::move(*head).error()});
        co_return first;
    }
    const FrameHead h = head->value();
    if (h.type == frame_code::kHeaders && h.length <= kFieldSectionLimit) {
        if (h.length > kMaxUnfinishedHeaderBytes - acceptor->held) {
            ZARN_WARN(kTarget, "first frame of {} bytes refused: unfinished stream headers hold {} of {} bytes",
                      h.length, acceptor->held, kMaxUnfinishedHeaderBytes);
            first.frame = FrameRead(core::Err{FrameError::incomplete(first.reader.chain.len() + h.length)});
            co_return first;
        }
        HeldBytes share(acceptor, h.length);
        first.frame = co_await read_frame(first.reader);
        co_return first;
    }
    switch (frame_kind(h.type)) {
        case FrameKind::Opening:
            // Complete with the head: the header, or a section over the limit refused from its length.
            first.frame = co_await read_frame(first.reader);
            break;
        case FrameKind::Other: first.other = true; break;
        case FrameKind::Unknown: first.frame = FrameRead(core::Err{FrameError::unknown_frame(h.type)}); break;
    }
    co_return first;
}

// Reads the first frame of one accepted stream, within the acceptor's header limit, and
// hands a session stream of its session id on; deals with every other stream itself.
asio::awaitable<void> sort_stream(quic::BiStream accepted, std::shared_ptr<Acceptor> acceptor,
                                  runtime::Sender<quic::BiStream> ready) {
    const std::uint64_t session_id = acceptor->session_id;
    quic::SendStream send = std::move(accepted.send);
    // A copy of the receive half stays here, so that a stream given up at the limit is
    // stopped with the code of a cut-short header.
    quic::RecvStream recv = accepted.recv;
    auto first = co_await runtime::timeout(acceptor->header_limit, read_first_frame(std::move(accepted.recv), acceptor));
    acceptor.reset();
    if (first && first->other) {
        ZARN_ERROR(kTarget, "did not receive an initial headers frame on new request");
        (void)recv.stop(h3_error::kRequestIncomplete);
        release(send);
        co_return;
    }
    if (!first || !first->frame || !*first->frame) {
        ZARN_ERROR(kTarget, "failed reading a full frame in h3 request stream");
        (void)recv.stop(h3_error::kRequestIncomplete);
        release(send);
        co_return;
    }
    recv = quic::RecvStream();
    FrameReader reader = std::move(first->reader);
    const Frame& frame = first->frame->value();
    if (const auto* wt = std::get_if<frame::WebTransport>(&frame)) {
        if (wt->session_id == session_id) {
            // Once nobody takes streams any more the stream is dropped, which releases it.
            (void)ready.send(quic::BiStream{std::move(send), frame_reader_into_stream(std::move(reader))});
            co_return;
        }
        ZARN_WARN(kTarget, "webtransport request for invalid session id");
        (void)send.reset(h3_error::kRequestRejected);
        co_return;
    }
    if (std::holds_alternative<frame::Headers>(frame)) {
        // No request from the server is accepted, whatever it asks for.
        (void)co_await build_headers(send, "421", HeaderMap{});
        (void)reader.stream.stop(h3_error::kNoError);
        (void)send.finish();
        co_return;
    }
    ZARN_ERROR(kTarget, "did not receive an initial headers frame on new request");
    (void)reader.stream.stop(h3_error::kRequestIncomplete);
    release(send);
}

// Task: accepts streams until the connection accepts no more. The queue of ready streams
// ends once this task and every header read have ended.
asio::awaitable<void> accept_streams(std::shared_ptr<Acceptor> acceptor, runtime::Sender<quic::BiStream> ready) {
    for (;;) {
        auto accepted = co_await acceptor->conn->accept_bi();
        if (!accepted) co_return;
        asio::co_spawn(acceptor->conn->executor(), sort_stream(std::move(accepted).value(), acceptor, ready),
                       asio::detached);
    }
}

// The acceptors of one process's connections (see runtime::ForkLocal): a child made by fork uses
// no connection of its parent, and starts with none, whatever lock a thread of the parent held.
struct Acceptors {
    std::mutex mutex;
    std::vector<std::pair<const quic::Connection*, std::weak_ptr<Acceptor>>> entries;  // guarded by mutex
};
constinit runtime::ForkLocal<Acceptors> g_acceptors;

// The connection's acceptor, started by the first handle_bi_stream call. An entry lives as
// long as its acceptor, which its accepting task keeps until the connection ends.
std::shared_ptr<Acceptor> acceptor_of(const std::shared_ptr<quic::Connection>& conn, std::uint64_t session_id,
                                      std::chrono::steady_clock::duration header_limit) {
    Acceptors& table = g_acceptors.get();
    auto& acceptors = table.entries;
    std::shared_ptr<Acceptor> acceptor;
    runtime::Sender<quic::BiStream> ready;
    {
        std::lock_guard lock(table.mutex);
        std::erase_if(acceptors, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [c, a] : acceptors) {
            if (c != conn.get()) continue;
            if (auto found = a.lock()) return found;
        }
        auto [tx, rx] = runtime::make_queue<quic::BiStream>();
        acceptor = std::make_shared<Acceptor>(Acceptor{conn, session_id, header_limit, std::move(rx)});
        ready = std::move(tx);
        acceptors.emplace_back(conn.get(), acceptor);
    }
    asio::co_spawn(conn->executor(), accept_streams(acceptor, std::move(ready)), asio::detached);
    return acceptor;
}
}  // namespace

asio::awaitable<std::optional<quic::BiStream>> handle_bi_stream(std::shared_ptr<quic::Connection> conn,
                                                                std::uint64_t session_id,
                                                                std::chrono::steady_clock::duration header_limit) {
    std::shared_ptr<Acceptor> acceptor = acceptor_of(conn, session_id, header_limit);
    for (;;) {
        auto stream = co_await acceptor->ready.recv();
        if (!stream) co_return std::nullopt;
        // The acceptor sorted by the session id of the connection's first call.
        if (acceptor->session_id == session_id) co_return stream;
        ZARN_WARN(kTarget, "webtransport request for invalid session id");
        (void)stream->send.reset(h3_error::kRequestRejected);
    }
}

asio::awaitable<void> accept_bi_streams(std::shared_ptr<quic::Connection> conn, std::uint64_t session_id) {
    for (;;) {
        auto stream = co_await handle_bi_stream(conn, session_id);
        if (!stream) co_return;
        (void)stream->send.reset(h3_error::kRequestRejected);
    }
}

}  // namespace zarn::h3
