#include "zarn/common/token/ed25519.hpp"

#include "zarn/common/runtime/process.hpp"

#include <openssl/evp.h>

#include <new>

namespace zarn::token {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Each call below looks the key's algorithms up in libcrypto's tables and its engine table,
// under process-wide locks: each is made inside a fork fence (see runtime::ForkFence).
using runtime::ForkFence;

bool verify_with(EVP_PKEY* key, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    ForkFence fence;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::optional<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
    ForkFence fence;
    EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!raw) return std::nullopt;
    Ed25519KeyPair pair;
    // Freeing a key takes libcrypto's lock of extra data.
    pair.key_ = std::shared_ptr<evp_pkey_st>(raw, [](EVP_PKEY* key) {
        ForkFence fence;
        EVP_PKEY_free(key);
    });
    std::size_t len = pair.public_.size();
    if (EVP_PKEY_get_raw_public_key(raw, pair.public_.data(), &len) != 1 || len != 32) return std::nullopt;
    return pair;
}

std::array<std::uint8_t, 64> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, 64> sig{};
    ForkFence fence;
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
        // With a valid key the only way to fail is a failed allocation.
        throw std::bad_alloc();
    }
    return sig;
}

bool Ed25519KeyPair::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    return verify_with(key_.get(), message, signature);
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    ForkFence fence;
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (!raw) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    return verify_with(key.get(), message, signature);
}

}  // namespace zarn::token
