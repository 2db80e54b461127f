// The receiving side of one room: what is known of every other peer's encryption, and
// opening their user data, messages and voice datagrams.
#pragma once

#include "uvo/crypto/anti_replay.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"
#include "uvo/crypto/peer_keys.hpp"
#include "zarn/common/core/seeded_hash.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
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

// Bounds of one room's peer table. The peers a server announces, and the user data it relays for
// them, are bounded by nothing else while they stay: past `kMaxPeerEntries` the peers entered
// first are forgotten; past `kMaxStoredUserDataBytes` the largest stored copies of user data go
// (their peers keep their status, their key and their salt, but cannot be re-opened after a
// password change).
inline constexpr std::size_t kMaxPeerEntries = 16'384;
inline constexpr std::size_t kMaxStoredUserDataBytes = 16u << 20;

// A peer's last user-data envelope, kept so that it can be opened again after a password change.
// A copy dropped for the byte bound keeps its bytes up to the end of the salt only.
struct StoredUserData {
    std::vector<std::uint8_t> envelope;
    std::size_t salt_offset = 0;
    std::size_t salt_length = 0;
    std::size_t after_salt = 0;  // offset of the counter field
    bool whole = true;           // false once cut back to its salt
    std::uint64_t serial = 0;    // tells a later stored copy from this one

    std::span<const std::uint8_t> salt() const noexcept {
        return std::span(envelope).subspan(salt_offset, salt_length);
    }
};

struct PeerState {
    enum class Kind : std::uint8_t { Plain = 0, Keyed = 1, Mismatched = 2 };

    Kind kind = Kind::Plain;
    std::optional<PeerKey> key;            // set exactly when `Keyed`
    std::optional<StoredUserData> stored;  // set when `Keyed` or `Mismatched`, unless dropped for the byte bound
};

// The peer table, iterated in the order peers were entered. Stored copies of user data change
// only through `store` and `drop_stored`, which keep the byte count.
class DecryptionState {
public:
    using Entry = std::pair<std::uint64_t, PeerState>;

    explicit DecryptionState(MasterKeyRef master = nullptr);
    DecryptionState(DecryptionState&&) = default;
    DecryptionState& operator=(DecryptionState&&) = default;

    const MasterKeyRef& master_key() const noexcept { return master_; }
    void set_master_key(MasterKeyRef master) noexcept { master_ = std::move(master); }

    PeerState* find(std::uint64_t peer) noexcept;
    const PeerState* find(std::uint64_t peer) const noexcept;
    // The peer's entry, entered as `Plain` at the end of the table when it has none (forgetting
    // the first entered peer when the table is full).
    PeerState& enter(std::uint64_t peer);
    void erase(std::uint64_t peer);
    void clear() noexcept;

    // Replaces the peer's stored copy, then drops the largest copies while the bound is exceeded
    // (this one too, when it is the largest).
    void store(std::uint64_t peer, PeerState& entry, StoredUserData stored);
    void drop_stored(std::uint64_t peer, PeerState& entry);

    std::size_t size() const noexcept { return order_.size(); }
    std::size_t stored_bytes() const noexcept { return stored_bytes_; }
    // Peers forgotten for the count bound, and copies cut for the byte bound, since the last call.
    std::pair<std::size_t, std::size_t> take_dropped() noexcept;

    std::list<Entry>::iterator begin() noexcept { return order_.begin(); }
    std::list<Entry>::iterator end() noexcept { return order_.end(); }
    std::list<Entry>::const_iterator begin() const noexcept { return order_.begin(); }
    std::list<Entry>::const_iterator end() const noexcept { return order_.end(); }

private:
    void forget_stored(std::uint64_t peer, const PeerState& entry) noexcept;
    void keep_bound();

    MasterKeyRef master_;
    std::list<Entry> order_;
    // Peer ids come from the server: hashed with a seed drawn per table.
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator, zarn::core::SeededHash> index_;
    // Stored copies by size, for the byte bound.
    std::set<std::pair<std::size_t, std::uint64_t>> by_size_;
    std::size_t stored_bytes_ = 0;
    std::uint64_t next_serial_ = 0;
    std::size_t forgotten_peers_ = 0;
    std::size_t cut_copies_ = 0;
};

DecryptionState new_decryption_state(MasterKeyRef master);

// Each writes into `out`, which is at least as long as the input, and returns the length
// written. `open_datagram` writes the whole opened datagram.
CryptoResult<std::size_t> open_user_data(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> out);
// `open_user_data` with the keys prepared for new salts: it derives nothing. When the input's salt
// needs a key that `keys` lacks (or `keys` was made under another master key), it changes
// nothing and returns none; `salt_to_derive` then names the salt.
std::optional<CryptoResult<std::size_t>> open_user_data_with(DecryptionState& state, std::uint64_t peer,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> out, const PreparedKeys& keys);
// The salt for which opening `input` as the peer's user data would derive a key: none for plain or
// malformed input, without a master key, or when the peer is keyed with that salt already.
std::optional<Salt> salt_to_derive(const DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input);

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
// opens under the new key; the caller announces each one's user data to the room. Derives one
// key per candidate on the calling thread.
std::vector<ReopenedPeer> reevaluate_peers(DecryptionState& state, MasterKeyRef master);

// The same sweep in two steps, so that its derivations can run where no lock is held.
// `begin_reevaluation` stores the new master key and turns every `Keyed` peer `Mismatched`; it
// returns the `Mismatched` peers whose whole stored copy may open under the new key, in table
// order, and the salts to derive. `finish_reevaluation` re-opens each of them that still holds the
// same stored copy, as long as the state's master key is still the one the sweep began with.
struct Reevaluation {
    struct Candidate {
        std::uint64_t peer_id = 0;
        std::uint64_t serial = 0;
    };
    MasterKeyRef master;
    std::vector<Candidate> candidates;
    std::vector<Salt> salts;  // sorted, each once
};
Reevaluation begin_reevaluation(DecryptionState& state, MasterKeyRef master);
std::vector<ReopenedPeer> finish_reevaluation(DecryptionState& state, const Reevaluation& sweep,
                                              const PreparedKeys& keys);

struct ReopenedUserData {
    PeerKey key;
    std::vector<std::uint8_t> plaintext;
};
// Opens a stored envelope again under `master` with a fresh key; no replay check.
CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const MasterKeyRef& master);
// The same with the key derived beforehand from the stored salt.
CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const AeadKeyBytes& key);

}  // namespace uvo::crypto
