// Waiting for a peer to take what it was sent: the one wait behind a stream writer's end, a
// leaving room's last messages and a connection's goodbye. The caller says what it waits for
// and how to read the peer's acknowledgements; the wait ends when that is done, at the bound,
// or when the peer, owing acknowledgements, has acknowledged nothing for the stall limit.
//
// The stall counts only while the peer owes an acknowledgement: bytes of ours that are slow to
// be handed over (a busy machine, a cipher at work), bytes that wait for the peer's
// flow-control credit while it has acknowledged all it was sent, and a wait for something
// other than acknowledgements (a server's end of a stream) are waited for within the bound.
// The stall counts from the peer's last acknowledgement or, when later, the last packet heard
// from it: a peer that comes back from a pause (a stopped server, a busy machine) is waited for
// while its acknowledgements catch up, though what was resent during the pause may be lost at
// its socket and the stack's probes back off. The stall limit is at least three of the
// stack's probe timeouts (a slow link).
//
// Runs on the connection's executor; the functions are called there, each time it wakes.
#pragma once

#include "zarn/common/runtime/notifier.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace zarn::quic {

struct DeliveryWait {
    using Clock = std::chrono::steady_clock;

    // The wait is over: delivered, or nothing more can be.
    std::function<bool()> done;
    // The bytes the peer has acknowledged so far, and whether it owes acknowledgements for
    // bytes it was sent. Without them the wait has no stall limit.
    std::function<std::uint64_t()> acked;
    std::function<bool()> owes;
    // The packets heard from the peer so far, when known.
    std::function<std::uint64_t()> heard;
    // The stack's current probe timeout.
    std::function<std::chrono::nanoseconds()> probe_timeout;
    // Notified whenever what the functions read may have changed.
    std::vector<runtime::Notifier*> wake;
    Clock::time_point bound = Clock::time_point::max();
    Clock::duration stall = Clock::duration::max();
};

enum class DeliveryEnd { Done, Bound, Stalled };

// Waits as described above; says why it ended.
asio::awaitable<DeliveryEnd> wait_for_delivery(DeliveryWait wait);

// "the delivery bound has passed", "the peer acknowledges nothing", "delivered".
const char* delivery_end_text(DeliveryEnd end);

}  // namespace zarn::quic
