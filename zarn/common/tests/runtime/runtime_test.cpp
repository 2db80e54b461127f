/*
 * Tests of the runtime's coroutine primitives: queues, oneshots, watches, events, notifiers,
 * intervals, select_random, spawned tasks and timeouts. Most tests hand a coroutine to run(),
 * which drives it on a single-threaded io_context and rethrows anything it threw; sends and sets
 * from other threads check wake-ups that cross threads. Tasks come from spawn, and the tests
 * expect join to give an empty optional for an aborted task and to rethrow a task's exception. The
 * last group plays turn-taking games through each primitive on a pool of threads, where a lost
 * wake-up shows as a run that never ends.
 */
#include "zarn/common/core/text.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/runtime/interval.hpp"
#include "zarn/common/runtime/oneshot.hpp"
#include "zarn/common/runtime/queue.hpp"
#include "zarn/common/runtime/select.hpp"
#include "zarn/common/runtime/task.hpp"
#include "zarn/common/runtime/watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace zarn::runtime {
namespace {

using namespace std::chrono_literals;
using Ex = asio::any_io_executor;

// A plain ASSERT returns, which a coroutine cannot do; this records the failure and uses co_return
// instead. The condition is evaluated once into a local, so a condition holding a co_await (as in
// the exchanges) receives only once, and #cond prints its source text.
#define CO_ASSERT(cond)                               \
    do {                                              \
        bool co_assert_ok_ = static_cast<bool>(cond); \
        EXPECT_TRUE(co_assert_ok_) << #cond;          \
        if (!co_assert_ok_) co_return;                \
    } while (0)

// Runs the coroutine on a single-threaded io_context; the guard only ends a hanging test.
void run(std::function<asio::awaitable<void>(Ex)> body) {
    // Concurrency hint 1: the context is run by this thread alone, so the flags below need no
    // locking.
    asio::io_context io(1);
    bool done = false;
    std::exception_ptr failure;
    // The completion handler gets a null exception_ptr on a normal end and the thrown exception
    // otherwise; done is set in both cases.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(io.get_executor()); },
                   [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   });
    // The 20 s bound only ends a hung body; a body that finishes leaves the context out of work
    // and run_for returns early.
    io.run_for(20s);
    // On a hang the ASSERT leaves run at once, and the test fails without rethrowing.
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
}

// With use_awaitable, a wait that ends with an error throws, so an interrupted sleep ends its
// coroutine by exception rather than by returning.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// ---- Queue --------------------------------------------------------------------------------

TEST(Queue, CloseKeepsQueuedItemsReceivable) {
    run([](Ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>();
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(tx.send(2));
        // Closing from the receiving side: the sender then sees the queue closed, yet items
        // already queued stay deliverable, and nullopt marks the end only after them.
        rx.close();
        EXPECT_FALSE(tx.send(3)) << "closed queues refuse new items";
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
        EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    });
}

TEST(Queue, BoundedSendKeepsTheNewestItems) {
    run([](Ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>();
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send_dropping_oldest(i, 3), std::optional<size_t>(0));
        EXPECT_EQ(tx.send_dropping_oldest(4, 3), std::optional<size_t>(1));
        EXPECT_TRUE(tx.send(5)) << "an unbounded send leaves the others alone";
        // Worked trace with bound 3: after 4 the queue holds [2,3,4]; the unbounded send makes
        // [2,3,4,5], already over the bound; sending 6 must drop 2 and 3 to leave [4,5,6], hence a
        // count of 2.
        EXPECT_EQ(tx.send_dropping_oldest(6, 3), std::optional<size_t>(2));
        for (int want : {4, 5, 6}) EXPECT_EQ(co_await rx.recv(), std::optional<int>(want));
        rx.close();
        // nullopt means the item was refused; an accepted item gives a count, 0 when nothing was
        // dropped.
        EXPECT_EQ(tx.send_dropping_oldest(7, 3), std::nullopt);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
    });
}

TEST(Queue, EndsWhenTheLastCountedSenderIsGone) {
    run([](Ex ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<std::string>();
        // A weak sender does not count toward keeping the queue open; the copy made next does.
        auto weak = tx.downgrade();
        std::optional<Sender<std::string>> copy(tx);
        // Assigning an empty sender releases tx's count, leaving the copy as the only counted
        // sender.
        tx = Sender<std::string>();
        EXPECT_TRUE(copy->send("a")) << "a copy keeps the queue open";
        EXPECT_TRUE(weak.send("b"));
        // A receiver waiting on an empty queue wakes when the last sender goes away.
        auto waiter = spawn(ex, [](Receiver<std::string>* rx) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> got;
            while (auto item = co_await rx->recv()) got.push_back(*item);
            co_return got;
        }(&rx));
        // Long enough for the waiter to take "a" and "b" and park on the now empty queue.
        co_await sleep(5ms);
        // Dropping the last counted sender must wake the parked recv with nullopt; if it did not,
        // the join would wait until run's guard.
        copy.reset();
        auto got = co_await waiter.join();
        CO_ASSERT(got.has_value());
        EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
        EXPECT_FALSE(weak.send("c")) << "weak senders do not keep the queue open";
        // Once no counted sender is left, upgrading a weak one fails.
        EXPECT_FALSE(weak.upgrade().has_value());
    });
}

TEST(Queue, SendersOnOtherThreadsKeepTheirOrder) {
    run([](Ex) -> asio::awaitable<void> {
        // Each item is (thread index, sequence number), so the receiver can check per-thread order
        // while threads interleave freely.
        auto [tx, rx] = make_queue<std::pair<int, int>>();
        constexpr int kPerThread = 2000;
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([tx = tx, t] {
                for (int i = 0; i < kPerThread; ++i) tx.send({t, i});
            });
        // Drops the test's own sender; without this the receive loop below would never see the
        // end.
        tx = Sender<std::pair<int, int>>();
        std::vector<int> next(3, 0);
        int total = 0;
        while (auto item = co_await rx.recv()) {
            // next[t] is the sequence number expected next from thread t: after (1,0) and (1,1),
            // next[1] is 2.
            EXPECT_EQ(item->second, next[item->first]++);
            ++total;
        }
        // The loop has already ended, so every thread's sender copy is gone; joining only collects
        // the threads.
        for (auto& th : threads) th.join();
        EXPECT_EQ(total, 3 * kPerThread);
    });
}

// Outside run(): a send from another thread to a receiver whose waiting coroutine's io_context has
// been destroyed must still succeed and leave the item queued.
TEST(Queue, SendingAfterTheWaitingReceiversContextIsGone) {
    auto [tx, rx] = make_queue<int>();
    // Shared so that the receiver outlives the suspended coroutine frame and remains usable by the
    // test afterwards.
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
    {
        asio::io_context io(1);
        asio::co_spawn(io, [](std::shared_ptr<Receiver<int>> r) -> asio::awaitable<void> { co_await r->recv(); }(shared_rx),
                       asio::detached);
        // 20 ms lets the coroutine reach recv and park; closing the block destroys the context
        // with that frame still suspended.
        io.run_for(20ms);  // the receiver now waits; the context goes away under it
    }
    std::thread([tx = tx] { EXPECT_TRUE(tx.send(1)); }).join();
    EXPECT_EQ(shared_rx->try_recv(), std::optional<int>(1));
}

// ---- Oneshot, Watch, Event ------------------------------------------------------------------

TEST(Oneshot, DeliversOnceOrReportsADroppedSenderOrReceiver) {
    // Three pairs: one value delivered once, a sender dropped unsent, and a receiver dropped.
    run([](Ex ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_oneshot<int>();
        auto waiter = spawn(ex, [](OneshotReceiver<int> rx) -> asio::awaitable<std::optional<int>> {
            co_return co_await rx.recv();
        }(std::move(rx)));
        EXPECT_FALSE(tx.receiver_gone());
        EXPECT_TRUE(tx.send(7));
        // Only the first send delivers; a second on the same oneshot reports failure.
        EXPECT_FALSE(tx.send(8));
        // The outer optional is the join's (empty only when aborted); the inner one is recv's
        // (empty for a dropped sender).
        EXPECT_EQ(co_await waiter.join(), std::optional<std::optional<int>>(7));

        auto [tx2, rx2] = make_oneshot<int>();
        { auto gone = std::move(tx2); }
        EXPECT_EQ(co_await rx2.recv(), std::nullopt);

        auto [tx3, rx3] = make_oneshot<int>();
        auto moved = std::move(rx3);
        EXPECT_FALSE(tx3.receiver_gone());
        { auto gone = std::move(moved); }
        // The move at 661 alone must not count as the receiver being gone; only destroying the
        // live receiver does.
        EXPECT_TRUE(tx3.receiver_gone());
    });
}

TEST(Watch, WaitersSeeNewerVersions) {
    run([](Ex ex) -> asio::awaitable<void> {
        Watch<std::string> w("initial");
        auto [value, version] = w.get_versioned();
        EXPECT_EQ(value, "initial");
        // The waiter passes the version it saw; changed is expected to wait until the watch moves
        // past it and then give the new value and version.
        auto waiter = spawn(ex, [](Watch<std::string>* w, uint64_t seen) -> asio::awaitable<std::string> {
            co_return (co_await w->changed(seen)).first;
        }(&w, version));
        // Lets the waiter park before the set, so the set must wake it rather than be seen at
        // once.
        co_await sleep(2ms);
        std::thread([&w] { w.set("from thread"); }).join();
        EXPECT_EQ(co_await waiter.join(), std::optional<std::string>("from thread"));
        // One set advances the version by exactly one.
        EXPECT_EQ(w.get_versioned().second, version + 1);
        // The watch is already past `version`, so this completes without suspending.
        auto again = co_await w.changed(version);
        EXPECT_EQ(again.first, "from thread") << "an older version completes at once";
    });
}

TEST(Event, WakesEveryWaiterAndStaysSet) {
    run([](Ex ex) -> asio::awaitable<void> {
        Event e;
        std::vector<JoinHandle<void>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(spawn(ex, [](Event* e) -> asio::awaitable<void> { co_await e->wait(); }(&e)));
        co_await sleep(2ms);
        // Two milliseconds after spawning, no waiter may have finished, since the event is still
        // unset.
        for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
        std::thread([&e] { e.set(); }).join();
        // A waiter that ran to its end joins with a true result; an aborted one would give an
        // empty one.
        for (auto& w : waiters) EXPECT_TRUE(co_await w.join());
        // The event stays set, so a later wait returns at once.
        co_await e.wait();
        EXPECT_TRUE(e.is_set());
    });
}

// ---- Notifier -------------------------------------------------------------------------------

// Waiters leave a notifier's list from anywhere in it: woken by another notifier, at their
// deadline, cancelled, or at once when another notifier had already moved on. A notification
// then wakes every waiter still there, and only those.
TEST(Notifier, WaitersLeaveFromAnywhereAndTheRestStillWake) {
    run([](Ex ex) -> asio::awaitable<void> {
        // A waits on a only; AB on a and b; ADeadline on a with a 1 ms deadline; ACancelled on a
        // and is aborted; AMoved on a plus b at a version b has already passed; B on b only.
        enum class Kind { A, AB, ADeadline, ACancelled, AMoved, B };
        Notifier a, b;
        // Notified before any waiter exists, so that b is already past `stale` and each AMoved
        // wait has a notifier that moved on.
        b.notify();
        const uint64_t stale = 0;
        // The test expects wait_any to give true when a notifier wakes it and false when the
        // deadline passes first.
        auto wait = [](std::vector<Notifier::Seen> seen, Notifier::Clock::time_point deadline) -> asio::awaitable<bool> {
            co_return co_await Notifier::wait_any(std::move(seen), deadline);
        };
        const auto never = Notifier::Clock::time_point::max();
        struct Waiter {
            Kind kind;
            JoinHandle<bool> task;
        };
        std::vector<Waiter> waiters;
        // Interleaved, so that each kind leaves from the middle of a's list.
        for (int round = 0; round < 8; ++round) {
            for (Kind kind : {Kind::A, Kind::AB, Kind::ADeadline, Kind::ACancelled, Kind::AMoved, Kind::B}) {
                std::vector<Notifier::Seen> seen;
                if (kind != Kind::B) seen.push_back({&a, a.version()});
                if (kind == Kind::AB || kind == Kind::B) seen.push_back({&b, b.version()});
                if (kind == Kind::AMoved) seen.push_back({&b, stale});
                const auto deadline = kind == Kind::ADeadline ? Notifier::Clock::now() + 1ms : never;
                waiters.push_back({kind, spawn(ex, wait(std::move(seen), deadline))});
            }
        }
        // Every waiter must be finished exactly when its kind is listed, so both a missed wake-up
        // and a spurious one fail.
        auto finished = [&](std::initializer_list<Kind> kinds) {
            for (auto& w : waiters) {
                const bool listed = std::find(kinds.begin(), kinds.end(), w.kind) != kinds.end();
                EXPECT_EQ(w.task.is_finished(), listed) << static_cast<int>(w.kind);
            }
        };
        auto join = [&](Kind kind, std::optional<bool> expected) -> asio::awaitable<void> {
            for (auto& w : waiters)
                if (w.kind == kind) {
                    EXPECT_EQ(co_await w.task.join(), expected) << static_cast<int>(kind);
                }
        };
        // 20 ms is well past the 1 ms deadlines, and neither notifier has fired since the waiters
        // were spawned.
        co_await sleep(20ms);
        finished({Kind::ADeadline, Kind::AMoved});
        // Deadlines end with false; AMoved ends with true, woken by b's earlier move.
        co_await join(Kind::ADeadline, false);
        co_await join(Kind::AMoved, true);
        for (auto& w : waiters)
            if (w.kind == Kind::ACancelled) w.task.abort();
        // An aborted waiter joins empty.
        co_await join(Kind::ACancelled, std::nullopt);
        // Wakes AB and B through b; A waiters stay, as they watch only a.
        b.notify();
        co_await sleep(5ms);
        finished({Kind::ADeadline, Kind::AMoved, Kind::ACancelled, Kind::AB, Kind::B});
        co_await join(Kind::AB, true);
        co_await join(Kind::B, true);
        // The A waiters left in a's list, whose neighbours have all gone, must still wake.
        a.notify();
        co_await sleep(5ms);
        finished({Kind::ADeadline, Kind::AMoved, Kind::ACancelled, Kind::AB, Kind::B, Kind::A});
        co_await join(Kind::A, true);
    });
}

// ---- Interval -------------------------------------------------------------------------------

TEST(Interval, FirstTickAtOnceAndMissedTicksBackToBack) {
    // Not under run(): poll_one below drives exactly one handler, so the test can see what
    // completes without waiting.
    asio::io_context io(1);
    auto before = Interval::Clock::now();
    // A 20 ms period.
    Interval iv(io.get_executor(), 20ms);
    int ticks = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The first tick completes at once.
        co_await iv.tick();
        ++ticks;
        // Blocks the only thread, so ticks fall due with no one taking them.
        std::this_thread::sleep_for(100ms);  // four periods overdue
        for (int i = 0; i < 10; ++i) {
            co_await iv.tick();
            ++ticks;
        }
    }, asio::detached);
    // Runs the coroutine's first step, which goes through every tick already due without
    // suspending and stops at the first that must wait.
    io.poll_one();  // one run of the coroutine: every tick that does not wait
    // Measured right after poll_one, this bounds how many ticks can have fallen due: with 105 ms
    // elapsed, at most 1 + 105/20 = 6.
    auto elapsed = Interval::Clock::now() - before;
    EXPECT_GE(ticks, 5) << "the first tick and the four missed ones complete without waiting";
    // A later tick completes without waiting only once its period has passed, however
    // long the machine stalled.
    EXPECT_LE(ticks, 1 + elapsed / 20ms);
    // Leaves ample time for the remaining ticks at 20 ms each; the context runs out of work when
    // the coroutine ends.
    io.run_for(5s);
    // One first tick plus ten in the loop.
    EXPECT_EQ(ticks, 11);
}

// ---- select_random ------------------------------------------------------------------------

TEST(SelectRandom, PicksAmongReadySourcesAtRandom) {
    run([](Ex) -> asio::awaitable<void> {
        auto [tx_a, rx_a] = make_queue<int>();
        auto [tx_b, rx_b] = make_queue<int>();
        // 200 items in each queue, so both stay ready through all 200 selections.
        for (int i = 0; i < 200; ++i) {
            tx_a.send(i);
            tx_b.send(i);
        }
        int picked[2] = {0, 0};
        for (int i = 0; i < 200; ++i) {
            // The index names a ready source by argument position; the select itself takes
            // nothing, so the item is taken next with try_recv.
            size_t idx = co_await select_random(rx_a, rx_b);
            ++picked[idx];
            EXPECT_TRUE((idx == 0 ? rx_a : rx_b).try_recv().has_value());
        }
        // Both sources must have been picked at least once over the 200 selections.
        EXPECT_GT(picked[0], 0);
        EXPECT_GT(picked[1], 0);
    });
}

TEST(SelectRandom, WaitsForTheFirstReadySourceAndLosesNothingWhenCancelled) {
    run([](Ex ex) -> asio::awaitable<void> {
        auto [tx_a, rx_a] = make_queue<int>();
        auto [tx_b, rx_b] = make_queue<int>();
        Event stop;
        // An event may be a source too; indices follow the argument order, so rx_b is 1.
        auto waiter = spawn(ex, [](Receiver<int>* a, Receiver<int>* b, Event* e) -> asio::awaitable<size_t> {
            co_return co_await select_random(*a, *b, *e);
        }(&rx_a, &rx_b, &stop));
        co_await sleep(2ms);
        // Sent after the waiter has parked, so its wake-up must come from this send.
        tx_b.send(5);
        EXPECT_EQ(co_await waiter.join(), std::optional<size_t>(1));
        // The select reported rx_b but left its item there.
        EXPECT_EQ(rx_b.try_recv(), std::optional<int>(5));

        // A select that is aborted takes nothing: the item sent afterwards is still there.
        auto aborted = spawn(ex, [](Receiver<int>* a, Event* e) -> asio::awaitable<size_t> {
            co_return co_await select_random(*a, *e);
        }(&rx_a, &stop));
        co_await sleep(2ms);
        // Aborted while parked on rx_a; the item sent afterwards must still reach a plain recv, so
        // the aborted select neither took it nor left a waiter that swallows it.
        aborted.abort();
        EXPECT_EQ(co_await aborted.join(), std::nullopt);
        tx_a.send(9);
        EXPECT_EQ(co_await rx_a.recv(), std::optional<int>(9));
    });
}

// ---- spawn, join, abort, timeout ------------------------------------------------------------

TEST(Task, JoinAbortAndErrors) {
    run([](Ex ex) -> asio::awaitable<void> {
        auto value = spawn(ex, []() -> asio::awaitable<int> { co_return 41 + 1; }());
        EXPECT_EQ(co_await value.join(), std::optional<int>(42));

        auto slow = spawn(ex, []() -> asio::awaitable<int> {
            // One hour: the task can only end by being aborted.
            co_await sleep(std::chrono::milliseconds(3600 * 1000));
            co_return 1;
        }());
        // An aborted task joins empty, not with a value.
        slow.abort();
        EXPECT_EQ(co_await slow.join(), std::nullopt);

        auto failing = spawn(ex, []() -> asio::awaitable<int> {
            // The exception must come out of join in the parent; the co_return only makes the
            // lambda a coroutine.
            throw std::runtime_error("boom");
            co_return 0;
        }());
        bool thrown = false;
        try {
            co_await failing.join();
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "boom";
        }
        EXPECT_TRUE(thrown);

        // The handle is copied out of the ScopedTask; leaving the block destroys the ScopedTask,
        // which must abort the task the copy still refers to.
        JoinHandle<void> child;
        {
            ScopedTask<void> scoped(spawn(ex, sleep(std::chrono::milliseconds(3600 * 1000))));
            child = scoped.handle();
        }
        EXPECT_EQ(co_await child.join(), std::nullopt) << "a ScopedTask aborts its task when dropped";
    });
}

TEST(Task, TimeoutGivesTheResultOrNothing) {
    run([](Ex) -> asio::awaitable<void> {
        // Finishes well inside 5 s, so the result comes back.
        auto quick = co_await timeout(5s, []() -> asio::awaitable<int> { co_return 3; }());
        EXPECT_EQ(quick, std::optional<int>(3));
        // Ten milliseconds against an hour-long sleep: timeout gives nothing.
        auto late = co_await timeout(10ms, []() -> asio::awaitable<int> {
            co_await sleep(std::chrono::milliseconds(3600 * 1000));
            co_return 4;
        }());
        EXPECT_EQ(late, std::nullopt);
    });
}

// ---- several threads ---------------------------------------------------------------------
//
// Two tasks hand a turn back and forth through one primitive, on an io_context that a pool
// of threads runs; the tasks are spawned apart, so each hand-over may cross threads. A lost
// wake-up leaves both waiting: the bound turns that hang into a failure.

// Runs `body` on an io_context served by `threads` threads; false when it did not finish
// within `limit`.
bool run_on_pool(int threads, std::chrono::seconds limit, const std::function<asio::awaitable<void>(Ex)>& body) {
    // No concurrency hint, as several threads run this context.
    asio::io_context io;
    std::promise<std::exception_ptr> done;
    auto finished = done.get_future();
    // The handler runs on a pool thread and hands the body's outcome to this thread through the
    // promise.
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { done.set_value(e); });
    // Keeps the pool threads inside run() until reset, even at moments when nothing is queued.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    // Waits on this thread, outside the pool; false when the body has not finished within the
    // limit.
    const bool ok = finished.wait_for(limit) == std::future_status::ready;
    work.reset();
    // Stops the threads even while a hung body still has tasks pending; without it the joins below
    // would wait for ever.
    io.stop();
    for (auto& t : pool) t.join();
    if (ok) {
        // A finished body's exception is rethrown here, on the test thread.
        if (auto e = finished.get()) std::rethrow_exception(e);
    }
    return ok;
}

// Runs both players and waits for them; each gets its own spawn, so they may run on
// different threads at the same time.
asio::awaitable<void> play(Ex ex, asio::awaitable<void> a, asio::awaitable<void> b) {
    // Separate spawns, so that the two players may run at the same time on different threads.
    auto ta = spawn(ex, std::move(a));
    auto tb = spawn(ex, std::move(b));
    auto ra = co_await ta.join();
    auto rb = co_await tb.join();
    // An empty result would mean a player was aborted instead of running to its end.
    EXPECT_TRUE(ra.has_value() && rb.has_value());
}

// One game: its name for the trace, its number of turns, and the body that plays them.
struct Exchange {
    const char* name;
    int rounds;
    std::function<asio::awaitable<void>(Ex, int rounds)> body;
};

asio::awaitable<void> notifier_exchange(Ex ex, int rounds) {
    struct Court {
        Notifier notifier;
        std::atomic<int> turn{0};
    };
    auto court = std::make_shared<Court>();
    // Parity 0 takes the even turns and parity 1 the odd ones.
    auto player = [](std::shared_ptr<Court> c, int parity, int rounds) -> asio::awaitable<void> {
        for (;;) {
            // The version is read before the turn: if the other player takes its turn and notifies
            // after this load, the version has moved past `seen` and the wait returns at once; in
            // the other order that notify could be missed and both would wait for ever.
            uint64_t seen = c->notifier.version();
            int t = c->turn.load();
            // Both players stop at `rounds`; with 400000, the odd player takes turn 399999 and
            // sets it to 400000.
            if (t >= rounds) co_return;
            if (t % 2 != parity) {
                co_await c->notifier.wait(seen);
                continue;
            }
            // Only the player whose parity matches writes `turn`, so a plain store cannot
            // overwrite the other player's turn.
            c->turn.store(t + 1);
            c->notifier.notify();
        }
    };
    co_await play(ex, player(court, 0, rounds), player(court, 1, rounds));
    EXPECT_EQ(court->turn.load(), rounds);
}

asio::awaitable<void> queue_exchange(Ex ex, int rounds) {
    auto [ping_tx, ping_rx] = make_queue<int>();
    auto [pong_tx, pong_rx] = make_queue<int>();
    // Each loop step is two turns: a sends i and expects i + 1 back.
    auto a = [](Sender<int> tx, Receiver<int> rx, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; i += 2) {
            tx.send(i);
            auto back = co_await rx.recv();
            CO_ASSERT(back == i + 1);
        }
    };
    auto b = [](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) tx.send(*v + 1);
    };
    // b's loop ends only when recv gives nullopt, which needs a's frame, holding the last ping
    // sender, to be gone once a finishes.
    co_await play(ex, a(std::move(ping_tx), std::move(pong_rx), rounds), b(std::move(pong_tx), std::move(ping_rx)));
}

asio::awaitable<void> oneshot_exchange(Ex ex, int rounds) {
    // Each round a fresh slot travels to the other task, which fills it.
    auto [slots_tx, slots_rx] = make_queue<OneshotSender<int>>();
    // Each round makes a fresh oneshot, sends its sender through the queue and waits for the value
    // to come back on the receiver.
    auto a = [](Sender<OneshotSender<int>> slots, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; i += 2) {
            auto [tx, rx] = make_oneshot<int>();
            slots.send(std::move(tx));
            CO_ASSERT(co_await rx.recv() == i);
        }
    };
    auto b = [](Receiver<OneshotSender<int>> slots) -> asio::awaitable<void> {
        // i steps 0, 2, 4 in step with a's loop; the loop ends when a finishes and its slots
        // sender is gone.
        for (int i = 0; auto slot = co_await slots.recv(); i += 2) slot->send(i);
    };
    co_await play(ex, a(std::move(slots_tx), rounds), b(std::move(slots_rx)));
}

asio::awaitable<void> watch_exchange(Ex ex, int rounds) {
    auto ball = std::make_shared<std::pair<Watch<int>, Watch<int>>>();
    auto player = [](std::shared_ptr<std::pair<Watch<int>, Watch<int>>> w, bool first,
                     int rounds) -> asio::awaitable<void> {
        // Each player sets its own watch and reads the other's.
        Watch<int>& mine = first ? w->first : w->second;
        Watch<int>& theirs = first ? w->second : w->first;
        uint64_t seen = 0;
        // The first player takes the even turns and sets at once at 0; the second starts at 1 and
        // always waits first.
        for (int i = first ? 0 : 1; i < rounds; i += 2) {
            if (i > 0) {
                // With strict alternation the other player cannot set again before this one
                // answers, so the value must be exactly i - 1.
                auto [value, version] = co_await theirs.changed(seen);
                seen = version;
                CO_ASSERT(value == i - 1);
            }
            mine.set(i);
        }
    };
    co_await play(ex, player(ball, true, rounds), player(ball, false, rounds));
}

asio::awaitable<void> event_exchange(Ex ex, int rounds) {
    // One event per turn, each set once and never reset, so waiting on a set event returns at
    // once.
    auto events = std::make_shared<std::vector<Event>>(static_cast<size_t>(rounds));
    auto player = [](std::shared_ptr<std::vector<Event>> ev, int parity, int rounds) -> asio::awaitable<void> {
        for (int i = parity; i < rounds; i += 2) {
            // Turn 0 has no predecessor to wait for.
            if (i > 0) co_await (*ev)[i - 1].wait();
            (*ev)[i].set();
        }
    };
    co_await play(ex, player(events, 0, rounds), player(events, 1, rounds));
}

asio::awaitable<void> select_exchange(Ex ex, int rounds) {
    // The answer comes on one of two queues; the other stays silent.
    auto [ping_tx, ping_rx] = make_queue<int>();
    auto [pong_tx, pong_rx] = make_queue<int>();
    auto [quiet_tx, quiet_rx] = make_queue<int>();
    // The quiet queue never receives, so every select must report the answer queue, at index 1.
    auto a = [](Sender<int> tx, Receiver<int> rx, Receiver<int> quiet, int rounds) -> asio::awaitable<void> {
        for (int i = 0; i < rounds; i += 2) {
            tx.send(i);
            size_t which = co_await select_random(quiet, rx);
            CO_ASSERT(which == 1);
            // The select only reports readiness; the answer is taken here and must be i + 1.
            CO_ASSERT(rx.try_recv() == i + 1);
        }
    };
    auto b = [](Sender<int> tx, Receiver<int> rx) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) tx.send(*v + 1);
    };
    co_await play(ex, a(std::move(ping_tx), std::move(pong_rx), std::move(quiet_rx), rounds),
                  b(std::move(pong_tx), std::move(ping_rx)));
    (void)quiet_tx;
}

asio::awaitable<void> task_exchange(Ex ex, int rounds) {
    // Each round: a child that answers is joined, and a child that waits for ever is aborted
    // from the parent, which may run on another thread.
    auto [never_tx, never_rx] = make_queue<int>();
    // Shared, so that each stuck child holds the receiver while it waits; never_tx is kept until
    // the end so the queue is not ended by losing its sender.
    auto never = std::make_shared<Receiver<int>>(std::move(never_rx));
    for (int i = 0; i < rounds; i += 2) {
        auto child = spawn(ex, [](int v) -> asio::awaitable<int> { co_return v + 1; }(i));
        CO_ASSERT(co_await child.join() == std::optional<int>(i + 1));
        auto stuck = spawn(ex, [](std::shared_ptr<Receiver<int>> r) -> asio::awaitable<void> {
            // Waits on the receiver's notifier from its current version; nothing is ever sent, so
            // only the abort ends the wait.
            std::vector<Notifier::Seen> seen{Notifier::Seen{&r->notifier(), r->notifier().version()}};
            co_await Notifier::wait_any(std::move(seen));
        }(never));
        stuck.abort();
        // After the abort, the join must give nothing.
        CO_ASSERT(!co_await stuck.join());
    }
    (void)never_tx;
}

// Seven games on 1, 2 and 8 threads make 21 runs; the single-thread run checks the game itself,
// the others add cross-thread hand-overs.
TEST(SeveralThreads, HandOversNeverLoseAWakeUp) {
    const Exchange exchanges[] = {
        {"Notifier", 400000, notifier_exchange},
        {"Queue", 100000, queue_exchange},
        {"Oneshot", 40000, oneshot_exchange},
        {"Watch", 40000, watch_exchange},
        {"Event", 40000, event_exchange},
        {"select_random", 40000, select_exchange},
        {"spawn, join and abort", 20000, task_exchange},
    };
    for (const auto& x : exchanges) {
        for (int threads : {1, 2, 8}) {
            // Names the game and thread count in any failure inside this iteration.
            SCOPED_TRACE(core::fill("{} on {} threads", x.name, threads));
            // Generous: a run takes a few seconds even in a sanitizer build on a busy machine.
            const bool finished = run_on_pool(threads, 60s, [&](Ex ex) { return x.body(ex, x.rounds); });
            // Stops the test at the first hung run, skipping the ones after it.
            ASSERT_TRUE(finished) << "the hand-overs did not finish: a wake-up was lost";
        }
    }
}

}  // namespace
}  // namespace zarn::runtime
