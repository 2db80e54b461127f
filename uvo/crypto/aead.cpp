#include "uvo/crypto/aead.hpp"

#include "zarn/common/core/burn_stack.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/process.hpp"
#include "zarn/common/token/random.hpp"

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

#include <cstring>
#include <new>
#include <utility>

namespace uvo::crypto {

namespace {

// Every call into nettle made here passes the exit gate, on whatever thread (the key thread,
// pool threads, Python threads): see runtime::LibraryUse.
using zarn::runtime::LibraryUse;

// GCM encrypts at most 2^32 - 2 blocks under one nonce.
constexpr std::uint64_t kMaxGcmPayload = (std::uint64_t{1} << 36) - 32;

void encrypt_block(const void* cipher, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    aes256_encrypt(static_cast<const aes256_ctx*>(cipher), length, dst, src);
}

}  // namespace

// Read-only once made: sealing and opening keep their per-payload state on the stack.
struct AeadKey::Schedule {
    aes256_ctx cipher;
    gcm_key hash_key;
};

AeadKey::~AeadKey() {
    release();
    explicit_bzero(bytes_.data(), bytes_.size());
}

AeadKey::AeadKey(AeadKey&& other) noexcept : bytes_(other.bytes_), schedule_(std::exchange(other.schedule_, nullptr)) {}

AeadKey& AeadKey::operator=(AeadKey&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        schedule_ = std::exchange(other.schedule_, nullptr);
    }
    return *this;
}

void AeadKey::release() noexcept {
    if (!schedule_) return;
    explicit_bzero(schedule_, sizeof(Schedule));
    delete schedule_;
    schedule_ = nullptr;
}

const AeadKey::Schedule& AeadKey::schedule() {
    if (schedule_) return *schedule_;
    auto* s = new (std::nothrow) Schedule;
    if (!s) zarn::core::fatal("out of memory");
    // The key schedule is computed here once; every payload only sets its nonce.
    aes256_set_encrypt_key(&s->cipher, bytes_.data());
    gcm_set_key(&s->hash_key, &s->cipher, &encrypt_block);
    zarn::core::burn_stack();  // the hash key as it was computed
    schedule_ = s;
    return *s;
}

bool AeadKey::seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                            std::span<std::uint8_t, kTagSize> tag) {
    if (data.size() > kMaxGcmPayload) return false;
    LibraryUse use;
    const Schedule& s = schedule();
    gcm_ctx ctx;
    gcm_set_iv(&ctx, &s.hash_key, nonce.size(), nonce.data());
    gcm_update(&ctx, &s.hash_key, aad.size(), aad.data());
    gcm_encrypt(&ctx, &s.hash_key, &s.cipher, &encrypt_block, data.size(), data.data(), data.data());
    gcm_digest(&ctx, &s.hash_key, &s.cipher, &encrypt_block, tag.size(), tag.data());
    return true;
}

bool AeadKey::open_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                            std::span<const std::uint8_t, kTagSize> tag) {
    if (data.size() > kMaxGcmPayload) return false;
    LibraryUse use;
    const Schedule& s = schedule();
    gcm_ctx ctx;
    gcm_set_iv(&ctx, &s.hash_key, nonce.size(), nonce.data());
    gcm_update(&ctx, &s.hash_key, aad.size(), aad.data());
    gcm_decrypt(&ctx, &s.hash_key, &s.cipher, &encrypt_block, data.size(), data.data(), data.data());
    std::uint8_t expected[kTagSize];
    gcm_digest(&ctx, &s.hash_key, &s.cipher, &encrypt_block, sizeof expected, expected);
    return memeql_sec(expected, tag.data(), kTagSize) != 0;
}

void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out) {
    // RFC 8018 allows at most 2^32 - 1 blocks of output.
    if (iterations == 0 || out.size() > std::size_t{0xffffffff} * 32) {
        zarn::core::fatal("PBKDF2-HMAC-SHA256 is unavailable");
    }
    LibraryUse use;
    pbkdf2_hmac_sha256(password.size(), password.data(), iterations, salt.size(), salt.data(), out.size(), out.data());
    // The password's HMAC states and the last block of the result, in nettle's frames.
    zarn::core::burn_stack();
}

void random_bytes(std::span<std::uint8_t> out) { zarn::token::fill_random(out); }

}  // namespace uvo::crypto
