#include "uvo/crypto/aead.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/token/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace uvo::crypto {

namespace {

// EVP update calls take an int length; longer inputs go through in chunks.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Every call into libcrypto made here but the freeing of a context passes the exit gate, on
// whatever thread (the key thread, pool threads, Python threads): see runtime::LibraryUse.
using zarn::runtime::LibraryUse;

}  // namespace

AeadKey::~AeadKey() {
    release();
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

AeadKey::AeadKey(AeadKey&& other) noexcept
    : bytes_(other.bytes_), enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

AeadKey& AeadKey::operator=(AeadKey&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        enc_ = std::exchange(other.enc_, nullptr);
        dec_ = std::exchange(other.dec_, nullptr);
    }
    return *this;
}

void AeadKey::release() noexcept {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = nullptr;
    dec_ = nullptr;
}

EVP_CIPHER_CTX* AeadKey::context(bool encrypt) {
    EVP_CIPHER_CTX*& slot = encrypt ? enc_ : dec_;
    if (slot) return slot;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) zarn::core::fatal("out of memory");
    // The key schedule is computed here once; every payload only sets its nonce.
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes_.data(), nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        zarn::core::fatal("AES-256-GCM is unavailable");
    }
    slot = ctx;
    return slot;
}

bool AeadKey::seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                            std::span<std::uint8_t, kTagSize> tag) {
    // GCM encrypts at most 2^32 - 2 blocks under one nonce.
    if (data.size() > (std::uint64_t{1} << 36) - 32 || aad.size() > INT_MAX) return false;
    LibraryUse use;
    EVP_CIPHER_CTX* ctx = context(true);
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const int chunk = static_cast<int>(std::min(kChunk, data.size() - at));
        if (EVP_EncryptUpdate(ctx, data.data() + at, &len, data.data() + at, chunk) != 1) return false;
    }
    std::uint8_t tail[16];
    if (EVP_EncryptFinal_ex(ctx, tail, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

bool AeadKey::open_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                            std::span<const std::uint8_t, kTagSize> tag) {
    if (data.size() > (std::uint64_t{1} << 36) - 32 || aad.size() > INT_MAX) return false;
    LibraryUse use;
    EVP_CIPHER_CTX* ctx = context(false);
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const int chunk = static_cast<int>(std::min(kChunk, data.size() - at));
        if (EVP_DecryptUpdate(ctx, data.data() + at, &len, data.data() + at, chunk) != 1) return false;
    }
    std::array<std::uint8_t, kTagSize> expected;
    std::copy(tag.begin(), tag.end(), expected.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expected.data()) != 1)
        return false;
    std::uint8_t tail[16];
    return EVP_DecryptFinal_ex(ctx, tail, &len) == 1;
}

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
    // An empty span may carry a null pointer; the library wants a valid one.
    static const std::uint8_t kEmpty = 0;
    const char* pass = password.empty() ? reinterpret_cast<const char*>(&kEmpty)
                                        : reinterpret_cast<const char*>(password.data());
    const unsigned char* salt_ptr = salt.empty() ? &kEmpty : salt.data();
    LibraryUse use;
    if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX || out.size() > INT_MAX ||
        PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_ptr, static_cast<int>(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1) {
        zarn::core::fatal("PBKDF2-HMAC-SHA256 is unavailable");
    }
}

void random_bytes(std::span<std::uint8_t> out) { zarn::token::fill_random(out); }

}  // namespace uvo::crypto
