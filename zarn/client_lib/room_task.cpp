#include "zarn/client_lib/room_task.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "zarn/client_lib/connect.hpp"
#include "zarn/client_lib/connection_pool.hpp"
#include "zarn/client_lib/dispatch.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/quic/delivery.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/token/random.hpp"

#include <asio/this_coro.hpp>

#include <array>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zarn::client {

namespace {

constexpr const char* kTarget = "zarn_client_lib::room";
using Clock = std::chrono::steady_clock;
using room_protocol::RoomStatus;

// The back-off table in milliseconds.
constexpr std::array<std::int64_t, 7> kBackoffMs{0, 100, 250, 250, 500, 1000, 2000};
// Beyond this many attempts the delay no longer grows in any way that matters.
constexpr std::uint64_t kAttemptsCap = 1'000'000'000;

// What the room has reported so far; touched by the task and its wrapper, both on the pool
// thread, one after the other.
struct Reported {
    bool joining = false;
    bool closed = false;
    // While a leaving room waits for the server to take its end: why it leaves and its stream's
    // writer, for the Closed report of a room halted meanwhile.
    std::optional<RoomCloseReason> leaving;
    std::shared_ptr<rpc::WriteOutcome> leaving_outcome;
};

enum class Interrupt { None, PoolClosing, UserRequest, Abandoned };

// The messages read from a room stream, handed to the room task a few at a time: the
// reader waits while the room task has not taken them.
class Inbox {
public:
    using Item = core::Result<std::optional<SharedBytes>, rpc::IoError>;
    static constexpr std::size_t kBound = 8;

    void push(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        notifier_.notify();
    }
    std::optional<Item> take() {
        std::optional<Item> out;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        space_.notify();
        return out;
    }
    bool full() const {
        std::lock_guard lock(mutex_);
        return items_.size() >= kBound;
    }
    runtime::Notifier& notifier() { return notifier_; }
    runtime::Notifier& space() { return space_; }

private:
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    runtime::Notifier notifier_;
    runtime::Notifier space_;
};

// The server's confirmation of a join, as the room stream's reader and receiver see it.
// `arrived` moves each time bytes of the stream come in; `handled` moves each time the
// receiver is done with a message; `handling` says that it is in one meanwhile, whose filter
// may wait for work of ours (a cipher's key derivations), which the server's limits do not
// count. Touched on the room task's executor only.
struct Confirmation {
    runtime::Event confirmed;  // the dispatcher has filled the room's connection cell
    runtime::Event expired;    // a limit passed first
    std::string expired_text;  // then: which ("no confirmation of JoinRoom within ...")
    runtime::Notifier arrived;
    runtime::Notifier handled;
    bool handling = false;
};

// Reads the room stream into the inbox until the stream ends or fails.
asio::awaitable<void> read_room_stream(rpc::RpcStream stream, std::shared_ptr<Inbox> inbox,
                                       std::shared_ptr<Confirmation> confirmation) {
    for (;;) {
        Inbox::Item item = co_await rpc::read_rpc_message(stream, &confirmation->arrived);
        const bool last = !item || !item->has_value();
        inbox->push(std::move(item));
        if (last) co_return;
        for (;;) {
            const std::uint64_t seen = inbox->space().version();
            if (!inbox->full()) break;
            co_await inbox->space().wait(seen);
        }
    }
}

// Hands the room stream's messages to the dispatcher one at a time, in order, until the stream
// ends or a message fails; that is the reason the session ends. A task of its own, so that a
// message whose filter waits for work done elsewhere holds up neither the room's commands nor
// its close. Sets the confirmation once the server has confirmed the join.
asio::awaitable<RoomCloseReason> receive_room_stream(std::shared_ptr<Inbox> inbox,
                                                     std::shared_ptr<RoomDispatcher> dispatcher,
                                                     std::shared_ptr<Confirmation> confirmation) {
    using Kind = RoomCloseReason::Kind;
    const ConnectionCell& cell = *dispatcher->context.connection_cell;
    for (;;) {
        const std::uint64_t seen = inbox->notifier().version();
        std::optional<Inbox::Item> item = inbox->take();
        if (!item) {
            co_await inbox->notifier().wait(seen);
            continue;
        }
        if (!*item) co_return RoomCloseReason{Kind::StreamClosed, item->error().display()};
        if (!item->value()) co_return RoomCloseReason{Kind::StreamClosed, kNoMoreData};
        confirmation->handling = true;
        auto received = co_await receive_room_rpc_async(dispatcher, std::move(*item->value()));
        confirmation->handling = false;
        if (!confirmation->confirmed.is_set() && cell.with_connection([](const Connection&, std::uint64_t) {}))
            confirmation->confirmed.set();
        confirmation->handled.notify();
        if (!received) co_return RoomCloseReason{Kind::StreamClosed, received.error().display()};
    }
}

// Sets `expired` when the join is not confirmed in time: when `silence` passes with no byte of
// the room stream coming in, or `bound` passes since the start, whatever came meanwhile. While
// the receiver handles a message the silence is not judged, and counts again from the end of
// it; a message in hand when the bound passes is waited for. Such a message may be the
// confirmation, held up by our own work on it, not by the server.
asio::awaitable<void> watch_confirmation(std::shared_ptr<Confirmation> confirmation,
                                         std::chrono::milliseconds silence, std::chrono::milliseconds bound) {
    using Seen = runtime::Notifier::Seen;
    runtime::Notifier& confirmed = confirmation->confirmed.notifier();
    runtime::Notifier& handled = confirmation->handled;
    const Clock::time_point bound_at = Clock::now() + bound;
    Clock::time_point last = Clock::now();
    std::chrono::milliseconds passed = bound;
    for (;;) {
        const std::uint64_t arrived_seen = confirmation->arrived.version();
        const std::uint64_t handled_seen = handled.version();
        std::vector<Seen> waits{
            {&confirmed, confirmed.version()}, {&confirmation->arrived, arrived_seen}, {&handled, handled_seen}};
        if (confirmation->confirmed.is_set()) co_return;
        const Clock::time_point now = Clock::now();
        if (now >= bound_at) break;
        if (!confirmation->handling && now >= last + silence) {
            passed = silence;
            break;
        }
        (void)co_await runtime::Notifier::wait_any(
            std::move(waits), confirmation->handling ? bound_at : std::min(last + silence, bound_at));
        if (confirmation->arrived.version() != arrived_seen || handled.version() != handled_seen) last = Clock::now();
    }
    const std::uint64_t handled_seen = handled.version();
    while (confirmation->handling && !confirmation->confirmed.is_set() && handled.version() == handled_seen) {
        std::vector<Seen> waits{{&confirmed, confirmed.version()}, {&handled, handled_seen}};
        (void)co_await runtime::Notifier::wait_any(std::move(waits));
    }
    if (confirmation->confirmed.is_set()) co_return;
    confirmation->expired_text = "no confirmation of JoinRoom within " + limit_text(passed);
    confirmation->expired.set();
}

// A leaving room's wait, once the end marker is queued: its last messages go out and the server
// takes its end. The server has taken it once it has finished its side of the room stream
// (after reading ours and all before it) and acknowledged every byte of ours; an end of the
// server's that had come before the room left (`ended_before`: the server ended the session
// itself) is not that. Meanwhile what the room stream still brings is read and dropped, so
// that the server's end can come. Ends
// without it at the bound, when the room stream or its writer fails (the connection closed,
// the server reset or stopped the stream), and when the server, owing acknowledgements,
// acknowledges nothing for the stall limit (quic/delivery.hpp); what the writer still holds
// then is given up. Returns whether the server took the room's end.
asio::awaitable<bool> leave_room_stream(std::shared_ptr<rpc::WriteOutcome> outcome, std::shared_ptr<Inbox> inbox,
                                        std::chrono::milliseconds bound, std::chrono::milliseconds stall,
                                        bool ended_before) {
    // The room stream's end: true when the server finished it.
    std::optional<bool> finished;
    if (ended_before) finished = false;
    auto drain = [&] {
        while (!finished) {
            std::optional<Inbox::Item> item = inbox->take();
            if (!item) break;
            if (!*item) finished = false;
            else if (!item->value()) finished = true;
        }
    };
    const quic::SendStream& send = outcome->send;
    quic::DeliveryWait wait;
    wait.done = [&] {
        drain();
        if (finished == false) return true;
        // A writer that ended with its stream stopped by the server (or reset, or the
        // connection gone) will see no end of the server's taking.
        if (outcome->ended.is_set()) return finished == true || outcome->undelivered > 0 || send.gone();
        return false;
    };
    wait.acked = [&] { return send.acked(); };
    wait.owes = [&] { return send.acked() < send.handed(); };
    wait.heard = [&] { return send.packets_received(); };
    wait.probe_timeout = [&] { return send.probe_timeout(); };
    wait.wake = {&inbox->notifier(), &send.delivery(), &outcome->ended.notifier()};
    wait.bound = Clock::now() + bound;
    wait.stall = stall;
    const quic::DeliveryEnd end = co_await quic::wait_for_delivery(std::move(wait));
    const bool taken = finished == true && outcome->ended.is_set() && outcome->undelivered == 0;
    if (!taken) {
        ZARN_DEBUG(kTarget, "room stream left without the server taking its end: {}",
                   end != quic::DeliveryEnd::Done ? quic::delivery_end_text(end)
                   : finished == false            ? "the room stream failed"
                                                  : "its messages were not all delivered");
        // The writer's counts are final once it has ended.
        if (!outcome->ended.is_set()) rpc::give_up_writing(*outcome);
        co_await outcome->ended.wait();
    }
    co_return taken;
}

// Why a session ended before the server confirmed the join: the end of its room stream.
std::string unconfirmed_end_text(const std::string& error) {
    return "room stream was closed before the join was confirmed (" + error + ")";
}

asio::awaitable<ConnectOutcome> run_attempt(std::shared_ptr<ConnectContext> context) {
    co_return co_await connect_room(*context);
}

class Room {
public:
    Room(RoomTaskState s, std::shared_ptr<Reported> reported)
        : s_(std::move(s)), report_{s_.pool, s_.room, s_.room_ref_id}, reported_(std::move(reported)) {}
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;
    // A room stopped before it closed (halted or aborted by the pool's shutdown, say while it
    // waited for its pool to register it) gives up the messages still queued for it; a leaving
    // room's are counted by the task's wrapper with its stream's.
    ~Room() {
        if (reported_->closed || reported_->leaving) return;
        if (const std::uint64_t messages = drop_queued_messages(); messages > 0) count_exit_shortfall(messages);
    }

    asio::awaitable<void> run();

private:
    void status(RoomStatus status, std::optional<std::string> message = std::nullopt) {
        if (reported_->closed) return;
        if (status == RoomStatus::Joining) reported_->joining = true;
        if (status == RoomStatus::Closed) reported_->closed = true;
        report_room_status(report_, room_protocol::RoomStatusChanged{status, std::move(message)});
    }
    void final_close(const std::string& message) {
        ZARN_DEBUG(kTarget, "room closed; {}", message);
        status(RoomStatus::Closed, message);
    }
    // A close that gives up `given_up` room messages: at the exit they are told there too.
    void final_close(const std::string& message, std::uint64_t given_up) {
        if (given_up > 0 && !reported_->closed) count_exit_shortfall(given_up);
        final_close(message);
    }
    void final_close(const RoomCloseReason& reason) { final_close(reason.display(), reason.undelivered); }
    // The room messages still queued for the room, which can no longer go: dropped, and counted.
    std::uint64_t drop_queued_messages() {
        std::uint64_t messages = 0;
        for (const RoomCommand& command : s_.commands.take_all()) {
            if (std::holds_alternative<SendRpc>(command)) ++messages;
        }
        return messages;
    }
    Interrupt interrupted() const {
        if (s_.stop->closing.is_set()) return Interrupt::PoolClosing;
        if (s_.close_requested->is_set()) return Interrupt::UserRequest;
        if (s_.room.expired()) return Interrupt::Abandoned;
        return Interrupt::None;
    }
    // A room that closes outside a session (joining, or waiting for its next attempt) still
    // holds the messages send_rpc took meanwhile: they are given up, and its Closed message
    // counts them.
    void close_for(Interrupt why) {
        using Kind = RoomCloseReason::Kind;
        RoomCloseReason reason{why == Interrupt::UserRequest ? Kind::UserRequest : Kind::Abandoned, {}};
        reason.undelivered = reason.messages = drop_queued_messages();
        // The pool's own close keeps its text; at the exit the messages are told all the same.
        if (why == Interrupt::PoolClosing) return final_close(ConnectionPoolClosedError::kText, reason.undelivered);
        final_close(reason);
    }
    // Waits until `done` is ready (when given), the deadline has passed, the pool closes, the
    // room is asked to close or its handle is released (its command queue's notifier fires
    // when the last sender goes). Commands are not taken.
    template <class Source>
    asio::awaitable<Interrupt> wait_watching(Source* done, Clock::time_point deadline) {
        for (;;) {
            std::vector<runtime::Notifier::Seen> seen{
                {&s_.stop->closing.notifier(), s_.stop->closing.notifier().version()},
                {&s_.close_requested->notifier(), s_.close_requested->notifier().version()},
                {&s_.commands.notifier(), s_.commands.notifier().version()},
            };
            if (done) seen.push_back({&done->notifier(), done->notifier().version()});
            if (Interrupt i = interrupted(); i != Interrupt::None) co_return i;
            if ((done && done->ready()) || Clock::now() >= deadline) co_return Interrupt::None;
            (void)co_await runtime::Notifier::wait_any(std::move(seen), deadline);
        }
    }
    // One connect phase: attempts until a session that the server confirmed has ended (why it
    // ended), or nothing when the room has closed for good. A session that the server does not
    // confirm in time is a failed attempt of the phase.
    asio::awaitable<std::optional<RoomCloseReason>> connect_phase();
    asio::awaitable<RoomCloseReason> session(ConnectSuccess joined);

    RoomTaskState s_;
    ReportContext report_;
    std::shared_ptr<Reported> reported_;
    std::shared_ptr<CredentialHolder> credential_;
    bool was_joined_ = false;
    // What the next connect phase takes over of the back-off: after a short session, the
    // attempts that led to it (the one that joined counted as failed) and the schedule's base,
    // placed so that the next attempt is due as if that one had failed at its start.
    std::uint64_t carried_attempts_ = 0;
    Clock::time_point carried_base_;
};

asio::awaitable<void> Room::run() {
    {
        // A pool that is gone or closing takes no room: the room ends before it reports anything,
        // and the messages it was given meanwhile cannot go (the exit's line counts them, ~Room).
        auto pool = s_.pool.lock();
        if (!pool) co_return;
        auto [tx, rx] = runtime::make_oneshot<std::shared_ptr<CredentialHolder>>();
        const bool sent = pool->commands.send(RegisterCredential{std::move(s_.token), s_.room, s_.room_ref_id, std::move(tx)});
        pool.reset();
        if (!sent) co_return;
        auto holder = co_await rx.recv();
        if (!holder || !*holder) co_return;
        credential_ = std::move(*holder);
    }
    ZARN_DEBUG(kTarget, "starting connection");
    status(RoomStatus::Joining);
    for (;;) {
        std::optional<RoomCloseReason> reason = co_await connect_phase();
        if (!reason) co_return;
        if (reason->kind != RoomCloseReason::Kind::StreamClosed) co_return final_close(*reason);
        status(RoomStatus::Joining, reason->display());
        was_joined_ = true;
    }
}

asio::awaitable<std::optional<RoomCloseReason>> Room::connect_phase() {
    auto ex = co_await asio::this_coro::executor;
    auto prepared = room_update_peer(s_.state->get(), s_.filter);
    if (!prepared) {
        final_close("failed to apply filter; " + prepared.error().display());
        co_return std::nullopt;
    }
    auto context = std::make_shared<ConnectContext>(
        ConnectContext{std::move(prepared).value(), s_.pool, credential_, s_.gateway, 0, 0, 0});
    // The schedule of the attempts: the back-off after `counted()` failed ones, from `base`.
    const std::uint64_t carried = std::exchange(carried_attempts_, 0);
    const Clock::time_point base = carried > 0 ? carried_base_ : Clock::now();
    auto counted = [&] { return std::min(carried + context->attempts, kAttemptsCap); };
    for (;;) {
        if (counted() > 0) {
            // One short session is rejoined at once, as a server restarted soon after the join
            // wants; from the second in a row on, the table spaces them.
            const bool once = carried == 1 && context->attempts == 0;
            const auto delay = once ? reconnect_delay(1, 0.0f) : reconnect_delay(counted());
            const auto due = base + std::chrono::duration_cast<Clock::duration>(delay);
            if (const auto now = Clock::now(); due > now) {
                ZARN_DEBUG(kTarget, "next attempt in {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count());
            }
            runtime::Event* none = nullptr;
            if (Interrupt i = co_await wait_watching(none, due); i != Interrupt::None) {
                close_for(i);
                co_return std::nullopt;
            }
        }
        // An attempt that an interruption ends goes with its scope, as a failed one does: its
        // gateway request is cancelled, its join given up and its connection handle released.
        if (Interrupt i = interrupted(); i != Interrupt::None) {
            close_for(i);
            co_return std::nullopt;
        }
        const Clock::time_point attempt_start = Clock::now();
        runtime::ScopedTask<ConnectOutcome> attempt(runtime::spawn(ex, run_attempt(context)));
        if (Interrupt i = co_await wait_watching(&attempt.handle(), Clock::time_point::max()); i != Interrupt::None) {
            close_for(i);
            co_return std::nullopt;
        }
        std::optional<ConnectOutcome> outcome = co_await attempt->join();
        if (!outcome) {  // stopped from outside: the pool is going away
            close_for(Interrupt::PoolClosing);
            co_return std::nullopt;
        }
        if (Interrupt i = interrupted(); i != Interrupt::None) {  // came with the outcome: no session
            close_for(i);
            co_return std::nullopt;
        }
        ConnectFailure failure;
        if (*outcome) {
            const std::chrono::milliseconds short_session = outcome->value().connection.shared->short_session;
            const Clock::time_point joined_at = Clock::now();
            RoomCloseReason ended = co_await session(std::move(*outcome).value());
            if (ended.kind == RoomCloseReason::Kind::StreamClosed && Clock::now() - joined_at < short_session) {
                // A server that ends each session soon after the join gets the back-off that
                // failed attempts get, not a rejoin at once every time.
                carried_attempts_ = counted();
                carried_base_ = attempt_start - std::chrono::duration_cast<Clock::duration>(
                                                    reconnect_delay(carried_attempts_ - 1, 0.0f));
            }
            if (ended.kind != RoomCloseReason::Kind::Unconfirmed) co_return ended;
            // Counted on from where the attempt left the counters: as a refused join, or as a
            // lost connection, which only the attempts count.
            if (!ended.connection_lost) context->failures += 1;
            failure = ConnectFailure{ended.display(), context->attempts, context->failures};
        } else {
            failure = outcome->error();
        }
        if (!should_retry(was_joined_, failure.attempts, failure.failures)) {
            final_close(failure.message);
            co_return std::nullopt;
        }
        status(RoomStatus::Joining, failure.message);
    }
}

asio::awaitable<RoomCloseReason> Room::session(ConnectSuccess joined) {
    using Kind = RoomCloseReason::Kind;
    auto ex = co_await asio::this_coro::executor;
    status(RoomStatus::Joined);
    const std::chrono::milliseconds confirm_silence = joined.connection.shared->join_limit;
    const std::chrono::milliseconds confirm_bound = joined.connection.shared->join_confirmation_bound;
    auto dispatcher = std::make_shared<RoomDispatcher>(
        room_dispatcher(s_.filter, s_.pool, SessionContext{joined.connection, s_.room, s_.state, s_.connection}));
    rpc::StreamWriter writer = joined.stream.writer;
    std::shared_ptr<rpc::WriteOutcome> outcome = joined.stream.outcome;
    auto inbox = std::make_shared<Inbox>();
    auto confirmation = std::make_shared<Confirmation>();
    std::optional<RoomCloseReason> reason;
    bool stream_ended = false;  // the reason came from the room stream, not from a message of ours
    bool stream_over = false;   // a leaving room's stream had ended before it left
    // A leaving room reads its stream on to the server's end.
    runtime::ScopedTask<void> reader(runtime::spawn(ex, read_room_stream(std::move(joined.stream), inbox, confirmation)));
    {
        runtime::ScopedTask<RoomCloseReason> receiver(
            runtime::spawn(ex, receive_room_stream(inbox, dispatcher, confirmation)));
        runtime::ScopedTask<void> watcher(
            runtime::spawn(ex, watch_confirmation(confirmation, confirm_silence, confirm_bound)));
        auto send = [&](SharedBytes bytes) {
            auto sent = send_room_rpc(writer, *dispatcher, std::move(bytes));
            if (!sent) reason = RoomCloseReason{Kind::StreamClosed, sent.error().display()};
        };
        while (!reason) {
            const std::size_t ready = co_await runtime::select_random(s_.commands, receiver.handle(), confirmation->expired);
            if (ready == 1) {
                std::optional<RoomCloseReason> received = co_await receiver->join();
                reason = received ? std::move(*received) : RoomCloseReason{Kind::StreamClosed, kNoMoreData};
                stream_ended = true;
                break;
            }
            if (ready == 2) {
                ZARN_WARN(kTarget, "the server did not confirm the join: {}", confirmation->expired_text);
                reason = RoomCloseReason{Kind::Unconfirmed, confirmation->expired_text};
                break;
            }
            std::optional<RoomCommand> command = s_.commands.try_recv();
            if (!command) {
                reason = RoomCloseReason{Kind::Abandoned, {}};
            } else if (std::holds_alternative<CloseRoom>(*command)) {
                reason = RoomCloseReason{Kind::UserRequest, {}};
            } else if (auto* rpc = std::get_if<SendRpc>(&*command)) {
                send(std::move(rpc->message));
            } else {
                room_protocol::UpdatePeer update{s_.state->get().user_data.to_vector()};
                send(room_protocol::encode_rpc_message(std::nullopt, update));
            }
        }
        // A stream that ended with its connection because we refused the server (SETTINGS that
        // came late and take no datagrams, say) names that refusal, not the close it caused.
        bool refused = false;
        if (stream_ended && reason->kind == Kind::StreamClosed) {
            if (std::optional<std::string> refusal = connection_refusal(joined.connection)) {
                reason->error = std::move(*refusal);
                refused = true;
            }
        }
        // A session whose room stream ends before the server confirmed the join (finished,
        // reset, its connection closed, a message that cannot be taken) is a failed attempt of
        // the join, as one that the server leaves unconfirmed is. A message of the caller's
        // that cannot be sent ends it as it would a joined one.
        if (stream_ended && reason->kind == Kind::StreamClosed && !confirmation->confirmed.is_set()) {
            // A connection that ended under it (a server's restart, a reset, an idle timeout) is
            // a failed attempt like any lost connection; the server ending the room stream itself,
            // or sending what cannot be taken, refuses the join.
            const bool lost = connection_ended(joined.connection) && !refused;
            reason = RoomCloseReason{Kind::Unconfirmed, unconfirmed_end_text(reason->error)};
            reason->connection_lost = lost;
            ZARN_WARN(kTarget, "the server did not confirm the join: {}", reason->error);
        }
        // A room that leaves ends its stream after the messages it was given: they go out, and the
        // connection delivers them before it closes.
        const bool leaving = reason->kind == Kind::UserRequest || reason->kind == Kind::Abandoned;
        // An end of the server's that came before the room's own was queued answers nothing of
        // it: the server ended the session itself. The receiver may even have taken it (or a
        // failure) just as the room chose to leave, and then it is gone from the inbox.
        stream_over = leaving && (receiver->is_finished() || (outcome && outcome->send && outcome->send.peer_ended()));
        if (leaving) rpc::queue_stream_finish(writer);
        // The room has no connection from here on, and receives nothing more; then the stream
        // and the session go (a leaving room's reading goes on, dropping what comes).
        dispatcher->session_over = true;
        s_.connection->set(std::nullopt);
        if (!leaving || !outcome) reader = {};
    }
    if ((reason->kind == Kind::UserRequest || reason->kind == Kind::Abandoned) && outcome) {
        // The room's last messages are delivered, and its end taken by the server, or given up
        // before it reports that it has closed. The connection stays for it: its handles go
        // first, and a connection that it was the last room of closes once it is done.
        const std::chrono::milliseconds bound = joined.connection.shared->delivery_bound;
        const std::chrono::milliseconds stall = joined.connection.shared->delivery_stall;
        std::shared_ptr<void> stay = hold_room_writer(joined.connection.shared->room_writers);
        writer = rpc::StreamWriter();
        dispatcher.reset();
        { Connection released = std::move(joined.connection); }
        reported_->leaving = reason;
        reported_->leaving_outcome = outcome;
        const bool taken = co_await leave_room_stream(outcome, inbox, bound, stall, stream_over);
        reported_->leaving.reset();
        reported_->leaving_outcome.reset();
        reader = {};
        // Without the server's word, every message of the session may not have arrived.
        reason->messages = outcome->messages;
        reason->undelivered = taken ? 0 : outcome->messages;
    }
    co_return std::move(*reason);
}

}  // namespace

std::string RoomCloseReason::display() const {
    std::string text;
    switch (kind) {
        case Kind::Abandoned: text = "room has been abandoned"; break;
        case Kind::UserRequest: text = "room closed by user request"; break;
        case Kind::Unconfirmed: return error;
        case Kind::StreamClosed: return "room stream was closed (" + error + ")";
    }
    if (undelivered > 0) {
        text += "; " + std::to_string(undelivered) + " of its " + std::to_string(messages) +
                " room messages may not have arrived";
    }
    return text;
}

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts, float u) {
    const std::uint64_t n = std::min(attempts, kAttemptsCap);
    const std::size_t last = kBackoffMs.size() - 1;
    std::int64_t exact_ms = 0;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(n, kBackoffMs.size()); ++i) exact_ms += kBackoffMs[i];
    if (n > kBackoffMs.size()) exact_ms += static_cast<std::int64_t>(n - kBackoffMs.size()) * kBackoffMs[last];
    const float step_s = static_cast<float>(kBackoffMs[std::min<std::uint64_t>(n, last)]) / 1000.0f;
    const float random_s = u * step_s;
    const auto random_ns = static_cast<std::int64_t>(std::llround(static_cast<double>(random_s) * 1e9));
    return std::chrono::milliseconds(exact_ms) + std::chrono::nanoseconds(random_ns);
}

std::chrono::nanoseconds reconnect_delay(std::uint64_t attempts) { return reconnect_delay(attempts, token::random_f32()); }

bool should_retry(bool was_joined, std::uint64_t attempts, std::uint64_t failures) {
    if (was_joined) return failures <= 2;
    return failures == 0 && attempts <= 2;
}

RoomTask room_task(RoomTaskState state) {
    auto ex = co_await asio::this_coro::executor;
    if (!state.stop) state.stop = std::make_shared<PoolStop>();
    std::shared_ptr<PoolStop> stop = state.stop;
    const ReportContext report{state.pool, state.room, state.room_ref_id};
    auto reported = std::make_shared<Reported>();
    std::string message = ConnectionPoolClosedError::kText;
    {
        auto body = [](RoomTaskState s, std::shared_ptr<Reported> r) -> asio::awaitable<void> {
            Room room(std::move(s), std::move(r));
            co_await room.run();
        };
        runtime::ScopedTask<void> inner(runtime::spawn(ex, body(std::move(state), reported)));
        (void)co_await runtime::select_random(inner.handle(), stop->halt);
        if (inner->is_finished()) {
            try {
                (void)co_await inner->join();
            } catch (const std::exception& e) {
                ZARN_ERROR(kTarget, "room task failed ({})", e.what());
                if (!stop->closing.is_set()) message = e.what();
            }
        }
    }
    // Whatever ended the room, a room that has said it is joining says that it has closed. One
    // halted while it waited for the server to take its end says why it left, and what may
    // not have arrived.
    if (reported->joining && !reported->closed && reported->leaving && reported->leaving_outcome) {
        RoomCloseReason reason = *reported->leaving;
        reason.messages = reported->leaving_outcome->messages;
        reason.undelivered = reason.messages;
        if (reason.undelivered > 0) count_exit_shortfall(reason.undelivered);
        message = reason.display();
    }
    if (reported->joining && !reported->closed) {
        reported->closed = true;
        ZARN_DEBUG(kTarget, "room closed; {}", message);
        report_room_status(report, room_protocol::RoomStatusChanged{RoomStatus::Closed, message});
    }
}

}  // namespace zarn::client
