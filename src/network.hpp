// The room registry of a connection pool and its event router, with the pieces the Python
// side reads from: each room's join-state cell and its two item streams.
//
// Python-free: the router runs on the pool thread, the stream bodies on the bridge runtime;
// the Python side calls the registry operations with the GIL held, and none of them runs
// Python code or takes the GIL.
//
// Lock order: the registry mutex, then a room cipher's lock, then a cell's or a queue's own
// lock. A stream's lease is no mutex: a task holds it across waits, but nothing else is
// locked while waiting for it.
#pragma once

#include "zarn/client_lib/downstream.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"
#include "zarn/common/runtime/notifier.hpp"
#include "zarn/common/shared_bytes.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/sender_registry.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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
// read loses any: 16 MiB holds one message of the largest size a room stream carries.
struct QueueBounds {
    std::size_t items;
    std::size_t bytes;
};
inline constexpr QueueBounds kDatagramQueueBounds{1024, std::size_t{1} << 20};
inline constexpr QueueBounds kRpcQueueBounds{65536, std::size_t{16} << 20};

// The bytes an item holds, as counted against its queue's byte bound.
inline std::size_t queued_bytes(const DatagramQueueItem& item) { return item.data.size(); }
inline std::size_t queued_bytes(const zarn::SharedBytes& bytes) { return bytes.size(); }

template <class T>
class StreamSender;

// One of a room's queues with its receiving end, shared by every iterator of that kind. The
// queue is bounded by its QueueBounds and ends once every StreamSender is gone; the items
// already queued stay receivable.
//
// Takers line up first come, first served for a lease; only the lease holder takes an item. The
// lease is kept until the taken item has been handed on or put back, so an item put back (its
// taker's awaitable was cancelled) is the next one any taker gets. A taker that finds nobody in
// line and the lease free may take a ready item at once with try_take.
template <class T>
class Stream : public std::enable_shared_from_this<Stream<T>> {
public:
    using Item = T;
    explicit Stream(QueueBounds bounds) : bounds_(bounds) {}

    class Lease {
    public:
        Lease() = default;
        explicit Lease(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& o) noexcept {
            release();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Lease() { release(); }
        // Puts the item back in front of the queue and lets the next taker in.
        void put_back(T item) {
            if (!s_) return;
            s_->put_back_ = std::move(item);
            release();
        }
        void release() noexcept {
            if (auto s = std::exchange(s_, nullptr)) s->unlock();
        }

    private:
        std::shared_ptr<Stream> s_;
    };

    // A place in the line of takers, taken when the caller asks for an item; leaving it
    // unserved (a cancelled or never started wait) steps out of the line.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (s_) s_->leave_line(n_);
        }

    private:
        friend class Stream;
        Ticket(std::shared_ptr<Stream> s, std::uint64_t n) : s_(std::move(s)), n_(n) {}
        std::shared_ptr<Stream> s_;  // null once served
        std::uint64_t n_;
    };

    // An item (none once the queue has ended) with the lease under which it was taken.
    struct Taken {
        std::optional<T> item;
        Lease lease;
    };

    // Lines up for the lease; callable from any thread.
    Ticket ticket() {
        std::lock_guard guard(mutex_);
        const std::uint64_t n = next_ticket_++;
        line_.push_back(n);
        return Ticket(this->shared_from_this(), n);
    }

    // Without waiting: when nobody is in line and the lease is free, takes the lease and an item
    // that is ready (one put back, else the queue's next). None when someone is in line, the
    // lease is held or no item is ready; the lease is then left as it was. Callable from any
    // thread.
    std::optional<Taken> try_take() {
        {
            std::lock_guard guard(mutex_);
            if (held_ || !line_.empty()) return std::nullopt;
            held_ = true;
        }
        Lease lease(this->shared_from_this());
        std::optional<T> item = std::exchange(put_back_, std::nullopt);
        if (!item) item = pop();
        if (!item) return std::nullopt;  // the lease goes back with `lease`
        return Taken{std::move(item), std::move(lease)};
    }

    // Waits for the lease in line, then for the next item. Cancelled while waiting, it takes
    // nothing.
    asio::awaitable<Taken> next(Ticket ticket) {
        Lease lease = co_await lock(ticket);
        if (put_back_) {
            std::optional<T> item = std::exchange(put_back_, std::nullopt);
            co_return Taken{std::move(item), std::move(lease)};
        }
        for (;;) {
            const std::uint64_t seen = notifier_.version();
            {
                std::lock_guard guard(mutex_);
                if (!items_.empty() || senders_ == 0) break;
            }
            co_await notifier_.wait(seen);
        }
        co_return Taken{pop(), std::move(lease)};
    }

private:
    friend class StreamSender<T>;

    // Queues the item and drops the oldest past the bounds (never the item itself); how many
    // were dropped, or nullopt (item dropped) once the queue has ended. Dropped items are
    // destroyed after the lock.
    std::optional<std::size_t> push(T item) {
        std::vector<T> dropped;
        {
            std::lock_guard guard(mutex_);
            if (senders_ == 0) return std::nullopt;
            bytes_ += queued_bytes(item);
            items_.push_back(std::move(item));
            while (items_.size() > 1 && (items_.size() > bounds_.items || bytes_ > bounds_.bytes)) {
                bytes_ -= queued_bytes(items_.front());
                dropped.push_back(std::move(items_.front()));
                items_.pop_front();
            }
        }
        notifier_.notify();
        return dropped.size();
    }
    std::optional<T> pop() {
        std::lock_guard guard(mutex_);
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        bytes_ -= queued_bytes(*item);
        return item;
    }
    void add_sender() {
        std::lock_guard guard(mutex_);
        ++senders_;
    }
    void drop_sender() noexcept {
        bool last;
        {
            std::lock_guard guard(mutex_);
            last = --senders_ == 0;
        }
        if (last) notifier_.notify();
    }

    asio::awaitable<Lease> lock(Ticket& ticket) {
        for (;;) {
            const std::uint64_t seen = notifier_.version();
            {
                std::lock_guard guard(mutex_);
                if (!held_ && line_.front() == ticket.n_) {
                    line_.pop_front();
                    held_ = true;
                    ticket.s_.reset();
                    break;
                }
            }
            co_await notifier_.wait(seen);
        }
        co_return Lease(this->shared_from_this());
    }
    void leave_line(std::uint64_t ticket) noexcept {
        {
            std::lock_guard guard(mutex_);
            std::erase(line_, ticket);
        }
        notifier_.notify();
    }
    void unlock() noexcept {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        notifier_.notify();
    }

    const QueueBounds bounds_;
    std::mutex mutex_;
    std::deque<T> items_;
    std::size_t bytes_ = 0;  // of items_
    std::size_t senders_ = 0;
    // One ticket per waiting taker: bounded by the awaitables the caller has pending.
    std::deque<std::uint64_t> line_;
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
    zarn::runtime::Notifier notifier_;
    // Used by the lease holder only.
    std::optional<T> put_back_;
};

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

    // Queues the item, dropping the oldest past the queue's bounds; how many were dropped, or
    // nullopt (item dropped) when the queue has ended.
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
using RpcStream = Stream<zarn::SharedBytes>;

struct RoomEntry {
    StateWriter state;
    StreamSender<DatagramQueueItem> datagrams;
    StreamSender<zarn::SharedBytes> rpcs;
    uvo::crypto::SharedRoomCipher cipher;
};

// What joined_info copies out of a Joined state.
struct JoinedInfo {
    std::string customer;
    std::uint64_t own_peer_id = 0;
    std::vector<std::uint16_t> media_ids;
};

// A pool's rooms by room reference id. Shared by the pool object, its downstream callback and
// every room; each operation holds the mutex for its whole run.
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
    struct SeededHash {
        std::uint64_t seed;
        std::size_t operator()(std::uint64_t v) const noexcept;
    };
    void route(zarn::client::DownstreamItem& item);

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, RoomEntry, SeededHash> rooms_;
};

// The sending end of a room's RPC queue as the room sender registry holds it, for the messages
// that the room's cipher injects: kept to the queue's bounds like the router's own.
std::shared_ptr<const uvo::crypto::RpcQueueSender> rpc_queue_sender(std::uint64_t room_ref,
                                                                    StreamSender<zarn::SharedBytes> sender);

// A new registry and the downstream whose callback routes into it.
std::pair<std::shared_ptr<RoomRegistry>, std::shared_ptr<zarn::client::Downstream>> new_room_registry();

}  // namespace vesk::net
