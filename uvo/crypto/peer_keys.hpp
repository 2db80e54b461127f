// Peer keys derived ahead of their use, where no one waits for them.
//
// Each sender salt costs one key derivation (600 PBKDF2 iterations, about 0.2 ms), and a server
// can announce tens of thousands of salts in one message. Such derivations never run on the
// pool thread nor under a lock that a Python call takes: `PreparedKeys` holds the keys of the
// salts one piece of work needs, made under one master key, and the work then opens with them.
// `derive_peer_keys` derives on the calling thread; `derive_peer_keys_elsewhere` on the
// process's key thread, which serves the waiting rooms in turn, a slice of each at a time, and
// drops the work of a room that stopped waiting (cancelled, or its pool shut down).
//
// Thread-safe: the key thread takes its work under its own lock and hands the keys back
// through a oneshot. A derivation that fails ends its room's work (the awaiting coroutine
// raises the failure as Fatal), never the key thread. A child made by fork starts a key
// thread of its own on first use.
#pragma once

#include "uvo/crypto/aead.hpp"
#include "uvo/crypto/keys.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace uvo::crypto {

using Salt = std::vector<std::uint8_t>;

// Keys by sender salt, all derived from one master key.
class PreparedKeys {
public:
    PreparedKeys() = default;
    explicit PreparedKeys(MasterKeyRef master) : master_(std::move(master)) {}

    // The key the salts were derived from (the same object, not only the same bytes).
    const MasterKeyRef& master() const noexcept { return master_; }
    // The key of `salt`, or null when none was prepared.
    const AeadKeyBytes* find(std::span<const std::uint8_t> salt) const;
    // Adds the keys derived for `salts`, in the same order.
    void add(std::vector<Salt> salts, std::vector<AeadKeyBytes> keys);
    std::size_t size() const noexcept { return keys_.size(); }

private:
    MasterKeyRef master_;
    std::vector<std::pair<Salt, AeadKeyBytes>> keys_;  // sorted by salt
};

// One key per salt, in order. Callers pass the new salts of one message (bounded by its size) or
// those of the stored peers of one room's cipher (kMaxPeerEntries at most), each salt once.
std::vector<AeadKeyBytes> derive_peer_keys(const MasterKey& master, std::span<const Salt> salts);

// The same on the key thread; the awaiting coroutine does not block its thread. When it is
// cancelled, or destroyed with its io_context, the key thread drops what is left of the work.
asio::awaitable<std::vector<AeadKeyBytes>> derive_peer_keys_elsewhere(MasterKeyRef master, std::vector<Salt> salts);

// Sorts `salts` and drops the repeated ones.
void unique_salts(std::vector<Salt>& salts);

}  // namespace uvo::crypto
