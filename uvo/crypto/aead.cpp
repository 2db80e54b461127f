#include "uvo/crypto/aead.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/token/algorithms.hpp"
#include "zarn/common/token/random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <memory>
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
    // The fetched cipher: a look-up by the constant getter would take libcrypto's table locks.
    if (EVP_CipherInit_ex(ctx, zarn::token::algorithms().aes_256_gcm, nullptr, bytes_.data(), nullptr, encrypt ? 1 : 0) != 1) {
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

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kSha256Block = 64;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_md_ctx() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) zarn::core::fatal("out of memory");
    return ctx;
}

[[noreturn]] void pbkdf2_unavailable() { zarn::core::fatal("PBKDF2-HMAC-SHA256 is unavailable"); }

void check(int rv) {
    if (rv != 1) pbkdf2_unavailable();
}

// HMAC-SHA256 of one password: the digest states after its inner and outer padded key, which
// each message continues from (RFC 2104).
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const std::uint8_t> password) {
        std::array<std::uint8_t, kSha256Block> key{};
        if (password.size() > kSha256Block) {
            unsigned int n = 0;
            MdCtx c = new_md_ctx();
            check(EVP_DigestInit_ex(c.get(), md(), nullptr));
            check(EVP_DigestUpdate(c.get(), password.data(), password.size()));
            check(EVP_DigestFinal_ex(c.get(), key.data(), &n));
        } else {
            std::copy(password.begin(), password.end(), key.begin());
        }
        std::array<std::uint8_t, kSha256Block> pad;
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<std::uint8_t>(key[i] ^ 0x36);
        check(EVP_DigestInit_ex(inner_.get(), md(), nullptr));
        check(EVP_DigestUpdate(inner_.get(), pad.data(), pad.size()));
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<std::uint8_t>(key[i] ^ 0x5c);
        check(EVP_DigestInit_ex(outer_.get(), md(), nullptr));
        check(EVP_DigestUpdate(outer_.get(), pad.data(), pad.size()));
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(pad.data(), pad.size());
    }

    // The MAC of the concatenation of `parts` into `out`.
    void mac(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, kSha256Size> out) {
        unsigned int n = 0;
        check(EVP_MD_CTX_copy_ex(work_.get(), inner_.get()));
        for (auto part : parts) check(EVP_DigestUpdate(work_.get(), part.data(), part.size()));
        check(EVP_DigestFinal_ex(work_.get(), out.data(), &n));
        check(EVP_MD_CTX_copy_ex(work_.get(), outer_.get()));
        check(EVP_DigestUpdate(work_.get(), out.data(), out.size()));
        check(EVP_DigestFinal_ex(work_.get(), out.data(), &n));
    }

private:
    static const EVP_MD* md() { return zarn::token::algorithms().sha256; }

    MdCtx inner_ = new_md_ctx();
    MdCtx outer_ = new_md_ctx();
    MdCtx work_ = new_md_ctx();
};

}  // namespace

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
    // PBKDF2 (RFC 8018) over HMAC-SHA256 with the fetched digest: PKCS5_PBKDF2_HMAC would look the
    // algorithms up by name on each call, under libcrypto's table locks.
    if (iterations == 0 || out.size() > std::size_t{0xffffffff} * kSha256Size) pbkdf2_unavailable();
    LibraryUse use;
    HmacSha256 hmac(password);
    std::array<std::uint8_t, kSha256Size> u;
    std::array<std::uint8_t, kSha256Size> block;
    for (std::uint32_t index = 1; !out.empty(); ++index) {
        const std::array<std::uint8_t, 4> counter{static_cast<std::uint8_t>(index >> 24),
                                                  static_cast<std::uint8_t>(index >> 16),
                                                  static_cast<std::uint8_t>(index >> 8),
                                                  static_cast<std::uint8_t>(index)};
        hmac.mac({salt, counter}, u);
        block = u;
        for (std::uint32_t i = 1; i < iterations; ++i) {
            hmac.mac({u}, u);
            for (std::size_t j = 0; j < block.size(); ++j) block[j] ^= u[j];
        }
        const std::size_t n = std::min(out.size(), block.size());
        std::copy_n(block.begin(), n, out.begin());
        out = out.subspan(n);
    }
    OPENSSL_cleanse(u.data(), u.size());
    OPENSSL_cleanse(block.data(), block.size());
}

void random_bytes(std::span<std::uint8_t> out) { zarn::token::fill_random(out); }

}  // namespace uvo::crypto
