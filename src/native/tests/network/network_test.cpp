// The Python-free half of the rooms' Python side: item streams handed to waiting readers of
// several loops in line order, items given back by readers whose caller went away, inboxes that
// wake their loops and close, the queues' bounds, the join-state cell, and the router working
// while rooms come and go. Built with -fsanitize=thread as well.
#include "src/native/bridge_runtime.hpp"
#include "src/native/network.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "zarn/client_lib/room.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <numeric>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace vesk::net {
namespace {

using namespace std::chrono_literals;
using Item = RpcQueueItem;

// An item numbered `n` (0 to 2^31 - 1, four bytes, least significant first), counting for one byte
// against a queue's bound; number_of reads the number back (-1: not such an item).
zarn::SharedBytes raw_of(int n) {
    const auto u = static_cast<std::uint32_t>(n);
    return zarn::SharedBytes::from_vector({static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                           static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)});
}
Item bytes_of(int n) { return Item{raw_of(n), 1}; }
int number_of(const Item& b) {
    if (b.message.size() != 4) return -1;
    std::uint32_t u = 0;
    for (std::size_t i = 4; i-- > 0;) u = (u << 8) | b.message[i];
    return static_cast<int>(u);
}

// The endings of bodies started on the bridge runtime, collected for the test thread.
template <class T>
class Results {
public:
    void add(std::size_t slot, bridge::Ending<T> e) {
        std::lock_guard lock(m_);
        if (slots_.size() <= slot) slots_.resize(slot + 1);
        slots_[slot] = std::move(e);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 30s, [&] { return count_ >= n; });
    }
    std::optional<bridge::Ending<T>> take(std::size_t slot) {
        std::lock_guard lock(m_);
        return slot < slots_.size() ? std::move(slots_[slot]) : std::nullopt;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::optional<bridge::Ending<T>>> slots_;
    std::size_t count_ = 0;
};

// One event loop as a stream sees it: an inbox with its socket pair, and the ids of its waiters.
// The test thread (or a thread of the test) plays the loop: it waits for the wake-up byte, takes
// the inbox's deliveries, and settles them or gives them back.
class Loop {
public:
    Loop() : inbox_(std::make_shared<Inbox>(std::move(WakePair::make()).value())) {}
    ~Loop() {
        for (Delivery& d : inbox_->close()) d.give_back();
    }

    // An __anext__: the ready item (or the end), or none when the caller now waits; its id then.
    std::optional<Ready<Item>> ask(RpcStream& stream, std::uint64_t* id = nullptr) {
        const std::uint64_t n = ++last_id_;
        if (id) *id = n;
        return stream.take_or_wait(WaiterRef{inbox_, inbox_.get(), n});
    }
    bool leave(RpcStream& stream, std::uint64_t id) { return stream.leave(inbox_.get(), id); }
    WaiterRef waiter(std::uint64_t id) const { return WaiterRef{inbox_, inbox_.get(), id}; }

    // Whether the wake-up byte comes within `timeout`; reads it.
    bool woken(std::chrono::milliseconds timeout = 30s) {
        pollfd p{inbox_->wake_pair().reader(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        inbox_->wake_pair().drain();
        return true;
    }
    // Waits for a wake-up and takes what was delivered (empty when nothing came in time),
    // counting the nudges that came with it.
    std::vector<Delivery> next(std::chrono::milliseconds timeout = 30s) {
        for (auto until = std::chrono::steady_clock::now() + timeout;;) {
            std::vector<AnyStreamRef> nudged;
            std::vector<Delivery> got = inbox_->take(nudged);
            nudged_ += nudged.size();
            if (!got.empty()) return got;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !woken(left)) return got;
        }
    }
    Inbox& inbox() { return *inbox_; }
    // The nudges taken so far.
    std::size_t nudged() const { return nudged_; }

private:
    std::shared_ptr<Inbox> inbox_;
    std::uint64_t last_id_ = 0;
    std::size_t nudged_ = 0;
};

// The number a delivery carries: -1 for the end.
int number_in(const Delivery& d) {
    const auto& item = std::get<Handed<Item>>(d.handed).item;
    return item ? number_of(*item) : -1;
}

int ready_number(const std::optional<Ready<Item>>& r) {
    if (!r) return -2;
    return r->item ? number_of(*r->item) : -1;
}

TEST(Stream, WaitersAreServedInLineOrderOneItemAtATime) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    Loop a, b;
    std::vector<std::uint64_t> ids(6);
    // Waiters of two loops take turns in line.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_FALSE((i % 2 ? b : a).ask(*stream, &ids[i]));
    std::thread router([tx = tx] {
        for (int i = 0; i < 6; ++i) (void)tx.push(bytes_of(i));
    });
    router.join();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Loop& loop = i % 2 ? b : a;
        auto got = loop.next();
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].waiter, ids[i]);
        EXPECT_EQ(number_in(got[0]), static_cast<int>(i));
        // The next item waits until this one has been handed on.
        EXPECT_TRUE((i % 2 ? a : b).next(20ms).empty()) << i;
        got[0].settled();
    }
}

TEST(Stream, AnItemGivenBackIsTheNextOneHandedOn) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    Loop a, b;
    std::uint64_t first = 0, second = 0;
    ASSERT_FALSE(a.ask(*stream, &first));
    ASSERT_FALSE(b.ask(*stream, &second));
    for (int i = 0; i < 3; ++i) (void)tx.push(bytes_of(i));
    auto got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 0);
    // Nobody comes before an item on its way: a new reader waits too.
    EXPECT_EQ(ready_number(a.ask(*stream)), -2);
    // The reader of loop a went away meanwhile: its item goes to the next in line.
    got[0].give_back();
    got = b.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].waiter, second);
    EXPECT_EQ(number_in(got[0]), 0);
    got[0].settled();
    got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 1);
    got[0].settled();
    EXPECT_EQ(ready_number(stream->try_take()), 2);
}

TEST(Stream, AWaiterThatLeavesTheLineTakesNothing) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    Loop a;
    std::uint64_t ids[3];
    for (auto& id : ids) ASSERT_FALSE(a.ask(*stream, &id));
    EXPECT_TRUE(a.leave(*stream, ids[0]));
    EXPECT_TRUE(a.leave(*stream, ids[1]));
    EXPECT_FALSE(a.leave(*stream, ids[1]));
    (void)tx.push(bytes_of(7));
    auto got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].waiter, ids[2]);
    // Once its item is on its way, a waiter is no longer in line: its item comes back through
    // its inbox instead.
    EXPECT_FALSE(a.leave(*stream, ids[2]));
    got[0].settled();
}

TEST(Stream, EndsWithTheEndForEveryWaiterOnceEverySenderIsGone) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    (void)tx.push(bytes_of(1));
    Loop a;
    EXPECT_EQ(ready_number(a.ask(*stream)), 1);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(a.ask(*stream));
    { auto gone = std::move(tx); }
    for (int i = 0; i < 3; ++i) {
        auto got = a.next();
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(number_in(got[0]), -1) << i;
        got[0].settled();
    }
    // Later readers get the end at once.
    EXPECT_EQ(ready_number(stream->try_take()), -1);
}

TEST(Stream, TryTakeTakesReadyItemsOnlyWhenNobodyComesFirst) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    EXPECT_EQ(ready_number(stream->try_take()), -2);  // nothing ready
    for (int i = 0; i < 4; ++i) (void)tx.push(bytes_of(i));
    EXPECT_EQ(ready_number(stream->try_take()), 0);
    Loop a;
    EXPECT_EQ(ready_number(a.ask(*stream)), 1);
    // An item on its way to a waiter keeps the later readers in line behind it.
    std::uint64_t id = 0;
    EXPECT_EQ(ready_number(stream->try_take()), 2);
    EXPECT_EQ(ready_number(stream->try_take()), 3);
    ASSERT_FALSE(a.ask(*stream, &id));
    (void)tx.push(bytes_of(4));
    (void)tx.push(bytes_of(5));
    EXPECT_EQ(ready_number(stream->try_take()), -2);
    auto got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 4);
    EXPECT_EQ(ready_number(stream->try_take()), -2);
    std::array<Ahead, RpcStream::kMaxAhead> ahead;
    ASSERT_EQ(stream->ahead(ahead, nullptr), 1u);
    EXPECT_TRUE(ahead[0].holds_item);
    EXPECT_EQ(ahead[0].waiter.id, id);
    got[0].settled();
    EXPECT_EQ(stream->ahead(ahead, nullptr), 0u);
    EXPECT_EQ(ready_number(stream->try_take()), 5);
}

TEST(Stream, ARunOfReadyItemsEndsWithTheNextComingThroughTheInbox) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    const int run = static_cast<int>(kReadyRun.items);
    for (int i = 0; i < 2 * run + 2; ++i) (void)tx.push(bytes_of(i % 128));
    Loop a;
    int next = 0;
    for (int round = 0; round < 2; ++round) {
        bool turn_due = false;
        const auto start = std::chrono::steady_clock::now();
        int taken = 0;
        for (int got = 0; (got = ready_number(stream->try_take_in_run(turn_due))) != -2; ++taken, ++next) {
            ASSERT_EQ(got, next % 128) << round << " " << taken;
        }
        // The run is over after kReadyRun.items, or sooner once it has lasted kReadyRun.time (a
        // slow build on a busy machine gets there first): the next item stays first in the queue
        // and reaches a waiter through its inbox.
        ASSERT_TRUE(turn_due);
        ASSERT_LE(taken, run) << round;
        if (taken < run) {
            ASSERT_GE(std::chrono::steady_clock::now() - start, kReadyRun.time) << round << " " << taken;
        }
        stream->join_line(a.waiter(99));
        auto got = a.next();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].waiter, 99u);
        EXPECT_EQ(number_in(got[0]), next++ % 128);
        got[0].settled();
    }
    // A run also ends once it has lasted kReadyRun.time, however few its items.
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    bool turn_due = false;
    ASSERT_EQ(ready_number(stream->try_take_in_run(turn_due)), -2);  // nothing yet
    (void)tx.push(bytes_of(1));
    (void)tx.push(bytes_of(2));
    ASSERT_EQ(ready_number(stream->try_take_in_run(turn_due)), 1);
    std::this_thread::sleep_for(kReadyRun.time + 1ms);
    EXPECT_EQ(ready_number(stream->try_take_in_run(turn_due)), -2);
    EXPECT_TRUE(turn_due);
    EXPECT_EQ(ready_number(stream->try_take()), 2);
}

TEST(Inbox, WakesItsLoopOnceUntilEmptiedAndGivesBackWhatItHeldWhenClosed) {
    StreamSender<Item> tx1, tx2;
    std::shared_ptr<RpcStream> s1, s2;
    std::tie(tx1, s1) = make_stream<Item>(kRpcQueueBounds);
    std::tie(tx2, s2) = make_stream<Item>(kRpcQueueBounds);
    auto loop = std::make_unique<Loop>();
    Loop other;
    std::uint64_t first = 0, second = 0;
    ASSERT_FALSE(loop->ask(*s1, &first));
    ASSERT_FALSE(loop->ask(*s2, &second));
    ASSERT_FALSE(other.ask(*s2));
    (void)tx1.push(bytes_of(1));
    (void)tx2.push(bytes_of(2));
    // Two deliveries, one wake-up.
    ASSERT_TRUE(loop->woken());
    EXPECT_FALSE(loop->woken(20ms));
    // The delivery for `second` is taken back before the loop gets to it; the other stays.
    Delivery d;
    ASSERT_TRUE(loop->inbox().reclaim(second, d));
    EXPECT_FALSE(loop->inbox().reclaim(second, d));
    EXPECT_EQ(number_in(d), 2);
    d.give_back();
    // Given back, it goes on to the next in line, of the other loop.
    auto got = other.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 2);
    got[0].settled();
    // A closing loop gives back what it holds, and takes nothing more.
    ASSERT_FALSE(other.ask(*s1));
    loop.reset();
    got = other.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 1);
    got[0].settled();
}

TEST(Stream, WaitersOfALoopThatHasGoneAreSkipped) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    auto gone = std::make_unique<Loop>();
    Loop a;
    ASSERT_FALSE(gone->ask(*stream));
    ASSERT_FALSE(gone->ask(*stream));
    ASSERT_FALSE(a.ask(*stream));
    gone.reset();
    (void)tx.push(bytes_of(3));
    auto got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number_in(got[0]), 3);
    got[0].settled();
}

// When an item goes to a waiter, every other loop with a waiter in line is nudged once, so that
// it can look at the waiters ahead of its own; the loop served is not.
TEST(Stream, AnItemHandedToAWaiterNudgesTheOtherLoopsInLine) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    Loop a, b, c;
    ASSERT_FALSE(a.ask(*stream));
    ASSERT_FALSE(b.ask(*stream));
    ASSERT_FALSE(b.ask(*stream));
    ASSERT_FALSE(c.ask(*stream));
    EXPECT_TRUE(stream->waits(&a.inbox()) && stream->waits(&b.inbox()) && stream->waits(&c.inbox()));
    (void)tx.push(bytes_of(1));
    auto got = a.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(stream->waits(&a.inbox()));
    // The nudge wakes b and c, though nothing was delivered to them.
    EXPECT_TRUE(b.next(1s).empty());
    EXPECT_TRUE(c.next(1s).empty());
    EXPECT_EQ(b.nudged(), 1u);
    EXPECT_EQ(c.nudged(), 1u);
    EXPECT_EQ(a.nudged(), 0u);
    got[0].settled();
    (void)tx.push(bytes_of(2));
    // b is served now; c, still behind it, is nudged again, a (no longer in line) is not.
    got = b.next();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(c.next(1s).empty());
    EXPECT_EQ(c.nudged(), 2u);
    EXPECT_EQ(b.nudged(), 1u);
    EXPECT_TRUE(a.next(20ms).empty());
    EXPECT_EQ(a.nudged(), 0u);
    got[0].settled();
}

// The waiters a loop looks at are those of other loops before its own first one, the one holding
// an item first, as many as asked for at a time.
TEST(Stream, AheadListsTheOtherLoopsWaitersBeforeTheCallersOwn) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    Loop holder, mine;
    std::vector<std::unique_ptr<Loop>> others;
    std::uint64_t held = 0;
    ASSERT_FALSE(holder.ask(*stream, &held));
    (void)tx.push(bytes_of(1));
    std::vector<std::uint64_t> ids(RpcStream::kMaxAhead + 2);
    for (auto& id : ids) {
        others.push_back(std::make_unique<Loop>());
        ASSERT_FALSE(others.back()->ask(*stream, &id));
    }
    ASSERT_FALSE(mine.ask(*stream));
    ASSERT_FALSE(others[0]->ask(*stream));  // behind mine: not ahead of it
    std::array<Ahead, RpcStream::kMaxAhead> ahead;
    ASSERT_EQ(stream->ahead(ahead, &mine.inbox()), RpcStream::kMaxAhead);
    EXPECT_TRUE(ahead[0].holds_item);
    EXPECT_EQ(ahead[0].waiter.id, held);
    for (std::size_t i = 1; i < ahead.size(); ++i) {
        EXPECT_FALSE(ahead[i].holds_item);
        EXPECT_EQ(ahead[i].waiter.key, &others[i - 1]->inbox());
        EXPECT_EQ(ahead[i].waiter.id, ids[i - 1]);
    }
    // The caller's own waiter holding the item is not among them.
    EXPECT_EQ(stream->ahead(ahead, &holder.inbox()), RpcStream::kMaxAhead);
    EXPECT_FALSE(ahead[0].holds_item);
    // Those that leave the line make room for the ones after them.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(others[i]->leave(*stream, ids[i]));
    }
    ASSERT_EQ(stream->ahead(ahead, &mine.inbox()), 1u);
    EXPECT_EQ(ahead[0].waiter.id, held);
    auto got = holder.next();
    ASSERT_EQ(got.size(), 1u);
    got[0].settled();
    EXPECT_EQ(stream->ahead(ahead, &mine.inbox()), 0u);
}

// Readers on several threads, each its own loop, ask for items at once, take ready ones, settle
// or give back what comes (a cancelled future) and sometimes leave the line; a router pushes
// from another thread. Every item reaches exactly one reader, and each reader gets its items in
// queue order.
TEST(Stream, ReadersOfSeveralLoopsOnSeveralThreadsGetEveryItemOnceInOrder) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    constexpr int kItems = 400;
    constexpr int kReaders = 4;
    std::vector<std::vector<int>> got(kReaders);
    std::atomic<int> total{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            Loop loop;
            auto& mine = got[static_cast<std::size_t>(r)];
            std::size_t waiting = 0;
            for (int round = 0; total.load() < kItems; ++round) {
                // Ask for up to three items; some are ready at once. Now and then one leaves again.
                bool left = round % 7 != 0;
                while (waiting < 3) {
                    std::uint64_t id = 0;
                    auto ready = loop.ask(*stream, &id);
                    if (!ready) {
                        ++waiting;
                        if (!std::exchange(left, true) && loop.leave(*stream, id)) --waiting;
                        continue;
                    }
                    if (!ready->item) return;  // the end
                    mine.push_back(number_of(*ready->item));
                    ++total;
                }
                for (Delivery& d : loop.next(100ms)) {
                    --waiting;
                    if (number_in(d) < 0) return;
                    if ((round + number_in(d)) % 5 == 0) {
                        d.give_back();
                        continue;
                    }
                    mine.push_back(number_in(d));
                    ++total;
                    d.settled();
                }
            }
        });
    }
    std::thread router([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            (void)tx.push(bytes_of(i));
            if (i % 8 == 0) std::this_thread::yield();
        }
    });
    router.join();
    for (auto& t : readers) t.join();
    std::vector<int> all;
    for (const auto& g : got) {
        // One reader's items come in queue order, however many the others took in between
        // (the items carry their whole number, so a reader held back stays judged by order).
        for (std::size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]) << i;
        all.insert(all.end(), g.begin(), g.end());
    }
    // Every item once.
    std::sort(all.begin(), all.end());
    std::vector<int> want(kItems);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
}

// What a stream holds now, oldest first, taken out of it.
std::vector<std::size_t> drain_sizes(RpcStream& stream) {
    std::vector<std::size_t> out;
    while (auto r = stream.try_take()) {
        if (!r->item) break;
        out.push_back(r->item->cost);
    }
    return out;
}

// An item that counts for `n` bytes.
Item bytes_of_size(std::size_t n) { return Item{zarn::SharedBytes::from_vector(std::vector<std::uint8_t>(n, 0x5a)), n}; }

TEST(Stream, KeepsToItsBoundsInItemsAndBytesDroppingTheOldest) {
    struct Case {
        const char* what;
        QueueBounds bounds;
        std::vector<std::size_t> pushed;  // sizes, oldest first
        std::vector<std::size_t> kept;
        std::size_t dropped;  // in all
    };
    const Case cases[] = {
        {"within both", {4, 100}, {10, 20, 30}, {10, 20, 30}, 0},
        {"past the count", {3, 100}, {1, 2, 3, 4, 5}, {3, 4, 5}, 2},
        {"past the bytes", {100, 10}, {4, 4, 4, 4}, {4, 4}, 2},
        {"bytes exactly at the bound", {100, 12}, {4, 4, 4}, {4, 4, 4}, 0},
        {"one item larger than the byte bound is kept alone", {100, 10}, {4, 4, 20}, {20}, 2},
        {"and goes when the next one comes", {100, 10}, {20, 3, 3}, {3, 3}, 1},
    };
    for (const Case& c : cases) {
        auto [tx, stream] = make_stream<Item>(c.bounds);
        std::size_t dropped = 0;
        for (std::size_t n : c.pushed) dropped += tx.push(bytes_of_size(n)).value_or(0);
        EXPECT_EQ(dropped, c.dropped) << c.what;
        EXPECT_EQ(drain_sizes(*stream), c.kept) << c.what;
        // What has been taken no longer counts: the stream takes as much again.
        for (std::size_t n : c.kept) dropped += tx.push(bytes_of_size(n)).value_or(0);
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
}

// The router's messages and the cipher's injected "PeerUpdated" share one room queue and its
// byte bound: a room that is never read holds the newest 16 MiB, whoever pushed them.
TEST(Registry, AnUnreadRoomHoldsItsNewestMessagesWithinTheByteBound) {
    constexpr std::uint64_t kRoom = 401;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    auto [registry, downstream] = new_room_registry();
    auto [dtx, datagrams] = make_stream<DatagramQueueItem>(kDatagramQueueBounds);
    auto [rtx, rpcs] = make_stream<Item>(kRpcQueueBounds);
    auto handle = std::make_shared<zarn::client::RoomHandle>();
    handle->id = kRoom;
    auto sender = std::make_shared<const uvo::crypto::RoomSender>(
        uvo::crypto::RoomSender{handle, rpc_queue_sender(kRoom, rtx)});
    uvo::crypto::room_sender_registry_insert(kRoom, sender);
    registry->register_room(kRoom, RoomEntry{StateWriter(), std::move(dtx), std::move(rtx), nullptr});

    constexpr int kMessages = 40;  // 40 MiB in all
    for (int i = 0; i < kMessages; ++i) {
        std::vector<std::uint8_t> big(kMiB - 64, static_cast<std::uint8_t>(i));
        if (i % 2 == 0) {
            downstream->callback(zarn::client::RpcItem{handle, zarn::SharedBytes::from_vector(std::move(big))});
        } else {
            uvo::crypto::emit_peer_updated(kRoom, static_cast<std::uint64_t>(i), big);
        }
    }
    std::vector<int> kept;
    std::size_t bytes = 0;
    while (auto r = rpcs->try_take()) {
        if (!r->item) break;
        bytes += r->item->cost;
        // Each message carries its number in its last byte.
        kept.push_back(r->item->message[r->item->message.size() - 1]);
    }
    EXPECT_LE(bytes, kRpcQueueBounds.bytes);
    EXPECT_GE(bytes, kRpcQueueBounds.bytes - 2 * kMiB);
    std::vector<int> newest(kept.size());
    std::iota(newest.begin(), newest.end(), kMessages - static_cast<int>(kept.size()));
    EXPECT_EQ(kept, newest);
    uvo::crypto::room_sender_registry_remove(kRoom);
}

// A room message counts for its decoded cost: wide ones, small on the wire, fill the byte bound as
// their decoded size would. What the room stream's dispatch has read already (the cost, the Joined
// update of a "RoomUpdated") is taken as it comes, not read again.
TEST(Registry, MessagesCountForTheirDecodedCostAndAreReadOnce) {
    constexpr std::uint64_t kRoom = 402;
    constexpr std::size_t kWide = 100'000;  // empty arrays: 100 KB on the wire, 6.4 MB decoded
    auto [registry, downstream] = new_room_registry();
    auto [dtx, datagrams] = make_stream<DatagramQueueItem>(kDatagramQueueBounds);
    auto [rtx, rpcs] = make_stream<Item>(kRpcQueueBounds);
    auto handle = std::make_shared<zarn::client::RoomHandle>();
    handle->id = kRoom;
    registry->register_room(kRoom, RoomEntry{StateWriter(), std::move(dtx), std::move(rtx), nullptr});

    std::vector<std::uint8_t> wide{0x93, 0x02, 0xa4, 'B', 'l', 'o', 'b', 0xdd, 0x00, 0x01, 0x86, 0xa0};
    wide.resize(wide.size() + kWide, 0x90);
    const std::size_t wide_cost = (kWide + 4) * zarn::msgpack::kElementCost + 4;
    for (int i = 0; i < 8; ++i) downstream->callback(zarn::client::RpcItem{handle, zarn::SharedBytes::copy_of(wide)});
    std::vector<std::size_t> costs = drain_sizes(*rpcs);
    EXPECT_EQ(costs, std::vector<std::size_t>(kRpcQueueBounds.bytes / wide_cost, wide_cost));

    // No Joined update in the bytes: the state comes from what the dispatch read.
    const auto updated = zarn::SharedBytes::copy_of(std::vector<std::uint8_t>{
        0x93, 0x02, 0xab, 'R', 'o', 'o', 'm', 'U', 'p', 'd', 'a', 't', 'e', 'd', 0x81, 0xa7, 'u', 'p', 'd', 'a', 't',
        'e', 's', 0x90});
    zarn::client::RpcFacts facts{12345, true, zarn::client::JoinedFacts{"customer", 7, {3, 4}}};
    downstream->callback(zarn::client::RpcItem{handle, updated, facts});
    auto info = registry->joined_info(kRoom);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->own_peer_id, 7u);
    EXPECT_EQ(info->customer, "customer");
    EXPECT_EQ(info->media_ids, (std::vector<std::uint16_t>{3, 4}));
    EXPECT_EQ(drain_sizes(*rpcs), std::vector<std::size_t>{12345});
}

// The registry's lock is held for lookups only: while the router works on a room's item (here
// it waits for the room cipher's lock, which the test holds), calls on the registry from the
// Python side, for any room, go on. Had the router held the registry's lock, they would wait
// until the cipher's lock is given back, 2 s later.
TEST(Registry, CallsOnTheRegistryNeverWaitForARouting) {
    constexpr std::uint64_t kCipherRoom = 403;
    constexpr std::uint64_t kOther = 404;
    auto [registry, downstream] = new_room_registry();
    auto cipher = std::make_shared<uvo::crypto::RoomCipher>(uvo::crypto::MasterKeyRef{}, kCipherRoom);
    auto handle = std::make_shared<zarn::client::RoomHandle>();
    handle->id = kCipherRoom;
    for (std::uint64_t id : {kCipherRoom, kOther}) {
        auto [dtx, drx] = make_stream<DatagramQueueItem>(kDatagramQueueBounds);
        auto [rtx, rrx] = make_stream<Item>(kRpcQueueBounds);
        registry->register_room(id, RoomEntry{StateWriter(), std::move(dtx), std::move(rtx),
                                              id == kCipherRoom ? cipher : nullptr});
    }
    // A room's own Closed report: the cipher's upkeep forgets its peers under the cipher's lock.
    const auto closed = zarn::SharedBytes::copy_of(std::vector<std::uint8_t>{
        0x93, 0x02, 0xb1, 'R', 'o', 'o', 'm', 'S', 't', 'a', 't', 'u', 's', 'C', 'h', 'a', 'n', 'g', 'e', 'd',
        0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xa6, 'C', 'l', 'o', 's', 'e', 'd'});
    const zarn::client::DownstreamItem items[] = {zarn::client::DatagramItem{1, 2, handle, raw_of(7)},
                                                  zarn::client::RpcItem{handle, closed}};
    for (const auto& item : items) {
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            auto held = cipher->lock();
            holding = true;
            std::this_thread::sleep_for(2s);
        });
        while (!holding.load()) std::this_thread::sleep_for(1ms);
        std::atomic<bool> routed{false};
        std::thread pool_thread([&, downstream = downstream] {
            downstream->callback(item);
            routed = true;
        });
        std::this_thread::sleep_for(100ms);  // the router is at the cipher's lock by now
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(registry->joined_info(kOther).has_value());
        EXPECT_TRUE(registry->subscribe_room_state(kCipherRoom).has_value());
        registry->unregister_room(kOther);
        auto [dtx, drx] = make_stream<DatagramQueueItem>(kDatagramQueueBounds);
        auto [rtx, rrx] = make_stream<Item>(kRpcQueueBounds);
        registry->register_room(kOther, RoomEntry{StateWriter(), std::move(dtx), std::move(rtx), nullptr});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << item.index();
        EXPECT_FALSE(routed.load()) << item.index();
        holder.join();
        pool_thread.join();
    }
    // The Closed report was routed once the cipher's lock came back.
    EXPECT_EQ(registry->subscribe_room_state(kCipherRoom)->read().kind, RoomState::Kind::Closed);
}

TEST(StateCell, ReadersWaitForNewerValuesAndSeeTheWriterGo) {
    auto writer = std::make_unique<StateWriter>();
    StateReader reader = writer->subscribe();
    auto shared_results = std::make_shared<Results<std::vector<RoomState::Kind>>>();
    auto& results = *shared_results;
    auto task = bridge::start(
        [reader]() mutable -> asio::awaitable<std::vector<RoomState::Kind>> {
            std::vector<RoomState::Kind> seen{reader.read().kind};
            while (co_await reader.changed()) seen.push_back(reader.read().kind);
            co_return seen;
        },
        [shared_results](bridge::Ending<std::vector<RoomState::Kind>> e) { shared_results->add(0, std::move(e)); });
    std::thread writing([&] {
        RoomState joined;
        joined.kind = RoomState::Kind::Joined;
        writer->set(joined);
        writer->set(RoomState::closed("x"));
        writer.reset();
    });
    writing.join();
    ASSERT_TRUE(results.wait_for(1));
    auto e = results.take(0);
    ASSERT_TRUE(e);
    if (auto* f = std::get_if<bridge::Failed>(&*e)) FAIL() << f->message;
    ASSERT_EQ(e->index(), 0u);
    auto seen = std::get<0>(*e);
    // Values written between two reads may be passed over; the last one is always seen, and the
    // wait ends once the writer is gone.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), RoomState::Kind::Closed);
}

TEST(Registry, RoutesWhileRoomsComeAndGo) {
    auto [registry, downstream] = new_room_registry();
    constexpr std::uint64_t kRooms = 16;
    std::vector<std::shared_ptr<zarn::client::RoomHandle>> handles;
    for (std::uint64_t id = 1; id <= kRooms; ++id) {
        auto h = std::make_shared<zarn::client::RoomHandle>();
        h->id = id;
        handles.push_back(h);
    }
    std::atomic<bool> stop{false};
    std::thread pool_thread([&, downstream = downstream] {
        const auto status = zarn::SharedBytes::copy_of(std::vector<std::uint8_t>{
            0x93, 0x02, 0xb1, 'R', 'o', 'o', 'm', 'S', 't', 'a', 't', 'u', 's', 'C', 'h', 'a', 'n', 'g', 'e', 'd',
            0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xa6, 'C', 'l', 'o', 's', 'e', 'd'});
        for (int i = 0; !stop.load(); ++i) {
            const auto& h = handles[static_cast<std::size_t>(i) % kRooms];
            downstream->callback(zarn::client::RpcItem{h, status});
            downstream->callback(zarn::client::DatagramItem{1, 2, h, raw_of(i % 200)});
        }
    });
    std::vector<std::shared_ptr<RpcStream>> rpcs(kRooms + 1);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t id = 1 + static_cast<std::uint64_t>(round) % kRooms;
        auto [dtx, drx] = make_stream<DatagramQueueItem>(kDatagramQueueBounds);
        auto [rtx, rrx] = make_stream<Item>(kRpcQueueBounds);
        registry->register_room(id, RoomEntry{StateWriter(), std::move(dtx), std::move(rtx), nullptr});
        rpcs[id] = std::move(rrx);
        (void)registry->joined_info(id);
        if (auto reader = registry->subscribe_room_state(id)) (void)reader->read();
        if (round % 3 == 0) registry->unregister_room(id);
    }
    stop = true;
    pool_thread.join();
    // A registered room that saw a Closed report holds it; an unregistered one is gone.
    for (std::uint64_t id = 1; id <= kRooms; ++id) {
        auto reader = registry->subscribe_room_state(id);
        if (!reader) continue;
        const auto kind = reader->read().kind;
        EXPECT_TRUE(kind == RoomState::Kind::Joining || kind == RoomState::Kind::Closed);
        EXPECT_FALSE(registry->joined_info(id).has_value());
    }
}

}  // namespace
}  // namespace vesk::net
