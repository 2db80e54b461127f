// Ed25519 (RFC 8032) key pairs, signing and verification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace zarn::token {

class Ed25519KeyPair {
public:
    // The key pair of a 32-byte seed (every seed makes one; the result is optional for the
    // callers that treat a refused seed as a bad key).
    static std::optional<Ed25519KeyPair> from_seed(std::span<const std::uint8_t, 32> seed);

    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    // Deterministic.
    std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;
    // Checks a signature against this pair's public key; false for any length but 64.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    friend bool operator==(const Ed25519KeyPair& a, const Ed25519KeyPair& b) { return a.public_ == b.public_; }

private:
    using Seed = std::array<std::uint8_t, 32>;
    std::shared_ptr<const Seed> seed_;
    std::array<std::uint8_t, 32> public_{};
};

// Checks a signature against a raw 32-byte public key.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace zarn::token
