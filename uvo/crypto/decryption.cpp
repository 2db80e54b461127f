/*
 * Tracks for each remote peer whether its data arrives plain or sealed and under which key, and
 * opens user data, messages and datagrams accordingly. Peer entries sit in order_ in the order
 * they were first entered and are found through index_; past kMaxPeerEntries the oldest is
 * evicted. Opening user data is the only step that sets a peer's key, derived from the master key
 * and the envelope's sender salt; messages and datagrams then need that Keyed entry. A
 * byte-bounded copy of each peer's last user-data envelope lets begin_reevaluation, key derivation
 * into PreparedKeys and finish_reevaluation reopen peers after a master-key change.
 */
#include "uvo/crypto/decryption.hpp"

#include "zarn/common/token/random.hpp"

#include <algorithm>
#include <cstring>

namespace uvo::crypto {

using zarn::core::Err;

namespace {

using Kind = PeerState::Kind;

// Plain input is copied unchanged; memmove lets input and out overlap. An out shorter than input
// fails with UnexpectedEnd, and empty input returns 0 without touching out.
CryptoResult<std::size_t> copy_plain(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    if (out.size() < input.size()) return Err{CryptoError{CryptoError::Kind::UnexpectedEnd}};
    if (!input.empty()) std::memmove(out.data(), input.data(), input.size());
    return input.size();
}

// The four-iterator form also compares lengths, so a prefix never matches.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Opens with `key` and checks the counter against the key's window of `kind`.
CryptoResult<std::size_t> open_checked(PeerKey& key, const EnvelopeReader& reader, PayloadKind kind,
                                       std::span<std::uint8_t> out) {
    // The window is consulted only after the tag verifies, so a forged envelope never moves it. A
    // replay still writes its plaintext to out but returns Replayed.
    ZARN_TRY_ASSIGN(const Opened opened, open(key.key, reader, kind, out));
    if (!key.window(kind).check(opened.counter)) return Err{CryptoError{CryptoError::Kind::Replayed}};
    return opened.length;
}

}  // namespace

// Each state seeds its hash with a fresh random value.
DecryptionState::DecryptionState(MasterKeyRef master)
    : master_(std::move(master)), index_(0, zarn::core::SeededHash{zarn::token::random_u64()}) {}

PeerState* DecryptionState::find(std::uint64_t peer) noexcept {
    const auto it = index_.find(peer);
    return it == index_.end() ? nullptr : &it->second->second;
}

const PeerState* DecryptionState::find(std::uint64_t peer) const noexcept {
    const auto it = index_.find(peer);
    return it == index_.end() ? nullptr : &it->second->second;
}

// An existing peer keeps its place, so eviction removes the first entered rather than the least
// recently used. At the cap, the front entry's stored bytes are unaccounted before it is dropped,
// and the eviction is counted for take_dropped.
PeerState& DecryptionState::enter(std::uint64_t peer) {
    if (PeerState* existing = find(peer)) return *existing;
    if (order_.size() >= kMaxPeerEntries) {
        const Entry& first = order_.front();
        forget_stored(first.first, first.second);
        index_.erase(first.first);
        order_.pop_front();
        ++forgotten_peers_;
    }
    order_.emplace_back(peer, PeerState{});
    index_.emplace(peer, std::prev(order_.end()));
    return order_.back().second;
}

// Unknown peers are ignored. Stored bytes are unaccounted before the entry goes, so stored_bytes_
// and by_size_ stay in step.
void DecryptionState::erase(std::uint64_t peer) {
    const auto it = index_.find(peer);
    if (it == index_.end()) return;
    forget_stored(peer, it->second->second);
    order_.erase(it->second);
    index_.erase(it);
}

// Unlike eviction, clearing is not counted in forgotten_peers_; the master key stays.
void DecryptionState::clear() noexcept {
    order_.clear();
    index_.clear();
    by_size_.clear();
    stored_bytes_ = 0;
}

// Only removes the accounting; entry.stored itself is left for the caller to reset or replace.
// Each peer has at most one stored copy, so (size, peer) identifies it in by_size_.
void DecryptionState::forget_stored(std::uint64_t peer, const PeerState& entry) noexcept {
    if (!entry.stored) return;
    const std::size_t size = entry.stored->envelope.size();
    by_size_.erase({size, peer});
    stored_bytes_ -= size;
}

// Every store takes a new serial, so a reevaluation can tell that a copy was replaced after it
// looked. keep_bound may then cut or drop this very copy.
void DecryptionState::store(std::uint64_t peer, PeerState& entry, StoredUserData stored) {
    forget_stored(peer, entry);
    stored.serial = ++next_serial_;
    const std::size_t size = stored.envelope.size();
    entry.stored = std::move(stored);
    by_size_.insert({size, peer});
    stored_bytes_ += size;
    keep_bound();
}

void DecryptionState::drop_stored(std::uint64_t peer, PeerState& entry) {
    forget_stored(peer, entry);
    entry.stored.reset();
}

// Repeatedly takes the largest copy (ties go to the higher peer id) until the total fits. A whole
// copy is cut back to its bytes up to the counter field. For example, a 4000-byte copy with
// after_salt 40 becomes 40 bytes and lowers stored_bytes_ by 3960.
void DecryptionState::keep_bound() {
    while (stored_bytes_ > kMaxStoredUserDataBytes && !by_size_.empty()) {
        const auto [size, peer] = *std::prev(by_size_.end());
        PeerState& entry = *find(peer);
        StoredUserData& stored = *entry.stored;
        ++cut_copies_;
        // An already-cut copy, or one with nothing past its salt, can shrink only by being
        // dropped.
        if (!stored.whole || stored.after_salt >= size) {
            drop_stored(peer, entry);
            continue;
        }
        // The salt stays: the peer keeps its key while its salt stays the same.
        forget_stored(peer, entry);
        stored.envelope.resize(stored.after_salt);
        stored.envelope.shrink_to_fit();
        stored.whole = false;
        by_size_.insert({stored.after_salt, peer});
        stored_bytes_ += stored.after_salt;
    }
}

// Returns the eviction and cut counts and zeroes them, so each is reported once.
std::pair<std::size_t, std::size_t> DecryptionState::take_dropped() noexcept {
    return {std::exchange(forgotten_peers_, 0), std::exchange(cut_copies_, 0)};
}

DecryptionState new_decryption_state(MasterKeyRef master) { return DecryptionState(std::move(master)); }

namespace {

// salt points into the parsed input and is valid only while that input lives.
struct EnvelopeSalt {
    EnvelopeReader reader;  // at the counter field
    std::span<const std::uint8_t> salt;
};

// The sender salt of a user-data envelope, read in place; none for plain input.
CryptoResult<std::optional<EnvelopeSalt>> envelope_salt(std::span<const std::uint8_t> input) {
    ZARN_TRY_ASSIGN(const std::optional<EnvelopeReader> parsed, parse_envelope(input, true));
    // A parser result of nullopt means the input is plain.
    if (!parsed) return std::optional<EnvelopeSalt>{};
    EnvelopeReader reader = *parsed;
    ZARN_TRY_ASSIGN(const std::span<const std::uint8_t> salt, read_sender_salt(reader));
    return std::optional<EnvelopeSalt>{EnvelopeSalt{reader, salt}};
}

// A cut copy still holds its salt, so a peer keeps matching after keep_bound has trimmed it.
bool keyed_with(const PeerState* entry, std::span<const std::uint8_t> salt) noexcept {
    return entry && entry->kind == Kind::Keyed && entry->key && entry->stored && same_bytes(entry->stored->salt(), salt);
}

// `open_user_data` taking the key of a new salt from `prepared`, or deriving it when that is null.
std::optional<CryptoResult<std::size_t>> open_user_data_from(DecryptionState& state, std::uint64_t peer,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> out, const PreparedKeys* prepared) {
    auto classified = envelope_salt(input);
    if (!classified) {
        // A malformed envelope still enters the peer, leaving any existing entry unchanged.
        state.enter(peer);
        return Err{classified.error()};
    }
    if (!*classified) {
        // Plain user data resets the peer to a default entry and drops its stored copy, whether or
        // not the room has a password.
        PeerState& entry = state.enter(peer);
        state.drop_stored(peer, entry);
        entry = PeerState{};
        if (state.master_key()) return Err{CryptoError{CryptoError::Kind::UnencryptedDataInEncryptedRoom}};
        return copy_plain(input, out);
    }
    const EnvelopeSalt& found = **classified;
    const MasterKeyRef master = state.master_key();

    // The peer keeps its key and windows while its salt stays the same.
    const bool keep_key = master && keyed_with(state.find(peer), found.salt);
    std::optional<PeerKey> key;
    if (master && !keep_key) {
        if (!prepared) {
            key.emplace(make_peer_key(*master, found.salt));
        } else {
            // Keys prepared for another master are ignored. A missing key returns nullopt before
            // the state is touched, so the caller can derive it and call again.
            const AeadKeyBytes* ready = prepared->master() == master ? prepared->find(found.salt) : nullptr;
            if (!ready) return std::nullopt;
            key.emplace(AeadKey(*ready));
        }
    }

    // The copy is taken from input before anything is written to out. The salt offsets hold for
    // the copy because it has the same bytes.
    StoredUserData stored;
    stored.envelope.assign(input.begin(), input.end());
    stored.salt_offset = static_cast<std::size_t>(found.salt.data() - input.data());
    stored.salt_length = found.salt.size();
    stored.after_salt = found.reader.pos;

    PeerState& entry = state.enter(peer);
    // Without a master key the envelope is still stored as Mismatched, so a later password can
    // reopen it through reevaluation.
    if (!master) {
        entry.kind = Kind::Mismatched;
        entry.key.reset();
        state.store(peer, entry, std::move(stored));
        return Err{CryptoError{CryptoError::Kind::EncryptedDataInUnencryptedRoom}};
    }
    // The key leaves the entry here, so on failure the entry stays Mismatched with no key. A kept
    // key keeps its window, so resending the same envelope yields Replayed.
    if (keep_key) key = std::move(entry.key);
    entry.key.reset();

    // Opening reads the stored copy rather than input, so writing to out cannot disturb the bytes
    // being opened.
    const EnvelopeReader reader{stored.envelope, 0, stored.after_salt};
    auto opened = open_checked(*key, reader, PayloadKind::UserData, out);
    // The copy is kept whether or not opening succeeds.
    state.store(peer, entry, std::move(stored));
    if (!opened) {
        entry.kind = Kind::Mismatched;
        return opened;
    }
    entry.kind = Kind::Keyed;
    entry.key = std::move(key);
    return opened;
}

}  // namespace

CryptoResult<std::size_t> open_user_data(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> out) {
    // With no prepared keys, open_user_data_from always yields a result.
    return *open_user_data_from(state, peer, input, out, nullptr);
}

std::optional<CryptoResult<std::size_t>> open_user_data_with(DecryptionState& state, std::uint64_t peer,
                                                             std::span<const std::uint8_t> input,
                                                             std::span<std::uint8_t> out, const PreparedKeys& keys) {
    // nullopt means keys lacked this salt's key under the current master; nothing was changed.
    return open_user_data_from(state, peer, input, out, &keys);
}

// Follows the same decision as opening: no salt without a master key, for malformed or plain
// input, or when the peer is already keyed with this salt.
std::optional<Salt> salt_to_derive(const DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input) {
    if (!state.master_key()) return std::nullopt;
    auto classified = envelope_salt(input);
    if (!classified || !*classified) return std::nullopt;
    const std::span<const std::uint8_t> salt = (*classified)->salt;
    if (keyed_with(state.find(peer), salt)) return std::nullopt;
    return Salt(salt.begin(), salt.end());
}

CryptoResult<std::size_t> open_message(DecryptionState& state, std::uint64_t sender,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    // Sender 0 bypasses parsing and peer checks entirely.
    if (sender == 0) return copy_plain(input, out);
    ZARN_TRY_ASSIGN(const std::optional<EnvelopeReader> parsed, parse_envelope(input, false));
    PeerState* entry = state.find(sender);
    // A sealed message needs a Keyed peer. A plain one is accepted only from a peer whose last
    // user data was plain. An unknown sender fails with MissingPeerKey either way.
    if (parsed) {
        if (!entry || entry->kind != Kind::Keyed || !entry->key)
            return Err{CryptoError{CryptoError::Kind::MissingPeerKey}};
        return open_checked(*entry->key, *parsed, PayloadKind::Message, out);
    }
    if (!entry || entry->kind != Kind::Plain) return Err{CryptoError{CryptoError::Kind::MissingPeerKey}};
    return copy_plain(input, out);
}

CryptoResult<std::size_t> open_datagram(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> out) {
    ZARN_TRY_ASSIGN(const DatagramHead head, read_datagram_head(input));
    // Unencrypted datagrams are judged by the room alone, not by the peer's entry.
    if (!head.encrypted()) {
        if (state.master_key()) return Err{CryptoError{CryptoError::Kind::UnencryptedDataInEncryptedRoom}};
        return copy_plain(input, out);
    }
    // The header is checked and laid out in out before the peer is looked up. The plaintext goes
    // in at out_pos, and finish_datagram_open completes the result from varint_len and the total
    // length.
    ZARN_TRY_ASSIGN(const DatagramOpening opening, begin_datagram_open(head, input, out));
    PeerState* entry = state.find(peer);
    if (!entry || entry->kind != Kind::Keyed || !entry->key)
        return Err{CryptoError{CryptoError::Kind::MissingPeerKey}};
    ZARN_TRY_ASSIGN(const std::size_t len,
                    open_checked(*entry->key, opening.reader, PayloadKind::Datagram, out.subspan(opening.out_pos)));
    return finish_datagram_open(out, head.varint_len, opening.out_pos + len);
}

VeskCryptoPeerStatus peer_crypto_status(const DecryptionState& state, std::uint64_t peer) noexcept {
    const PeerState* entry = state.find(peer);
    if (!entry) return VeskCryptoPeerStatus::Unknown;
    switch (entry->kind) {
        case Kind::Plain:
            // A plain peer in a room with a password is reported as a mismatch.
            return state.master_key() ? VeskCryptoPeerStatus::PasswordMismatch : VeskCryptoPeerStatus::Unencrypted;
        case Kind::Keyed: return VeskCryptoPeerStatus::Encrypted;
        case Kind::Mismatched: return VeskCryptoPeerStatus::PasswordMismatch;
    }
    return VeskCryptoPeerStatus::Unknown;
}

void forget_peer(DecryptionState& state, std::uint64_t peer) { state.erase(peer); }

void forget_all_peers(DecryptionState& state) noexcept { state.clear(); }

CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const AeadKeyBytes& key_bytes) {
    // The returned key starts with fresh windows. The stored envelope is opened without consulting
    // any window, and the buffer sized to the bytes after the salt is trimmed to the opened
    // length.
    PeerKey key{AeadKey(key_bytes)};
    std::vector<std::uint8_t> plaintext(stored.envelope.size() - stored.after_salt);
    const EnvelopeReader reader{stored.envelope, 0, stored.after_salt};
    ZARN_TRY_ASSIGN(const Opened opened, open(key.key, reader, PayloadKind::UserData, plaintext));
    plaintext.resize(opened.length);
    return ReopenedUserData{std::move(key), std::move(plaintext)};
}

CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const MasterKeyRef& master) {
    // Without a master key nothing can be derived, so this fails with MissingMasterKey.
    if (!master) return Err{CryptoError{CryptoError::Kind::MissingMasterKey}};
    return reopen_stored_user_data(stored, derive_peer_key_bytes(*master, stored.salt()));
}

Reevaluation begin_reevaluation(DecryptionState& state, MasterKeyRef master) {
    Reevaluation sweep;
    const MasterKeyRef& old = state.master_key();
    // Master keys are compared by value, so an equal key behind a new pointer changes nothing. The
    // returned sweep then has no master and no candidates.
    if ((!old && !master) || (old && master && *old == *master)) return sweep;
    // The new master applies at once, before any key for it is derived.
    state.set_master_key(master);
    sweep.master = std::move(master);
    for (auto& [peer, entry] : state) {
        switch (entry.kind) {
            case Kind::Plain: break;
            case Kind::Keyed:
                // A peer demoted here is not a candidate in this sweep; it stays Mismatched until
                // later user data or another reevaluation reopens it.
                entry.kind = Kind::Mismatched;
                entry.key.reset();
                break;
            case Kind::Mismatched:
                // Without a master key nothing opens; a copy cut back to its salt cannot.
                if (!sweep.master || !entry.stored || !entry.stored->whole) break;
                sweep.candidates.push_back({peer, entry.stored->serial});
                sweep.salts.emplace_back(entry.stored->salt().begin(), entry.stored->salt().end());
                break;
        }
    }
    // Duplicate salts are removed so that each is derived once.
    unique_salts(sweep.salts);
    return sweep;
}

std::vector<ReopenedPeer> finish_reevaluation(DecryptionState& state, const Reevaluation& sweep,
                                              const PreparedKeys& keys) {
    std::vector<ReopenedPeer> reopened;
    // Nothing is reopened if the master changed since begin_reevaluation or the keys belong to
    // another master.
    if (sweep.candidates.empty() || state.master_key() != sweep.master || keys.master() != sweep.master) return reopened;
    for (const Reevaluation::Candidate& c : sweep.candidates) {
        PeerState* entry = state.find(c.peer_id);
        // A candidate is skipped if the peer is gone, was changed, was cut back, or got a new copy
        // (the serial differs) since the sweep began.
        if (!entry || entry->kind != Kind::Mismatched || !entry->stored || !entry->stored->whole ||
            entry->stored->serial != c.serial)
            continue;
        const AeadKeyBytes* key = keys.find(entry->stored->salt());
        // A missing key or a failed open leaves the peer Mismatched.
        if (!key) continue;
        auto result = reopen_stored_user_data(*entry->stored, *key);
        if (!result) continue;
        entry->kind = Kind::Keyed;
        entry->key.emplace(std::move(result->key));
        reopened.push_back(ReopenedPeer{c.peer_id, std::move(result->plaintext)});
    }
    return reopened;
}

std::vector<ReopenedPeer> reevaluate_peers(DecryptionState& state, MasterKeyRef master) {
    Reevaluation sweep = begin_reevaluation(state, std::move(master));
    PreparedKeys keys(sweep.master);
    // Derives every salt's key in place between the two steps. When nothing changed, sweep.master
    // is null and the result is empty.
    if (sweep.master) keys.add(sweep.salts, derive_peer_keys(*sweep.master, sweep.salts));
    return finish_reevaluation(state, sweep, keys);
}

}  // namespace uvo::crypto
