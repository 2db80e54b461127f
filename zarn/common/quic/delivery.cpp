/*
 * Waits, as a coroutine, until the caller's done() holds, the bound passes or the peer stalls, and
 * names each outcome. Each round snapshots the notifier versions, checks the functions, then
 * sleeps until a notifier moves or the next deadline comes.
 */
#include "zarn/common/quic/delivery.hpp"
#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include <algorithm>

namespace zarn::quic {

asio::awaitable<DeliveryEnd> wait_for_delivery(DeliveryWait w) {
    using Clock = DeliveryWait::Clock;
    // The stall is judged only when acked, owes and a finite stall are all given; otherwise only
    // done() and the bound end the wait.
    const bool judges_stall = w.acked && w.owes && w.stall != Clock::duration::max();
    Clock::time_point last_progress = Clock::now();
    std::uint64_t acked = judges_stall ? w.acked() : 0;
    std::uint64_t heard = w.heard ? w.heard() : 0;
    for (;;) {
        std::vector<runtime::Notifier::Seen> seen;
        seen.reserve(w.wake.size());
        // Versions are read before done() so that a change made after the check still wakes the
        // wait.
        for (runtime::Notifier* n : w.wake) seen.push_back({n, n->version()});
        if (w.done()) co_return DeliveryEnd::Done;
        const Clock::time_point now = Clock::now();
        if (now >= w.bound) co_return DeliveryEnd::Bound;
        Clock::time_point wake_at = w.bound;
        if (judges_stall) {
            const std::uint64_t heard_now = w.heard ? w.heard() : 0;
            if (w.acked() != acked || heard_now != heard || !w.owes()) {
                acked = w.acked();
                heard = heard_now;
                last_progress = now;
            }
            Clock::duration limit = w.stall;
            // Example: a stall of 2s and a probe timeout of 1s give a limit of 3s.
            if (w.probe_timeout) limit = std::max<Clock::duration>(limit, 3 * w.probe_timeout());
            if (now >= last_progress + limit) co_return DeliveryEnd::Stalled;
            wake_at = std::min(wake_at, last_progress + limit);
        }
        (void)co_await runtime::Notifier::wait_any(std::move(seen), wake_at);
    }
}

const char* delivery_end_text(DeliveryEnd end) {
    switch (end) {
        case DeliveryEnd::Done: return "delivered";
        case DeliveryEnd::Bound: return "the delivery bound has passed";
        case DeliveryEnd::Stalled: break;
    }
    return "the peer acknowledges nothing";
}

}  // namespace zarn::quic
