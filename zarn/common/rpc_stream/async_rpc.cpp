/*
 * Runs request-and-answer calls over one bidirectional QUIC stream carrying MessagePack-RPC.
 * open_rpc_stream opens the stream, writes a WebTransport frame header and a Hello request, and
 * waits for the Hello answer before returning the stream. start_rpc then spawns a detached
 * dispatch task that reads every message, hands each response to the PendingCalls entry that
 * RpcHandle::await_answer registered under its msgid, and answers each incoming request with a
 * refusal. Refusals are charged to a RefusalBudget, so reading stops while too many wait unsent;
 * when reading ends, PendingCalls::end drops every waiting entry.
 */
#include "zarn/common/rpc_stream/async_rpc.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/common/core/events.hpp"
#include "zarn/common/h3/frame.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace zarn::rpc {

namespace {
constexpr const char* kTarget = "zarn_common::rpc::async_rpc";
}

std::string RpcError::display() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // Decode and I/O errors format themselves; the remaining kind, such as Remote, carries
            // its text as is.
            if constexpr (std::is_same_v<T, MsgpackDecodeError> || std::is_same_v<T, IoError>) {
                return e.display();
            } else {
                return e.text;
            }
        },
        v_);
}

bool PendingCalls::insert(std::uint32_t msgid, std::uint64_t ticket, runtime::OneshotSender<SharedBytes> reply) {
    // A later call under the same msgid replaces the earlier one; the old slot is moved here, so
    // its sender is destroyed only after the lock is released.
    std::optional<Slot> replaced;  // closed after the lock is released
    std::lock_guard lock(mutex_);
    // map_ is empty only after end(), so no call can register once reading has stopped.
    if (!map_) return false;
    auto it = map_->find(msgid);
    if (it == map_->end()) {
        map_->emplace(msgid, Slot{ticket, std::move(reply)});
    } else {
        replaced.emplace(std::move(it->second));
        it->second = Slot{ticket, std::move(reply)};
    }
    return true;
}

std::optional<runtime::OneshotSender<SharedBytes>> PendingCalls::take(std::uint32_t msgid) {
    std::lock_guard lock(mutex_);
    if (!map_) return std::nullopt;
    auto it = map_->find(msgid);
    if (it == map_->end()) return std::nullopt;
    // Only the sender leaves the lock; the dispatch task sends the reply outside it.
    auto reply = std::move(it->second.reply);
    map_->erase(it);
    return reply;
}

void PendingCalls::forget(std::uint32_t msgid, std::uint64_t ticket) {
    std::optional<Slot> gone;
    std::lock_guard lock(mutex_);
    if (!map_) return;
    auto it = map_->find(msgid);
    // The ticket check keeps a replaced call from removing its successor: if call A with ticket 5
    // was replaced by call B with ticket 6 under the same msgid, A's forget(msgid, 5) finds ticket
    // 6 and leaves the entry.
    if (it == map_->end() || it->second.ticket != ticket) return;
    gone.emplace(std::move(it->second));
    map_->erase(it);
}

void PendingCalls::end() {
    std::optional<std::map<std::uint32_t, Slot>> gone;
    {
        std::lock_guard lock(mutex_);
        // The swap leaves map_ empty, so later insert, take and forget do nothing; the slots are
        // destroyed outside the lock, before ended_ is set.
        gone.swap(map_);
    }
    ended_.set();
}

std::size_t PendingCalls::size() const {
    std::lock_guard lock(mutex_);
    // Zero once end() has run.
    return map_ ? map_->size() : 0;
}

asio::awaitable<core::Result<SharedBytes, RpcError>> RpcHandle::await_answer(std::shared_ptr<Shared> shared,
                                                                             std::uint32_t msgid,
                                                                             SharedBytes request) {
    using Out = core::Result<SharedBytes, RpcError>;
    auto [reply_tx, reply_rx] = runtime::make_oneshot<SharedBytes>();
    // The ticket tells this call's entry apart from any later one that reuses the msgid.
    const std::uint64_t ticket = shared->next_ticket.fetch_add(1);
    // Fails only once the dispatch task has ended the table.
    if (!shared->pending->insert(msgid, ticket, std::move(reply_tx))) {
        co_return Out(core::Err{RpcError(IoError::connection_reset())});
    }
    // The entry goes away with this call, whether it fails, returns or stops waiting.
    std::shared_ptr<PendingCalls> pending = shared->pending;
    struct Forget {
        PendingCalls* pending;
        std::uint32_t msgid;
        std::uint64_t ticket;
        ~Forget() { pending->forget(msgid, ticket); }
    } forget{pending.get(), msgid, ticket};
    // The request is queued only after its entry exists, so its answer cannot arrive before there
    // is anywhere to put it.
    if (!queue_stream_write(shared->writer, std::move(request))) {
        co_return Out(core::Err{RpcError(IoError::connection_reset())});
    }
    // An empty receive means the sender was dropped, by replacement or by end(), and is reported
    // as a reset connection.
    auto answer = co_await reply_rx.recv();
    if (!answer) co_return Out(core::Err{RpcError(IoError::connection_reset())});
    // The answer is the whole raw response message, left for the caller to decode.
    co_return Out(std::move(*answer));
}

asio::awaitable<core::Result<RpcStream, RpcError>> open_rpc_stream(std::shared_ptr<quic::Connection> conn,
                                                                   std::uint64_t session_id,
                                                                   room_protocol::HelloParams hello) {
    using Out = core::Result<RpcStream, RpcError>;
    auto opened = co_await conn->open_bi();
    if (!opened) co_return Out(core::Err{RpcError(IoError{IoError::Kind::Other, opened.error().display()})});
    RpcStream stream = spawn_stream_writer(conn, std::move(opened->send), std::move(opened->recv));

    std::vector<std::uint8_t> header;
    header.reserve(9);
    // The WebTransport frame with the session id goes out before anything else, then the Hello
    // request.
    h3::encode_frame(h3::frame::WebTransport{session_id}, header);
    bool queued = static_cast<bool>(queue_stream_write(stream.writer, SharedBytes::from_vector(std::move(header))));
    queued = queued && static_cast<bool>(queue_stream_write(
                           stream.writer, room_protocol::encode_rpc_message(kHelloMsgid, hello)));
    if (!queued) co_return Out(core::Err{RpcError(IoError::connection_reset())});

    // The first message read must be the Hello answer; anything arriving earlier is not awaited
    // past.
    auto read = co_await read_rpc_message(stream);
    if (!read) co_return Out(core::Err{RpcError(std::move(read).error())});
    // The stream ended before any message arrived.
    if (!read->has_value()) co_return Out(core::Err{RpcError(IoError::connection_reset())});
    const SharedBytes& bytes = **read;
    auto message = decode_rpc_message(bytes.span());
    if (!message) co_return Out(core::Err{RpcError(std::move(message).error())});
    // A refusal of the Hello is reported with the peer's error text.
    if (auto* e = std::get_if<RpcErrorResponse>(&*message); e && e->id == kHelloMsgid) {
        co_return Out(core::Err{RpcError(RpcError::Remote{e->text()})});
    }
    if (auto* r = std::get_if<RpcResponse>(&*message); r && r->id == kHelloMsgid) {
        auto unit = room_protocol::decode_unit_result(r->result);
        if (!unit) co_return Out(core::Err{RpcError(std::move(unit).error())});
        co_return Out(std::move(stream));
    }
    // Any other first message, such as a response with another msgid or a call, counts as invalid
    // data.
    co_return Out(core::Err{RpcError(IoError::invalid_data())});
}

namespace {

// The refusals of one stream that its writer has not sent yet, charged against
// kMaxUnsentRefusalBytes. A charge is given back when the writer lets go of the bytes,
// after writing them or when it ends.
class RefusalBudget : public std::enable_shared_from_this<RefusalBudget> {
public:
    // Waits while `charge` more does not fit; once full, until half of it is free again.
    asio::awaitable<void> take(std::size_t charge) {
        bool paused = false;
        // Pausing has hysteresis: with a limit of 1000 and a charge of 100, holding 950 pauses
        // reading, which resumes only once the held bytes fall to 500.
        for (;;) {
            // The version is read before the check, so a give_back between the check and the wait
            // still wakes this loop.
            const std::uint64_t seen = notifier_.version();
            {
                std::lock_guard lock(mutex_);
                const std::size_t limit = paused ? kMaxUnsentRefusalBytes / 2 : kMaxUnsentRefusalBytes - charge;
                if (held_ <= limit) {
                    held_ += charge;
                    co_return;
                }
                if (!paused) {
                    ZARN_WARN(kTarget, "peer does not read its rpc stream; pausing reads while {} bytes of refusals are unsent",
                              held_);
                }
            }
            paused = true;
            co_await notifier_.wait(seen);
        }
    }

    // The bytes, with `charge` (taken before) given back once they are let go.
    SharedBytes charged(SharedBytes bytes, std::size_t charge) {
        // Owns the bytes and a reference to the budget; the charge is given back when the last
        // SharedBytes copy lets go.
        struct Charged {
            Charged(SharedBytes b, std::shared_ptr<RefusalBudget> budget, std::size_t charge)
                : bytes(std::move(b)), budget(std::move(budget)), charge(charge) {}
            Charged(const Charged&) = delete;
            Charged& operator=(const Charged&) = delete;
            ~Charged() { budget->give_back(charge); }
            SharedBytes bytes;
            std::shared_ptr<RefusalBudget> budget;
            std::size_t charge;
        };
        const std::uint8_t* data = bytes.data();
        const std::size_t size = bytes.size();
        // The owner keeps the budget alive for as long as the writer holds the bytes.
        auto owner = std::make_shared<const Charged>(std::move(bytes), shared_from_this(), charge);
        // The new SharedBytes points at the same data and size; only its owner differs.
        return SharedBytes(std::move(owner), data, size);
    }

private:
    void give_back(std::size_t charge) {
        {
            std::lock_guard lock(mutex_);
            held_ -= charge;
        }
        notifier_.notify();
    }

    std::mutex mutex_;
    std::size_t held_ = 0;
    runtime::Notifier notifier_;
};

struct DispatchState {
    RpcStream stream;
    std::shared_ptr<PendingCalls> pending;
    std::shared_ptr<RefusalBudget> refusals = std::make_shared<RefusalBudget>();
};

// What one incoming message asks of the dispatch task.
struct Dispatched {
    std::optional<std::string> failure;  // ends the task
    std::optional<SharedBytes> refusal;  // to be queued
};

// Only the envelope is parsed; params and results are never decoded here.
Dispatched dispatch_one(DispatchState& state, const SharedBytes& bytes) {
    auto envelope = parse_rpc_envelope(bytes.span());
    if (!envelope) return {envelope.error().display(), std::nullopt};
    switch (envelope->kind) {
        case EnvelopeKind::Call:
            // No handler is registered: every request is one of an unknown method.
            if (!envelope->id) return {};
            // Every request gets an error response carrying kMethodNotImplemented, while
            // notifications get nothing.
            return {std::nullopt, encode_error_response(*envelope->id, kMethodNotImplemented)};
        case EnvelopeKind::Response:
        case EnvelopeKind::ErrorResponse: {
            const std::uint32_t id = *envelope->id;
            // The waiting call receives the whole message bytes; a failed send only means it
            // stopped waiting.
            if (auto slot = state.pending->take(id)) {
                (void)slot->send(bytes);
            } else {
                // The id matches no waiting call, either because it was never sent or because its
                // call already left.
                ZARN_WARN(kTarget, "got unexpected rpc response (id:{})", id);
            }
            return {};
        }
    }
    return {};
}

asio::awaitable<void> run_rpc_dispatch(DispatchState state) {
    for (;;) {
        auto read = co_await read_rpc_message(state.stream);
        // A read error or the end of the stream stops the task quietly.
        if (!read || !read->has_value()) break;
        Dispatched step = dispatch_one(state, **read);
        if (step.refusal) {
            // Reading waits here while the peer leaves too many refusals unread.
            const std::size_t charge = step.refusal->size() + kRefusalOverhead;
            co_await state.refusals->take(charge);
            // The refusal goes to the writer wrapped so that its charge returns once it is written
            // or dropped.
            auto queued = queue_stream_write(state.stream.writer, state.refusals->charged(*step.refusal, charge));
            if (!queued) step.failure = queued.error().display();
        }
        if (step.failure) {
            ZARN_WARN(kTarget, "failed reading rpc message; {}", *step.failure);
            break;
        }
    }
    // Ending the table drops every waiting sender, so each await_answer fails with a reset
    // connection.
    state.pending->end();
}

}  // namespace

RpcHandle start_rpc(RpcStream stream, quic::Executor ex) {
    // The table is shared by the handle, which registers calls, and the dispatch task, which
    // answers and ends them.
    auto pending = std::make_shared<PendingCalls>();
    auto shared = std::make_shared<RpcHandle::Shared>();
    shared->writer = stream.writer;
    shared->pending = pending;
    asio::co_spawn(ex, run_rpc_dispatch(DispatchState{std::move(stream), std::move(pending)}), asio::detached);
    return RpcHandle(std::move(shared));
}

}  // namespace zarn::rpc
