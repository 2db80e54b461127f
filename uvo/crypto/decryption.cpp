#include "uvo/crypto/decryption.hpp"

#include <algorithm>
#include <cstring>

namespace uvo::crypto {

using zarn::core::Err;

namespace {

using Kind = PeerState::Kind;

CryptoResult<std::size_t> copy_plain(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    if (out.size() < input.size()) return Err{CryptoError{CryptoError::Kind::UnexpectedEnd}};
    if (!input.empty()) std::memmove(out.data(), input.data(), input.size());
    return input.size();
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Opens with `key` and checks the counter against the key's window of `kind`.
CryptoResult<std::size_t> open_checked(PeerKey& key, const EnvelopeReader& reader, PayloadKind kind,
                                       std::span<std::uint8_t> out) {
    ZARN_TRY_ASSIGN(const Opened opened, open(key.key, reader, kind, out));
    if (!key.window(kind).check(opened.counter)) return Err{CryptoError{CryptoError::Kind::Replayed}};
    return opened.length;
}

}  // namespace

PeerState* DecryptionState::find(std::uint64_t peer) noexcept {
    const auto it = index_.find(peer);
    return it == index_.end() ? nullptr : &it->second->second;
}

const PeerState* DecryptionState::find(std::uint64_t peer) const noexcept {
    const auto it = index_.find(peer);
    return it == index_.end() ? nullptr : &it->second->second;
}

PeerState& DecryptionState::enter(std::uint64_t peer) {
    if (PeerState* existing = find(peer)) return *existing;
    order_.emplace_back(peer, PeerState{});
    index_.emplace(peer, std::prev(order_.end()));
    return order_.back().second;
}

void DecryptionState::erase(std::uint64_t peer) {
    const auto it = index_.find(peer);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
}

void DecryptionState::clear() noexcept {
    order_.clear();
    index_.clear();
}

DecryptionState new_decryption_state(MasterKeyRef master) { return DecryptionState(std::move(master)); }

CryptoResult<std::size_t> open_user_data(DecryptionState& state, std::uint64_t peer, std::span<const std::uint8_t> input,
                                         std::span<std::uint8_t> out) {
    PeerState& entry = state.enter(peer);
    ZARN_TRY_ASSIGN(const std::optional<EnvelopeReader> parsed, parse_envelope(input, true));
    if (!parsed) {
        entry = PeerState{};
        if (state.master_key()) return Err{CryptoError{CryptoError::Kind::UnencryptedDataInEncryptedRoom}};
        return copy_plain(input, out);
    }

    StoredUserData stored;
    stored.envelope.assign(input.begin(), input.end());
    EnvelopeReader reader{stored.envelope, 0, parsed->pos};
    ZARN_TRY_ASSIGN(const std::span<const std::uint8_t> salt, read_sender_salt(reader));
    stored.salt_offset = static_cast<std::size_t>(salt.data() - stored.envelope.data());
    stored.salt_length = salt.size();
    stored.after_salt = reader.pos;

    if (!state.master_key()) {
        entry.kind = Kind::Mismatched;
        entry.key.reset();
        entry.stored = std::move(stored);
        return Err{CryptoError{CryptoError::Kind::EncryptedDataInUnencryptedRoom}};
    }

    // The peer keeps its key and windows while its salt stays the same.
    std::optional<PeerKey> key;
    if (entry.kind == Kind::Keyed && entry.key && entry.stored && same_bytes(entry.stored->salt(), salt)) {
        key = std::move(entry.key);
    } else {
        key.emplace(make_peer_key(*state.master_key(), salt));
    }
    entry.key.reset();

    auto opened = open_checked(*key, reader, PayloadKind::UserData, out);
    entry.stored = std::move(stored);
    if (!opened) {
        entry.kind = Kind::Mismatched;
        return opened;
    }
    entry.kind = Kind::Keyed;
    entry.key = std::move(key);
    return opened;
}

CryptoResult<std::size_t> open_message(DecryptionState& state, std::uint64_t sender,
                                       std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    if (sender == 0) return copy_plain(input, out);
    ZARN_TRY_ASSIGN(const std::optional<EnvelopeReader> parsed, parse_envelope(input, false));
    PeerState* entry = state.find(sender);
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
    if (!head.encrypted()) {
        if (state.master_key()) return Err{CryptoError{CryptoError::Kind::UnencryptedDataInEncryptedRoom}};
        return copy_plain(input, out);
    }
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
            return state.master_key() ? VeskCryptoPeerStatus::PasswordMismatch : VeskCryptoPeerStatus::Unencrypted;
        case Kind::Keyed: return VeskCryptoPeerStatus::Encrypted;
        case Kind::Mismatched: return VeskCryptoPeerStatus::PasswordMismatch;
    }
    return VeskCryptoPeerStatus::Unknown;
}

void forget_peer(DecryptionState& state, std::uint64_t peer) { state.erase(peer); }

void forget_all_peers(DecryptionState& state) noexcept { state.clear(); }

CryptoResult<ReopenedUserData> reopen_stored_user_data(const StoredUserData& stored, const MasterKeyRef& master) {
    if (!master) return Err{CryptoError{CryptoError::Kind::MissingMasterKey}};
    PeerKey key = make_peer_key(*master, stored.salt());
    std::vector<std::uint8_t> plaintext(stored.envelope.size() - stored.after_salt);
    const EnvelopeReader reader{stored.envelope, 0, stored.after_salt};
    ZARN_TRY_ASSIGN(const Opened opened, open(key.key, reader, PayloadKind::UserData, plaintext));
    plaintext.resize(opened.length);
    return ReopenedUserData{std::move(key), std::move(plaintext)};
}

std::vector<ReopenedPeer> reevaluate_peers(DecryptionState& state, MasterKeyRef master) {
    std::vector<ReopenedPeer> reopened;
    const MasterKeyRef& old = state.master_key();
    if ((!old && !master) || (old && master && *old == *master)) return reopened;
    state.set_master_key(std::move(master));
    for (auto& [peer, entry] : state) {
        switch (entry.kind) {
            case Kind::Plain: break;
            case Kind::Keyed:
                entry.kind = Kind::Mismatched;
                entry.key.reset();
                break;
            case Kind::Mismatched: {
                if (!entry.stored) break;
                auto result = reopen_stored_user_data(*entry.stored, state.master_key());
                if (!result) break;
                entry.kind = Kind::Keyed;
                entry.key.emplace(std::move(result->key));
                reopened.push_back(ReopenedPeer{peer, std::move(result->plaintext)});
                break;
            }
        }
    }
    return reopened;
}

}  // namespace uvo::crypto
