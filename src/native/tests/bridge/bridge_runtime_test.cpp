// The Python-free half of the bridge: bodies on the runtime's threads, one completion each,
// cancellation from any thread. Built with -fsanitize=thread as well.
#include "src/native/bridge_runtime.hpp"

#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::bridge {
namespace {

using namespace std::chrono_literals;

// Counts endings and lets a test wait for a number of them (bounded).
class Endings {
public:
    // Notifies under the lock: the waiting test may destroy this as soon as it sees the count.
    void add() {
        std::lock_guard lock(m_);
        ++count_;
        cv_.notify_all();
    }
    bool wait_for(int n, std::chrono::seconds limit = 30s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(m_);
        return count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

template <class T>
struct Slot {
    std::mutex m;
    std::optional<Ending<T>> ending;
    int completions = 0;
};

template <class T>
auto record(std::shared_ptr<Slot<T>> slot, Endings& endings) {
    return [slot, &endings](Ending<T> e) {
        {
            std::lock_guard lock(slot->m);
            slot->ending = std::move(e);
            ++slot->completions;
        }
        endings.add();
    };
}

asio::awaitable<int> hop_and_return(int value, int hops) {
    for (int i = 0; i < hops; ++i) co_await asio::post(asio::use_awaitable);
    co_return value;
}

TEST(BridgeRuntime, EveryBodyEndsOnceWithItsValueWhenStartedFromManyThreads) {
    constexpr int kThreads = 8, kPerThread = 400;
    Endings endings;
    std::vector<std::shared_ptr<Slot<int>>> slots(kThreads * kPerThread);
    for (auto& s : slots) s = std::make_shared<Slot<int>>();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int id = t * kPerThread + i;
                if (i % 2) {
                    start([id] { return hop_and_return(id, id % 5); }, record(slots[id], endings));
                } else {
                    start([id] { return id; }, record(slots[id], endings));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(endings.wait_for(kThreads * kPerThread));
    for (int id = 0; id < kThreads * kPerThread; ++id) {
        std::lock_guard lock(slots[id]->m);
        ASSERT_EQ(slots[id]->completions, 1) << id;
        ASSERT_EQ(std::get<0>(*slots[id]->ending), id);
    }
}

TEST(BridgeRuntime, CancelEndsAWaitingBodyAndTheBodySeesIt) {
    Endings endings;
    auto slot = std::make_shared<Slot<int>>();
    std::atomic<bool> saw_abort{false};
    auto [tx, rx] = zarn::runtime::make_oneshot<int>();
    Task task = start(
        [&saw_abort, rx = std::move(rx)]() mutable -> asio::awaitable<int> {
            try {
                auto v = co_await rx.recv();
                co_return v.value_or(-1);
            } catch (const std::system_error&) {
                saw_abort = true;
                throw;
            }
        },
        record(slot, endings));
    std::this_thread::sleep_for(20ms);
    std::thread([task] { task.cancel(); }).join();
    ASSERT_TRUE(endings.wait_for(1, 5s));
    EXPECT_TRUE(std::holds_alternative<Cancelled>(*slot->ending));
    EXPECT_TRUE(saw_abort);
    EXPECT_TRUE(task.cancel_requested());
    // A value sent afterwards changes nothing, and a second cancel is harmless.
    tx.send(5);
    task.cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(endings.count(), 1);
}

TEST(BridgeRuntime, CancelAtOnceReachesTheFirstWait) {
    Endings endings;
    std::vector<std::shared_ptr<Slot<int>>> slots;
    std::vector<zarn::runtime::Sender<int>> senders;  // kept so that the queues stay open
    for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = zarn::runtime::make_queue<int>();
        senders.push_back(std::move(tx));
        slots.push_back(std::make_shared<Slot<int>>());
        Task task = start(
            [rx = std::move(rx)]() mutable -> asio::awaitable<int> {
                auto item = co_await rx.recv();
                co_return item.value_or(-1);
            },
            record(slots.back(), endings));
        task.cancel();
    }
    ASSERT_TRUE(endings.wait_for(200, 10s));
    for (auto& s : slots) EXPECT_TRUE(std::holds_alternative<Cancelled>(*s->ending));
}

TEST(BridgeRuntime, CancelRacingWithTheEndStillEndsOnce) {
    constexpr int kBodies = 2000;
    Endings endings;
    std::vector<std::shared_ptr<Slot<int>>> slots(kBodies);
    std::vector<Task> tasks(kBodies);
    for (int i = 0; i < kBodies; ++i) {
        slots[i] = std::make_shared<Slot<int>>();
        tasks[i] = start([i] { return hop_and_return(i, i % 3); }, record(slots[i], endings));
    }
    std::thread canceller([&] {
        for (auto& t : tasks) t.cancel();
    });
    canceller.join();
    ASSERT_TRUE(endings.wait_for(kBodies));
    for (int i = 0; i < kBodies; ++i) {
        std::lock_guard lock(slots[i]->m);
        ASSERT_EQ(slots[i]->completions, 1);
        const auto& e = *slots[i]->ending;
        ASSERT_TRUE(std::holds_alternative<Cancelled>(e) || std::get<0>(e) == i) << i;
    }
}

TEST(BridgeRuntime, FatalErrorsAndOtherExceptionsEndAsFailed) {
    struct Case {
        std::function<int()> body;
        const char* message;
    };
    for (const Case& c : std::initializer_list<Case>{
             {[]() -> int { zarn::core::fatal("broken system time"); }, "broken system time"},
             {[]() -> int { throw std::runtime_error("odd"); }, "odd"},
         }) {
        Endings endings;
        auto slot = std::make_shared<Slot<int>>();
        start(c.body, record(slot, endings));
        ASSERT_TRUE(endings.wait_for(1, 5s));
        ASSERT_TRUE(std::holds_alternative<Failed>(*slot->ending));
        EXPECT_EQ(std::get<Failed>(*slot->ending).message, c.message);
    }
}

// A handler that throws, a completion or one posted to the bodies, ends only itself: every thread
// goes on with the next, and nothing leaves a thread's top (which would end the process). Each
// failure is an ERROR event of the runtime's own.
TEST(BridgeRuntime, AHandlerThatThrowsEndsOnlyItself) {
    zarn::core::events::CaptureEvents events;
    const int n = Runtime::body_threads() + Runtime::completion_threads();
    auto fail = [](int i) {
        if (i % 2) throw std::runtime_error("handler failed");
        throw i;  // not a std::exception
    };
    for (int i = 0; i < n; ++i) {
        start([] { return 0; }, [i, fail](Ending<int>) { fail(i); });
        asio::post(Runtime::get().bodies(), [i, fail] { fail(i); });
    }
    Endings endings;
    for (int i = 0; i < 4 * n; ++i) start([] { return 0; }, [&](Ending<int>) { endings.add(); });
    ASSERT_TRUE(endings.wait_for(4 * n, 10s));
    // Each of the n handlers failed twice, the odd ones with a std::exception.
    const int odd = n / 2, even = n - n / 2;
    const auto reported = [&](const char* text) {
        return events.count(zarn::core::events::Level::Error, "vesk_voice::bridge_runtime", text);
    };
    for (auto waited = 0ms; waited < 10s; waited += 10ms) {
        if (reported("bridge handler failed") >= std::size_t(2 * n)) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reported("bridge handler failed (handler failed)"), std::size_t(2 * odd));
    EXPECT_EQ(reported("bridge handler failed (unknown C++ exception)"), std::size_t(2 * even));
}

// Completions may block (on the interpreter lock); bodies go on meanwhile.
TEST(BridgeRuntime, BlockedCompletionsHoldUpNoBody) {
    const int blockers = Runtime::completion_threads();
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    Endings endings;
    for (int i = 0; i < blockers; ++i) {
        start([] { return 0; }, [&](Ending<int>) {
            {
                std::unique_lock lock(m);
                cv.wait_for(lock, 10s, [&] { return released; });
            }
            // Counted once the lock is given back: the test may end, and `m` go, at the count.
            endings.add();
        });
    }
    // With every completion thread held, a body still runs and releases them.
    std::this_thread::sleep_for(50ms);
    start(
        [&]() -> int {
            {
                std::lock_guard lock(m);
                released = true;
            }
            cv.notify_all();
            return 1;
        },
        [&](Ending<int>) { endings.add(); });
    ASSERT_TRUE(endings.wait_for(blockers + 1, 5s));
}

TEST(BridgeRuntime, OneRuntimePerProcessWithNamedThreads) {
    std::vector<Runtime*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &Runtime::get(); });
    for (auto& t : threads) t.join();
    for (auto* r : seen) EXPECT_EQ(r, seen[0]);
    std::string name;
    Endings endings;
    start(
        [&name] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            name = buf;
            return 0;
        },
        [&](Ending<int>) { endings.add(); });
    ASSERT_TRUE(endings.wait_for(1, 5s));
    EXPECT_EQ(name, Runtime::kThreadName);
}

}  // namespace
}  // namespace vesk::bridge
