// The room registry of a connection pool and its event router, with the pieces the Python
// side reads from: each room's join-state cell and its two item streams.
//
// Python-free: the router runs on the pool thread, the join-state waits on the bridge runtime;
// the Python side calls the registry and stream operations with the GIL held, and none of them
// runs Python code or takes the GIL.
//
// Lock order: the registry mutex, then a room cipher's lock, then a stream's or a cell's own
// lock, then an inbox's lock. The registry mutex guards its map alone: the router looks the
// room up under it and routes after, so nothing a server sent is read while a Python-facing
// call may wait for that mutex.
#pragma once

#include "zarn/client_lib/downstream.hpp"
#include "zarn/common/core/seeded_hash.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/shared_bytes.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "src/native/wake_pair.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::net {

// A room's join state.
struct RoomState {
    enum class Kind { Joining, Joined, Closed };
    static constexpr const char* kDefaultCloseMessage = "room closed";

    Kind kind = Kind::Joining;
    // Joined:
    std::string customer;
    std::uint64_t own_peer_id = 0;
    std::vector<std::uint16_t> media_ids;
    // Closed:
    std::string message;

    static RoomState joining() { return {}; }
    static RoomState closed(std::string message) {
        RoomState s;
        s.kind = Kind::Closed;
        s.message = std::move(message);
        return s;
    }
};

namespace detail {
struct StateCellData {
    std::mutex mutex;
    RoomState value;
    std::uint64_t version = 0;
    bool writer_gone = false;
    zarn::runtime::Notifier notifier;
};
}  // namespace detail

class StateReader;

// The single writer of a state cell. The cell ends when the writer goes.
class StateWriter {
public:
    StateWriter();
    StateWriter(StateWriter&&) noexcept = default;
    StateWriter& operator=(StateWriter&& other) noexcept;
    ~StateWriter();

    // Replaces the value and wakes every reader.
    void set(RoomState value) const;
    RoomState get() const;
    // A new reader that starts with the current value seen.
    StateReader subscribe() const;

private:
    void end() noexcept;
    std::shared_ptr<detail::StateCellData> cell_;
};

class StateReader {
public:
    explicit StateReader(std::shared_ptr<detail::StateCellData> cell);
    // The current value, marking it seen.
    RoomState read();
    // Waits for a value newer than the last one read; false when the writer has gone instead.
    asio::awaitable<bool> changed();

private:
    std::shared_ptr<detail::StateCellData> cell_;
    std::uint64_t seen_ = 0;
};

// One room message as queued for Python, with its decoded cost (msgpack::decoded_cost, at
// least its size): what it takes once Python has it, and what its queue counts it for. The
// cost is measured once, on the pool thread; `reads` says that the message read through
// within the reader's budgets then, so its conversion need not read it through again.
struct RpcQueueItem {
    zarn::SharedBytes message;
    std::size_t cost = 0;
    bool reads = false;
};

// One received voice datagram as queued for Python.
struct DatagramQueueItem {
    std::uint64_t room_ref = 0;
    std::uint64_t peer_id = 0;
    std::uint16_t media_id = 0;
    zarn::SharedBytes data;
};

// What one of a room's queues holds at most while nobody takes from it; past either bound the
// oldest items go (with a WARN). Received voice is worthless seconds later: 1024 datagrams are
// about 20 s of one speaker, and 1 MiB (as much as a connection buffers for all its rooms) is
// several times that in voice. Room messages are kept far longer, so only a room that is never
// read loses any: 16 MiB holds one message of the largest size a room stream carries. A message
// counts for its decoded cost, so that messages small on the wire and wide once decoded are held
// to the same 16 MiB; one message is always kept, and none costs more than
// msgpack::kDecodedCostBudget (the room stream refuses it first).
struct QueueBounds {
    std::size_t items;
    std::size_t bytes;
};
inline constexpr QueueBounds kDatagramQueueBounds{1024, std::size_t{1} << 20};
inline constexpr QueueBounds kRpcQueueBounds{65536, std::size_t{16} << 20};

// The bytes an item holds, as counted against its queue's byte bound.
inline std::size_t queued_bytes(const DatagramQueueItem& item) { return item.data.size(); }
inline std::size_t queued_bytes(const RpcQueueItem& item) { return item.cost; }

// How long a reader whose items are ready goes on without its event loop getting a turn: a run of
// ready items ends after this many, or once this long has passed since its first, and the next
// item reaches the reader through its loop's inbox instead. A room flooded faster than its reader
// takes items then holds up the loop no longer than that, and its queue's bounds drop the excess.
struct ReadyRun {
    std::size_t items;
    std::chrono::steady_clock::duration time;
};
inline constexpr ReadyRun kReadyRun{64, std::chrono::milliseconds(1)};

template <class T>
class Stream;
template <class T>
class StreamSender;

// ---- hand-over to waiting readers -----------------------------------------------------------
//
// A reader that asks a stream for an item when none is ready for it joins the stream's line of
// waiters under the inbox of its event loop (one inbox per loop) and an id of its own there.
// When an item comes and the head of the line is a waiter, the item goes straight into that
// waiter's inbox, which wakes its loop when it was idle; the loop takes what its inbox holds and
// hands each item on, or gives it back to its stream when its reader can no longer take it.
//
// A stream hands one item at a time: the next waiter is served once the loop of the last one
// has handed its item on or given it back. So items reach their readers in order, an item given
// back is the next one served, and a waiter never gets an item while one before it might still
// give one back.
//
// A waiter may never take its item: its loop has stopped and does not run again, or closes, or its
// awaitable is cancelled while its loop does not run. So whenever an item goes to a waiter, the
// other loops with waiters behind it in line are nudged: each looks at the waiters ahead of its own
// and passes those that can no longer take an item, taking back an item on its way to one of them.

class Inbox;

// A waiter as a stream's line holds it: the inbox of its loop (`key` identifies it, and is never
// used to reach it) and its id there.
struct WaiterRef {
    std::weak_ptr<Inbox> inbox;
    const Inbox* key = nullptr;
    std::uint64_t id = 0;
};

// An item handed to a waiter (none: its stream has ended), with the stream that takes it back.
template <class T>
struct Handed {
    std::shared_ptr<Stream<T>> stream;
    std::optional<T> item;
};

// A stream of either kind, as an inbox's loop is asked to look at it.
using AnyStreamRef =
    std::variant<std::shared_ptr<Stream<DatagramQueueItem>>, std::shared_ptr<Stream<RpcQueueItem>>>;
// What tells one stream from another.
inline const void* stream_address(const AnyStreamRef& s) {
    return std::visit([](const auto& p) -> const void* { return p.get(); }, s);
}

// One delivery into an inbox. Exactly one of settled() and give_back() is called for each
// delivery that has been accepted by an inbox.
struct Delivery {
    std::uint64_t waiter = 0;
    std::variant<Handed<DatagramQueueItem>, Handed<RpcQueueItem>> handed;

    // The item has been handed on: its stream serves the next waiter.
    void settled() noexcept;
    // Nobody took the item: it goes back in front of its stream's queue.
    void give_back() noexcept;
};

// The deliveries for the waiters of one event loop. Thread-safe; deliveries come from any
// thread, the loop's side takes them.
class Inbox {
public:
    explicit Inbox(WakePair wake) : wake_(std::move(wake)) {}

    // Queues the delivery and, when the inbox was idle, wakes its loop. False, with `d` left as
    // it was, once the inbox has closed.
    bool deliver(Delivery& d);
    // Asks the loop to look at the waiters ahead of its own in `stream`'s line (an item has just
    // gone to one of them) and wakes it when the inbox was idle. Ignored once the inbox has closed.
    void nudge(AnyStreamRef stream);
    // What has been delivered so far, and into `nudged` the streams the loop has been asked to
    // look at, each once. When both are empty the inbox is idle, and the next delivery or nudge
    // wakes the loop again.
    std::vector<Delivery> take(std::vector<AnyStreamRef>& nudged);
    // Takes the delivery for `waiter` into `out` if the loop has not taken it yet; false if it has.
    bool reclaim(std::uint64_t waiter, Delivery& out);
    // Refuses every later delivery; what was delivered and not taken.
    std::vector<Delivery> close();

    WakePair& wake_pair() { return wake_; }

    // The loop side's own object, for a reader of another loop that finds this inbox ahead of
    // it in a stream's line; set and read only by the loop side's code, under its own lock.
    void* owner = nullptr;

private:
    std::mutex mutex_;
    // One delivery per stream at most, so no more than the streams that the loop's readers wait for.
    std::vector<Delivery> entries_;
    // One entry per stream at most, as above.
    std::vector<AnyStreamRef> nudges_;
    bool awake_ = false;  // a wake-up has been written and not yet answered by an empty take()
    bool closed_ = false;
    WakePair wake_;
};

// What a stream has for a reader that asks: an item, or none once the queue has ended and is empty.
template <class T>
struct Ready {
    std::optional<T> item;
};

// A waiter that comes before a reader of a stream: the one holding the item on its way, or one
// in line.
struct Ahead {
    WaiterRef waiter;
    bool holds_item = false;
};

// One of a room's queues with its receiving end, shared by every iterator of that kind. The
// queue keeps to its QueueBounds and ends once every StreamSender is gone; the items already
// queued stay receivable. Thread-safe.
template <class T>
class Stream : public std::enable_shared_from_this<Stream<T>> {
public:
    using Item = T;
    static constexpr std::size_t kMaxAhead = 8;

    explicit Stream(QueueBounds bounds) : bounds_(bounds) {}

    // When nobody waits in line and no item is on its way to a waiter: the next item, or the end
    // once the queue has ended and is empty. Otherwise none.
    std::optional<Ready<T>> try_take() {
        std::lock_guard guard(mutex_);
        return ready_locked();
    }
    // As try_take, within the readers' run of ready items (kReadyRun). Once the run is over, none
    // is returned and `turn_due` is set: the reader then waits in line with join_line, and the
    // next run starts when an item reaches a waiter.
    std::optional<Ready<T>> try_take_in_run(bool& turn_due) {
        std::lock_guard guard(mutex_);
        auto ready = ready_locked();
        if (!ready) return ready;
        const auto now = std::chrono::steady_clock::now();
        if (run_items_ == 0) {
            run_start_ = now;
        } else if (run_items_ >= kReadyRun.items || now - run_start_ >= kReadyRun.time) {
            if (ready->item) put_front_locked(std::move(*ready->item));
            turn_due = true;
            return std::nullopt;
        }
        ++run_items_;
        return ready;
    }
    // As try_take; when nothing is ready for the caller, `waiter` joins the end of the line instead
    // and none is returned: its item will come through its inbox.
    std::optional<Ready<T>> take_or_wait(WaiterRef waiter) {
        std::lock_guard guard(mutex_);
        if (auto ready = ready_locked()) return ready;
        join_line_locked(std::move(waiter));
        return std::nullopt;
    }
    // `waiter` joins the end of the line even when an item is ready: whatever it gets comes
    // through its inbox, so its loop has a turn first.
    void join_line(WaiterRef waiter) {
        std::lock_guard guard(mutex_);
        join_line_locked(std::move(waiter));
    }
    // Takes the waiter out of the line; false when it is not there (its item has been
    // delivered, or it never joined).
    bool leave(const Inbox* key, std::uint64_t id) {
        std::lock_guard guard(mutex_);
        auto it = std::find_if(line_.begin(), line_.end(),
                               [&](const WaiterRef& w) { return w.key == key && w.id == id; });
        if (it == line_.end()) return false;
        uncount_key_locked(key);
        line_.erase(it);
        return true;
    }
    // The first waiters of other loops than `own`'s that come before `own`'s first waiter in line
    // (before a new reader of `own`'s loop when it has none), the one holding an item first; at
    // most kMaxAhead. Returns how many were written to `out`. Callers that pass some of them ask
    // again for the ones after.
    std::size_t ahead(std::array<Ahead, kMaxAhead>& out, const Inbox* own) const {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        if (in_flight_ && in_flight_->key != own) out[n++] = Ahead{*in_flight_, true};
        for (auto it = line_.begin(); it != line_.end() && it->key != own && n < kMaxAhead; ++it) {
            out[n++] = Ahead{*it, false};
        }
        return n;
    }
    // Whether a waiter of the inbox `key` is in line.
    bool waits(const Inbox* key) const {
        std::lock_guard guard(mutex_);
        return std::any_of(keys_.begin(), keys_.end(), [&](const KeyCount& k) { return k.key == key; });
    }

private:
    friend class StreamSender<T>;
    friend struct Delivery;

    // A ready item, or the end, for a reader that nobody comes before.
    std::optional<Ready<T>> ready_locked() {
        if (in_flight_ || !line_.empty()) return std::nullopt;
        if (!items_.empty()) return Ready<T>{pop_locked()};
        if (senders_ == 0) return Ready<T>{};
        return std::nullopt;
    }
    void join_line_locked(WaiterRef waiter) {
        count_key_locked(waiter);
        line_.push_back(std::move(waiter));
        serve_locked();
    }
    T pop_locked() {
        T item = std::move(items_.front());
        items_.pop_front();
        bytes_ -= queued_bytes(item);
        return item;
    }
    // While no item is on its way: the next item (or the end) to the first waiter whose inbox
    // takes it; waiters whose inbox has gone or closed leave the line. The other loops with
    // waiters in line are nudged.
    void serve_locked() {
        while (!in_flight_ && !line_.empty() && (!items_.empty() || senders_ == 0)) {
            WaiterRef waiter = std::move(line_.front());
            line_.pop_front();
            uncount_key_locked(waiter.key);
            auto inbox = waiter.inbox.lock();
            if (!inbox) continue;
            Delivery d{waiter.id, Handed<T>{this->shared_from_this(), std::nullopt}};
            auto& handed = std::get<Handed<T>>(d.handed);
            if (!items_.empty()) handed.item = pop_locked();
            if (inbox->deliver(d)) {
                run_items_ = 0;
                for (const KeyCount& k : keys_) {
                    if (k.key == waiter.key) continue;
                    if (auto other = k.inbox.lock()) other->nudge(this->shared_from_this());
                }
                in_flight_ = std::move(waiter);
                return;
            }
            if (handed.item) put_front_locked(std::move(*handed.item));
        }
    }
    void count_key_locked(const WaiterRef& w) {
        for (KeyCount& k : keys_) {
            if (k.key == w.key) {
                ++k.count;
                return;
            }
        }
        keys_.push_back(KeyCount{w.key, w.inbox, 1});
    }
    void uncount_key_locked(const Inbox* key) {
        auto it = std::find_if(keys_.begin(), keys_.end(), [&](const KeyCount& k) { return k.key == key; });
        if (it != keys_.end() && --it->count == 0) keys_.erase(it);
    }
    void put_front_locked(T item) {
        bytes_ += queued_bytes(item);
        items_.push_front(std::move(item));
    }
    void settled() {
        std::lock_guard guard(mutex_);
        in_flight_.reset();
        serve_locked();
    }
    void give_back(std::optional<T> item) {
        std::lock_guard guard(mutex_);
        in_flight_.reset();
        if (item) put_front_locked(std::move(*item));
        serve_locked();
    }

    // Queues the item, dropping the oldest past the bounds (never the item itself), or hands it
    // to the first waiter; how many were dropped, or nullopt (item dropped) once the queue has
    // ended. Dropped items are destroyed after the lock.
    std::optional<std::size_t> push(T item) {
        std::vector<T> dropped;
        {
            std::lock_guard guard(mutex_);
            if (senders_ == 0) return std::nullopt;
            bytes_ += queued_bytes(item);
            items_.push_back(std::move(item));
            while (items_.size() > 1 && (items_.size() > bounds_.items || bytes_ > bounds_.bytes)) {
                dropped.push_back(pop_locked());
            }
            serve_locked();
        }
        return dropped.size();
    }
    void add_sender() {
        std::lock_guard guard(mutex_);
        ++senders_;
    }
    void drop_sender() noexcept {
        std::lock_guard guard(mutex_);
        if (--senders_ == 0) serve_locked();
    }

    const QueueBounds bounds_;
    mutable std::mutex mutex_;
    std::deque<T> items_;    // within bounds_: push drops the oldest past either bound
    std::size_t bytes_ = 0;  // of items_
    std::size_t senders_ = 0;
    // One entry per pending awaitable of the readers: bounded by what they have asked for.
    std::deque<WaiterRef> line_;
    // The inboxes with waiters in line_, each once with the number of its waiters there.
    struct KeyCount {
        const Inbox* key;
        std::weak_ptr<Inbox> inbox;
        std::size_t count;
    };
    std::vector<KeyCount> keys_;
    // The waiter that an item (or the end) is on its way to.
    std::optional<WaiterRef> in_flight_;
    // The readers' current run of ready items: how many so far, and when it started.
    std::size_t run_items_ = 0;
    std::chrono::steady_clock::time_point run_start_;
};

inline void Delivery::settled() noexcept {
    std::visit([](auto& h) { h.stream->settled(); }, handed);
}

inline void Delivery::give_back() noexcept {
    std::visit([](auto& h) { h.stream->give_back(std::exchange(h.item, std::nullopt)); }, handed);
}

// A sending end of a stream's queue; the queue ends once every sender is gone.
template <class T>
class StreamSender {
public:
    StreamSender() = default;
    explicit StreamSender(std::shared_ptr<Stream<T>> s) : s_(std::move(s)) {
        if (s_) s_->add_sender();
    }
    StreamSender(const StreamSender& o) : StreamSender(o.s_) {}
    StreamSender(StreamSender&& o) noexcept : s_(std::move(o.s_)) {}
    StreamSender& operator=(StreamSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~StreamSender() {
        if (s_) s_->drop_sender();
    }

    // Queues the item, or hands it to the first waiter, dropping the oldest past the queue's
    // bounds; how many were dropped, or nullopt (item dropped) when the queue has ended.
    std::optional<std::size_t> push(T item) const {
        if (!s_) return std::nullopt;
        return s_->push(std::move(item));
    }

private:
    std::shared_ptr<Stream<T>> s_;
};

// A new stream with its first sender.
template <class T>
std::pair<StreamSender<T>, std::shared_ptr<Stream<T>>> make_stream(QueueBounds bounds) {
    auto stream = std::make_shared<Stream<T>>(bounds);
    StreamSender<T> tx(stream);
    return {std::move(tx), std::move(stream)};
}

using DatagramStream = Stream<DatagramQueueItem>;
using RpcStream = Stream<RpcQueueItem>;

struct RoomEntry {
    StateWriter state;
    StreamSender<DatagramQueueItem> datagrams;
    StreamSender<RpcQueueItem> rpcs;
    uvo::crypto::SharedRoomCipher cipher;
};

// What joined_info copies out of a Joined state.
struct JoinedInfo {
    std::string customer;
    std::uint64_t own_peer_id = 0;
    std::vector<std::uint16_t> media_ids;
};

// A pool's rooms by room reference id. Shared by the pool object, its downstream callback and
// every room. The mutex is held for a lookup, an insertion or a removal, and for queueing a
// datagram of a room without a cipher; everything else the router does (decrypting, reading a
// message, cipher upkeep, state) it does with its room's entry shared, after the lock, so that
// what a server sends, however large, is never read or rendered while a Python-facing call
// (which holds the interpreter lock) waits for the mutex. An entry removed meanwhile goes once
// that item is routed.
class RoomRegistry {
public:
    RoomRegistry();

    // Replaces (and releases) an entry already under the id.
    void register_room(std::uint64_t room_ref, RoomEntry entry);
    // Removes the entry: its state cell ends and its queue senders go.
    void unregister_room(std::uint64_t room_ref);
    std::optional<StateReader> subscribe_room_state(std::uint64_t room_ref);
    std::optional<JoinedInfo> joined_info(std::uint64_t room_ref);

    // The router: one delivered item, on the pool thread.
    void on_downstream_item(zarn::client::DownstreamItem item);

private:
    std::shared_ptr<const RoomEntry> find(std::uint64_t room_ref);

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<const RoomEntry>, zarn::core::SeededHash> rooms_;
};

// The sending end of a room's RPC queue as the room sender registry holds it, for the messages
// that the room's cipher injects: kept to the queue's bounds like the router's own.
std::shared_ptr<const uvo::crypto::RpcQueueSender> rpc_queue_sender(std::uint64_t room_ref,
                                                                    StreamSender<RpcQueueItem> sender);

// A message of the room as its queue holds it: with the decoded cost that the room stream's
// dispatch measured (and whether it read through), or measured here when none was (a status
// report, a message the cipher injects).
RpcQueueItem rpc_queue_item(zarn::SharedBytes message, std::size_t decoded_cost = 0, bool reads = false);

// A new registry and the downstream whose callback routes into it.
std::pair<std::shared_ptr<RoomRegistry>, std::shared_ptr<zarn::client::Downstream>> new_room_registry();

}  // namespace vesk::net
