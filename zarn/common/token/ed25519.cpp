#include "zarn/common/token/ed25519.hpp"

#include "zarn/common/core/burn_stack.hpp"

#include <nettle/eddsa.h>

#include <cstring>

namespace zarn::token {

// nettle's Ed25519 functions are plain functions of their arguments: no process state, no lock,
// so they need no fork fence and serve a child made by fork as they serve its parent.

std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
    Ed25519KeyPair pair;
    auto* kept = new Seed;
    std::memcpy(kept->data(), seed.data(), kept->size());
    // The seed is wiped when the last copy of the pair is gone.
    pair.seed_ = std::shared_ptr<const Seed>(kept, [](const Seed* s) {
        explicit_bzero(const_cast<Seed*>(s)->data(), s->size());
        delete s;
    });
    ed25519_sha512_public_key(pair.public_.data(), kept->data());
    core::burn_stack();  // the secret scalar expanded from the seed
    return pair;
}

std::array<std::uint8_t, 64> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    ed25519_sha512_sign(public_.data(), seed_->data(), message.size(), message.data(), sig.data());
    core::burn_stack();  // the secret scalar, the nonce's prefix and the nonce
    return sig;
}

bool Ed25519KeyPair::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    return ed25519_verify(public_, message, signature);
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

}  // namespace zarn::token
