#include "uvo/crypto/anti_replay.hpp"

namespace uvo::crypto {

bool ReplayWindow::check(std::uint32_t counter) noexcept {
    const std::uint64_t c = counter;
    if (c < base_) return false;
    std::uint64_t d = c - base_;
    if (n_ == 0) {
        base_ = c + 1;
        return true;
    }
    if (d >= 2 * n_) {
        slots_.fill(0);
        head_ = 0;
        base_ = c - n_ + 1;
        d = n_ - 1;
    } else if (d >= n_) {
        for (std::uint64_t k = d - n_ + 1; k > 0; --k) {
            slots_[head_] = 0;
            ++base_;
            head_ = (head_ + 1) % n_;
        }
        d = n_ - 1;
    }
    const std::size_t i = (head_ + d) % n_;
    const bool seen = slots_[i] != 0;
    slots_[i] = 1;
    // The slot at the head stands for the base; a set one means every counter up to it
    // has been seen, so the window closes up behind it.
    while (slots_[head_] != 0) {
        slots_[head_] = 0;
        head_ = (head_ + 1) % n_;
        ++base_;
    }
    return !seen;
}

PeerKey make_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt) {
    return PeerKey(derive_peer_key(master, salt));
}

}  // namespace uvo::crypto
