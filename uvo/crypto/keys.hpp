// Key derivation from the room password and the sending side of one room.
#pragma once

#include "uvo/crypto/aead.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace uvo::crypto {

inline constexpr std::size_t kSenderSaltSize = 32;
inline constexpr std::uint32_t kMasterKeyIterations = 600'000;
inline constexpr std::uint32_t kPeerKeyIterations = 600;
// PBKDF2 salt of the master key, the same in every client.
inline constexpr std::string_view kMasterKeyLabel = "tolar_mesh_pin_deriver";

// Re-key thresholds of a sender state.
inline constexpr std::uint64_t kRekeySealedCount = 999'999;
inline constexpr std::uint64_t kRekeySealedBytes = std::uint64_t{1} << 31;

struct MasterKey {
    std::array<std::uint8_t, 32> bytes{};
    // Compares all 32 bytes whatever they hold, so the time taken tells nothing of the keys.
    friend bool operator==(const MasterKey& a, const MasterKey& b) noexcept;
};

// Shared and immutable; null means the room is used without a password.
using MasterKeyRef = std::shared_ptr<const MasterKey>;

using SenderSalt = std::array<std::uint8_t, kSenderSaltSize>;

// `PayloadKind`: selects the sender's counter, the nonce byte and the receiver's window.
enum class PayloadKind : std::uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr std::size_t kPayloadKinds = 3;

MasterKey derive_master_key(std::span<const std::uint8_t> password);
MasterKey derive_master_key(std::string_view password);

// Any salt length is accepted.
AeadKey derive_peer_key(const MasterKey& master, std::span<const std::uint8_t> salt);
AeadKeyBytes derive_peer_key_bytes(const MasterKey& master, std::span<const std::uint8_t> salt);

// The sending side of one room. A salt is present exactly when the key is.
struct EncryptionState {
    std::optional<AeadKey> key;
    // Payloads sealed under the current key.
    std::uint64_t sealed_count = 0;
    // Ciphertext-field payload bytes (plaintext + 16 per payload) sealed under the current key.
    std::uint64_t sealed_bytes = 0;
    std::optional<SenderSalt> salt;
    // The last counter used, indexed by `PayloadKind`.
    std::array<std::uint32_t, kPayloadKinds> counters{};
};

EncryptionState new_encryption_state(const MasterKeyRef& master);
void reset_encryption_state(EncryptionState& state, const MasterKeyRef& master);

// True when the state's key has been used enough that a fresh salt and key are due.
bool rekey_due(const EncryptionState& state) noexcept;

}  // namespace uvo::crypto
