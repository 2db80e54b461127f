// The receiving side of one room: what is known of every other peer's encryption, and
// opening their user data, messages and voice datagrams.
#pragma once

#include "uvo/crypto/anti_replay.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace uvo::crypto {

// What `peer_status` reports for a peer.
enum class VeskCryptoPeerStatus : std::int8_t {
    PasswordMismatch = -1,
    Unknown = 0,
    Unencrypted = 1,
    Encrypted = 2,
};

// A peer's last user-data envelope, kept so that it can be opened again after a password change.
struct StoredUserData {
    std::vector<std::uint8_t> envelope;
    std::size_t salt_offset = 0;
    std::size_t salt_length = 0;
    std::size_t after_salt = 0;  // offset of the counter field

    std::span<const std::uint8_t> salt() const noexcept {
        return std::span(envelope).subspan(salt_offset, salt_length);
    }
};

struct PeerState {
    enum class Kind : std::uint8_t { Plain = 0, Keyed = 1, Mismatched = 2 };

    Kind kind = Kind::Plain;
    std::optional<PeerKey> key;            // set exactly when `Keyed`
    std::optional<StoredUserData> stored;  // set when `Keyed` or `Mismatched`
};

// The peer table, iterated in the order peers were entered.
class DecryptionState {
public:
    using Entry = std::pair<std::uint64_t, PeerState>;

    explicit DecryptionState(MasterKeyRef master = nullptr) : master_(std::move(master)) {}
    DecryptionState(DecryptionState&&) = default;
    DecryptionState& operator=(DecryptionState&&) = default;

    const MasterKeyRef& master_key() const noexcept { return master_; }
    void set_master_key(MasterKeyRef master) noexcept { master_ = std::move(master); }

    PeerState* find(std::uint64_t peer) noexcept;
    const PeerState* find(std::uint64_t peer) const noexcept;
    // The peer's entry, entered as `Plain` at the end of the table when it has none.
    PeerState& enter(std::uint64_t peer);
    void erase(std::uint64_t peer);
    void clear() noexcept;

    std::size_t size() const noexcept { return order_.size(); }
    std::list<Entry>::iterator begin() noexcept { return order_.begin(); }
    std::list<Entry>::iterator end() noexcept { return order_.end(); }
    std::list<Entry>::const_iterator begin() const noexcept { return order_.begin(); }
    std::list<Entry>::const_iterator end() const noexcept { return order_.end(); }

private:
    MasterKeyRef master_;
    std::list<Entry> order_;
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

DecryptionState new_decryption_state(MasterKeyRef master);

// Each writes into `out`, which is at least as long as the input, and returns the length
// written. `open_datagram` writes the whole opened datagram.
CryptoResult<std::size_t> open_user_data(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> out);
CryptoResult<std::size_t> open_message(DecryptionState& state, std::uint64_t sender,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
CryptoResult<std::size_t> open_datagram(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> out);

VeskCryptoPeerStatus peer_crypto_status(const DecryptionState& state, std::uint64_t peer) noexcept;

void forget_peer(DecryptionState& state, std::uint64_t peer);
void forget_all_peers(DecryptionState& state) noexcept;

// A peer whose stored user data opened under a new master key, with the plaintext.
struct ReopenedPeer {
    std::uint64_t peer_id = 0;
    std::vector<std::uint8_t> user_data;
};

// The password-change sweep. Returns, in table order, the peers whose stored user data
// opens under the new key; the caller announces each one's user data to the room.
std::vector<ReopenedPeer> reevaluate_peers(DecryptionState& state, MasterKeyRef master);

struct ReopenedUserData {
    PeerKey key;
    std::vector<std::uint8_t> plaintext;
};
// Opens a stored envelope again under `master` with a fresh key; no replay check.
CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const MasterKeyRef& master);

}  // namespace uvo::crypto
