// The wait behind every goodbye: what ends it, and when a peer that owes acknowledgements is
// given up. The peer here is a set of counters that a task of the test moves; the figures
// judged are lower bounds (a busy machine only makes the wait end later) and the reason.
#include "zarn/common/quic/delivery.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace zarn::quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the peer does while the wait runs, every `step` until `until`.
struct Peer {
    bool acks = false;    // acknowledges a little each step
    bool speaks = false;  // sends a packet each step (acknowledging nothing)
    bool owes = true;     // some of what it was sent is unacknowledged throughout
    std::chrono::milliseconds until{0};
    std::chrono::nanoseconds probe_timeout{1ms};
};

struct Case {
    const char* name;
    Peer peer;
    std::chrono::milliseconds stall;
    std::chrono::milliseconds bound;
    DeliveryEnd end;
    std::chrono::milliseconds not_before;  // the wait may not end sooner than this
};

class DeliveryWaitTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeliveryWaitTest, EndsForItsReasonAndNoSooner) {
    const Case& c = GetParam();
    asio::io_context io(1);
    std::uint64_t acked = 0, heard = 0;
    runtime::Notifier moved;
    std::optional<DeliveryEnd> end;
    Clock::duration took{};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const Clock::time_point stop = Clock::now() + c.peer.until;
        while (Clock::now() < stop) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
            if (c.peer.acks) ++acked;
            if (c.peer.speaks) ++heard;
            moved.notify();
        }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        DeliveryWait wait;
        wait.done = [] { return false; };
        wait.acked = [&] { return acked; };
        wait.owes = [&] { return c.peer.owes; };
        wait.heard = [&] { return heard; };
        wait.probe_timeout = [&] { return c.peer.probe_timeout; };
        wait.wake = {&moved};
        const Clock::time_point start = Clock::now();
        wait.bound = start + c.bound;
        wait.stall = c.stall;
        end = co_await wait_for_delivery(std::move(wait));
        took = Clock::now() - start;
    }, asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(end.has_value()) << "the wait did not end";
    EXPECT_EQ(*end, c.end) << delivery_end_text(*end);
    EXPECT_GE(took, c.not_before);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, DeliveryWaitTest,
    ::testing::Values(
        // Gone: nothing acknowledged, nothing heard.
        Case{"Silent", {}, 100ms, 5s, DeliveryEnd::Stalled, 100ms},
        // Back from a pause, its acknowledgements not yet caught up: heard from, so waited for
        // until it falls silent, and the stall counted from then.
        Case{"HeardFrom", {.speaks = true, .until = 400ms}, 100ms, 5s, DeliveryEnd::Stalled, 500ms},
        Case{"Acknowledging", {.acks = true, .until = 400ms}, 100ms, 5s, DeliveryEnd::Stalled, 500ms},
        // Owing nothing (waiting for its credit or its end of a stream): only the bound ends it.
        Case{"OwesNothing", {.owes = false}, 100ms, 600ms, DeliveryEnd::Bound, 600ms},
        // A slow link: the stall is at least three probe timeouts.
        Case{"SlowLink", {.probe_timeout = 200ms}, 100ms, 5s, DeliveryEnd::Stalled, 600ms},
        // Heard from for longer than the bound: the bound ends it.
        Case{"ChattyPastTheBound", {.speaks = true, .until = 2s}, 100ms, 500ms, DeliveryEnd::Bound, 500ms}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DeliveryWait, EndsAsSoonAsItIsDone) {
    asio::io_context io(1);
    bool done = false;
    runtime::Notifier moved;
    std::optional<DeliveryEnd> end;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        done = true;
        moved.notify();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        DeliveryWait wait;
        wait.done = [&] { return done; };
        wait.wake = {&moved};
        end = co_await wait_for_delivery(std::move(wait));
        io.stop();
    }, asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(end.has_value()) << "the wait did not end";
    EXPECT_EQ(*end, DeliveryEnd::Done);
}

}  // namespace
}  // namespace zarn::quic
