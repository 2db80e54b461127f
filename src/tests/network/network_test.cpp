// The Python-free half of the rooms' Python side: item streams taken from the bridge runtime's
// threads in call order, items put back by takers whose caller went away, the join-state cell,
// and the router working while rooms come and go. Built with -fsanitize=thread as well.
#include "src/bridge_runtime.hpp"
#include "src/network.hpp"
#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "zarn/client_lib/room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
using Item = zarn::SharedBytes;
using Taken = RpcStream::Taken;

Item bytes_of(int n) { return zarn::SharedBytes::from_vector({static_cast<std::uint8_t>(n)}); }
int number_of(const Item& b) { return b.size() == 1 ? b[0] : -1; }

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

// Starts one taker: its place in line is taken now, on the calling thread.
// The results outlive the test function, for a taker that a failed test leaves waiting.
bridge::Task start_taker(const std::shared_ptr<RpcStream>& stream, const std::shared_ptr<Results<Taken>>& results,
                         std::size_t slot) {
    auto ticket = std::make_shared<RpcStream::Ticket>(stream->ticket());
    return bridge::start([stream, ticket]() -> asio::awaitable<Taken> { co_return co_await stream->next(std::move(*ticket)); },
                         [results, slot](bridge::Ending<Taken> e) { results->add(slot, std::move(e)); });
}

int taken_number(std::optional<bridge::Ending<Taken>> e) {
    if (!e) return -2;
    auto* t = std::get_if<0>(&*e);
    if (!t) return -3;
    const int n = t->item ? number_of(*t->item) : -1;
    t->lease.release();
    return n;
}

TEST(Stream, TakersAreServedInCallOrderAcrossThreads) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    auto shared_results = std::make_shared<Results<Taken>>();
    auto& results = *shared_results;
    constexpr int kTakers = 40;
    std::vector<bridge::Task> tasks;
    for (int i = 0; i < kTakers; ++i) tasks.push_back(start_taker(stream, shared_results, static_cast<std::size_t>(i)));
    std::thread producer([&, tx = tx] {
        for (int i = 0; i < kTakers; ++i) (void)tx.push(bytes_of(i));
    });
    producer.join();
    // Each taker releases its lease only when the test reads it, so they are read in order.
    for (int i = 0; i < kTakers; ++i) {
        ASSERT_TRUE(results.wait_for(static_cast<std::size_t>(i + 1))) << i;
        EXPECT_EQ(taken_number(results.take(static_cast<std::size_t>(i))), i);
    }
}

TEST(Stream, AnItemPutBackIsTheNextOneTaken) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    for (int i = 0; i < 3; ++i) (void)tx.push(bytes_of(i));
    auto shared_results = std::make_shared<Results<Taken>>();
    auto& results = *shared_results;
    auto first = start_taker(stream, shared_results, 0);
    auto second = start_taker(stream, shared_results, 1);
    ASSERT_TRUE(results.wait_for(1));
    auto e = results.take(0);
    ASSERT_TRUE(e && e->index() == 0);
    auto& taken = std::get<0>(*e);
    ASSERT_EQ(number_of(*taken.item), 0);
    // The caller of the first taker went away: its item goes back in front.
    taken.lease.put_back(std::move(*taken.item));
    ASSERT_TRUE(results.wait_for(2));
    EXPECT_EQ(taken_number(results.take(1)), 0);
    auto third = start_taker(stream, shared_results, 2);
    ASSERT_TRUE(results.wait_for(3));
    EXPECT_EQ(taken_number(results.take(2)), 1);
}

TEST(Stream, ACancelledTakerLeavesTheLineAndTakesNothing) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    auto shared_results = std::make_shared<Results<Taken>>();
    auto& results = *shared_results;
    auto holder = start_taker(stream, shared_results, 0);  // waits for an item, holding the lease
    auto waiting = start_taker(stream, shared_results, 1);  // waits in line
    auto after = start_taker(stream, shared_results, 2);
    holder.cancel();
    waiting.cancel();
    ASSERT_TRUE(results.wait_for(2));
    for (std::size_t s : {0u, 1u}) {
        auto e = results.take(s);
        ASSERT_TRUE(e);
        EXPECT_TRUE(std::holds_alternative<bridge::Cancelled>(*e)) << s;
    }
    (void)tx.push(bytes_of(7));
    ASSERT_TRUE(results.wait_for(3));
    EXPECT_EQ(taken_number(results.take(2)), 7);
}

TEST(Stream, EndsWithNothingOnceEverySenderIsGone) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    (void)tx.push(bytes_of(1));
    auto shared_results = std::make_shared<Results<Taken>>();
    auto& results = *shared_results;
    auto a = start_taker(stream, shared_results, 0);
    auto b = start_taker(stream, shared_results, 1);
    auto c = start_taker(stream, shared_results, 2);
    { auto gone = std::move(tx); }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(results.wait_for(static_cast<std::size_t>(i + 1)));
        EXPECT_EQ(taken_number(results.take(static_cast<std::size_t>(i))), i == 0 ? 1 : -1);
    }
}

int try_taken_number(RpcStream& stream) {
    auto t = stream.try_take();
    if (!t) return -1;
    const int n = number_of(*t->item);
    t->lease.release();
    return n;
}

TEST(Stream, TryTakeTakesReadyItemsOnlyWhenNobodyIsInLine) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    EXPECT_EQ(try_taken_number(*stream), -1);  // nothing ready; the lease is left free
    for (int i = 0; i < 4; ++i) (void)tx.push(bytes_of(i));
    EXPECT_EQ(try_taken_number(*stream), 0);
    // Someone in line comes first, whether waiting for the lease or holding it.
    {
        auto ticket = stream->ticket();
        EXPECT_EQ(try_taken_number(*stream), -1);
    }
    auto shared_results = std::make_shared<Results<Taken>>();
    auto& results = *shared_results;
    auto taker = start_taker(stream, shared_results, 0);
    ASSERT_TRUE(results.wait_for(1));
    auto e = results.take(0);
    ASSERT_TRUE(e && e->index() == 0);
    auto& taken = std::get<0>(*e);
    EXPECT_EQ(try_taken_number(*stream), -1);
    // An item put back is the next one taken.
    taken.lease.put_back(std::move(*taken.item));
    EXPECT_EQ(try_taken_number(*stream), 1);
    EXPECT_EQ(try_taken_number(*stream), 2);
    // A taken item's lease keeps the next taker out until it goes.
    auto held = stream->try_take();
    ASSERT_TRUE(held);
    EXPECT_EQ(number_of(*held->item), 3);
    (void)tx.push(bytes_of(4));
    EXPECT_EQ(try_taken_number(*stream), -1);
    auto next = start_taker(stream, shared_results, 1);
    held->lease.release();
    ASSERT_TRUE(results.wait_for(2));
    EXPECT_EQ(taken_number(results.take(1)), 4);
}

TEST(Stream, TryTakeAndTakersOnSeveralThreadsGetEveryItemOnce) {
    StreamSender<Item> tx;
    std::shared_ptr<RpcStream> stream;
    std::tie(tx, stream) = make_stream<Item>(kRpcQueueBounds);
    constexpr int kItems = 200;
    constexpr int kReaders = 4;
    std::vector<std::vector<int>> got(kReaders);
    std::vector<std::thread> readers;
    std::atomic<int> total{0};
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            auto results = std::make_shared<Results<Taken>>();
            std::size_t slot = 0;
            while (total.load() < kItems) {
                // As an __anext__ does: a ready item at once, else a place in line.
                int n = try_taken_number(*stream);
                if (n < 0) {
                    auto task = start_taker(stream, results, slot);
                    if (!results->wait_for(slot + 1)) return;
                    n = taken_number(results->take(slot++));
                }
                if (n < 0) return;  // the queue has ended
                got[static_cast<std::size_t>(r)].push_back(n);
                ++total;
            }
        });
    }
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kItems; ++i) {
            (void)tx.push(bytes_of(i));
            if (i % 8 == 0) std::this_thread::yield();
        }
        for (int i = 0; i < kReaders; ++i) (void)tx.push(bytes_of(255));  // one more each, to end every reader
    });
    producer.join();
    for (auto& t : readers) t.join();
    std::vector<int> all;
    for (const auto& g : got) {
        // One reader's items come in queue order.
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    std::erase(all, 255);
    std::vector<int> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
}

// What a stream holds now, oldest first, taken out of it.
std::vector<std::size_t> drain_sizes(RpcStream& stream) {
    std::vector<std::size_t> out;
    while (auto t = stream.try_take()) {
        out.push_back(t->item->size());
        t->lease.release();
    }
    return out;
}

Item bytes_of_size(std::size_t n) { return zarn::SharedBytes::from_vector(std::vector<std::uint8_t>(n, 0x5a)); }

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
    while (auto t = rpcs->try_take()) {
        bytes += t->item->size();
        // Each message carries its number in its last byte.
        kept.push_back((*t->item)[t->item->size() - 1]);
        t->lease.release();
    }
    EXPECT_LE(bytes, kRpcQueueBounds.bytes);
    EXPECT_GE(bytes, kRpcQueueBounds.bytes - 2 * kMiB);
    std::vector<int> newest(kept.size());
    std::iota(newest.begin(), newest.end(), kMessages - static_cast<int>(kept.size()));
    EXPECT_EQ(kept, newest);
    uvo::crypto::room_sender_registry_remove(kRoom);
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
            downstream->callback(zarn::client::DatagramItem{1, 2, h, bytes_of(i % 200)});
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
