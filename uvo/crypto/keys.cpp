/*
 * Derives, by PBKDF2-SHA256, the 32-byte master key from a password and each sender's AEAD key
 * from the master key and a salt, and builds sender states and decides when they are due for a
 * re-key.
 */
#include "uvo/crypto/keys.hpp"

#include <nettle/memops.h>

namespace uvo::crypto {

bool operator==(const MasterKey& a, const MasterKey& b) noexcept {
    return memeql_sec(a.bytes.data(), b.bytes.data(), a.bytes.size()) != 0;
}

MasterKey derive_master_key(std::span<const std::uint8_t> password) {
    MasterKey key;
    const auto label = std::span(reinterpret_cast<const std::uint8_t*>(kMasterKeyLabel.data()), kMasterKeyLabel.size());
    pbkdf2_sha256(password, label, kMasterKeyIterations, key.bytes);
    return key;
}

MasterKey derive_master_key(std::string_view password) {
    return derive_master_key(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

AeadKeyBytes derive_peer_key_bytes(const MasterKey& master, std::span<const std::uint8_t> salt) {
    AeadKeyBytes bytes;
    pbkdf2_sha256(master.bytes, salt, kPeerKeyIterations, bytes);
    return bytes;
}

AeadKey derive_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt) {
    return AeadKey(derive_peer_key_bytes(master, salt));
}

// A null master leaves the state with neither key nor salt. Otherwise a fresh random salt gives a
// fresh key, and all counters and totals start at zero.
EncryptionState new_encryption_state(const MasterKeyRef& master) {
    EncryptionState state;
    if (master) {
        SenderSalt salt;
        random_bytes(salt);
        state.key.emplace(derive_peer_key(*master, salt));
        state.salt = salt;
    }
    return state;
}

void reset_encryption_state(EncryptionState& state, const MasterKeyRef& master) {
    state = new_encryption_state(master);
}

// The count test is strict and the byte test is not: 1,000,000 seals makes a re-key due, and so do
// exactly 2^31 sealed bytes. A state without a salt is never due.
bool rekey_due(const EncryptionState& state) noexcept {
    return state.salt.has_value() &&
           (state.sealed_count > kRekeySealedCount || state.sealed_bytes >= kRekeySealedBytes);
}

}  // namespace uvo::crypto
