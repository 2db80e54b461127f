// Multi-producer, single-consumer queue, unbounded unless its senders use
// send_dropping_oldest (for items that lose their worth as they age, like received voice).
//
// The queue counts its senders: it ends once it is closed or once every Sender is gone,
// and in both cases the items already queued stay receivable; recv() gives nullopt only
// when the queue has ended and is empty. WeakSender does not keep the queue open. Dropping
// the Receiver ends the queue and drops the items still in it: nobody can take them.
// Sending is thread-safe; several coroutines may wait in recv() at once, each item goes
// to one of them.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::runtime {

namespace detail {
template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    size_t senders = 0;
    bool closed = false;
    Notifier notifier;

    bool ended_locked() const { return closed || senders == 0; }
    bool push(T&& item) {
        {
            std::lock_guard lock(mutex);
            if (ended_locked()) return false;
            items.push_back(std::move(item));
        }
        notifier.notify();
        return true;
    }
    // Queues the item and drops the oldest items past `max_items`; how many were dropped,
    // or nullopt when the queue has ended. Dropped items are destroyed after the lock.
    std::optional<size_t> push_dropping_oldest(T&& item, size_t max_items) {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex);
            if (ended_locked()) return std::nullopt;
            items.push_back(std::move(item));
            while (items.size() > max_items && !items.empty()) {
                dropped.push_back(std::move(items.front()));
                items.pop_front();
            }
        }
        notifier.notify();
        return dropped.size();
    }
    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        bool last;
        {
            std::lock_guard lock(mutex);
            last = --senders == 0;
        }
        if (last) notifier.notify();
    }
};
}  // namespace detail

template <class T>
class WeakSender;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {
        if (s_) s_->add_sender();
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (s_) s_->drop_sender();
    }

    // Queues the item; false (item dropped) when the queue has ended.
    bool send(T item) const { return s_ && s_->push(std::move(item)); }
    // Queues the item and keeps at most `max_items`, dropping the oldest; how many were
    // dropped, or nullopt (item dropped) when the queue has ended.
    std::optional<size_t> send_dropping_oldest(T item, size_t max_items) const {
        if (!s_) return std::nullopt;
        return s_->push_dropping_oldest(std::move(item), max_items);
    }
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return s_->ended_locked();
    }
    WeakSender<T> downgrade() const;
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    template <class>
    friend class WeakSender;
    std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class WeakSender {
public:
    WeakSender() = default;
    explicit WeakSender(std::weak_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    bool send(T item) const {
        auto s = s_.lock();
        return s && s->push(std::move(item));
    }
    // A counted sender while the queue is still open.
    std::optional<Sender<T>> upgrade() const {
        auto s = s_.lock();
        if (!s) return std::nullopt;
        {
            std::lock_guard lock(s->mutex);
            if (s->ended_locked()) return std::nullopt;
            ++s->senders;
        }
        Sender<T> out;
        out.s_ = std::move(s);
        return out;
    }

private:
    std::weak_ptr<detail::QueueState<T>> s_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
    return WeakSender<T>(s_);
}

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this == &o) return *this;
        Receiver old(std::move(*this));
        s_ = std::move(o.s_);
        return *this;
    }
    ~Receiver() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
            dropped.swap(s_->items);
        }
        s_->notifier.notify();
    }

    // The next item, or nullopt once the queue has ended and is empty.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            uint64_t seen = s_->notifier.version();
            {
                std::lock_guard lock(s_->mutex);
                if (!s_->items.empty()) {
                    T item = std::move(s_->items.front());
                    s_->items.pop_front();
                    co_return std::optional<T>(std::move(item));
                }
                if (s_->ended_locked()) co_return std::nullopt;
            }
            co_await s_->notifier.wait(seen);
        }
    }
    std::optional<T> try_recv() {
        std::lock_guard lock(s_->mutex);
        if (s_->items.empty()) return std::nullopt;
        T item = std::move(s_->items.front());
        s_->items.pop_front();
        return item;
    }
    // Takes every item queued now, oldest first, without waiting: a move of what the queue holds
    // already (whatever bounds its senders bound this), destroyed by the caller outside the lock.
    std::deque<T> take_all() {
        std::deque<T> taken;
        std::lock_guard lock(s_->mutex);
        taken.swap(s_->items);
        return taken;
    }
    // Refuses new items; queued ones stay receivable.
    void close() {
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
        }
        s_->notifier.notify();
    }
    size_t size() const {
        std::lock_guard lock(s_->mutex);
        return s_->items.size();
    }
    // Readiness, for select_random: an item is waiting or the queue has ended.
    bool ready() const {
        std::lock_guard lock(s_->mutex);
        return !s_->items.empty() || s_->ended_locked();
    }
    Notifier& notifier() { return s_->notifier; }

private:
    std::shared_ptr<detail::QueueState<T>> s_;
};

// A new queue with one sender.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto s = std::make_shared<detail::QueueState<T>>();
    Sender<T> tx(s);
    return {std::move(tx), Receiver<T>(std::move(s))};
}

}  // namespace zarn::runtime
