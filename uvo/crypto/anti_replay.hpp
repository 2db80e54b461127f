// Replay windows and the per-peer key that owns them.
#pragma once

#include "uvo/crypto/aead.hpp"
#include "uvo/crypto/keys.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace uvo::crypto {

// Remembers which counters have been accepted. A window of n slots accepts each counter
// once while it is not more than n - 1 below the highest accepted; a window of 0 slots
// accepts only counters above the last accepted one.
class ReplayWindow {
public:
    static constexpr std::size_t kMaxSlots = 32;

    explicit ReplayWindow(std::size_t slots) noexcept : n_(slots) {}

    // Accepts `counter` and moves the window, or rejects it and leaves the window as it was.
    bool check(std::uint32_t counter) noexcept;

    // Lowest counter still acceptable. Kept wider than a counter so that accepting the
    // last 32-bit counter closes the window instead of wrapping it open again.
    std::uint64_t base() const noexcept { return base_; }
    std::size_t head() const noexcept { return head_; }
    std::size_t slots() const noexcept { return n_; }
    bool slot(std::size_t i) const noexcept { return slots_[i] != 0; }

private:
    std::array<std::uint8_t, kMaxSlots> slots_{};
    std::size_t n_;
    std::size_t head_ = 0;
    std::uint64_t base_ = 1;
};

inline constexpr std::array<std::size_t, kPayloadKinds> kWindowSlots = {32, 0, 0};

// A peer's key with one replay window per `PayloadKind`.
struct PeerKey {
    explicit PeerKey(AeadKey k) noexcept
        : key(std::move(k)),
          windows{ReplayWindow(kWindowSlots[0]), ReplayWindow(kWindowSlots[1]), ReplayWindow(kWindowSlots[2])} {}

    ReplayWindow& window(PayloadKind kind) noexcept { return windows[static_cast<std::size_t>(kind)]; }

    AeadKey key;
    std::array<ReplayWindow, kPayloadKinds> windows;
};

PeerKey make_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt);

}  // namespace uvo::crypto
