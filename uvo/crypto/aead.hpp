// AES-256-GCM with a key that is expanded once and reused for every payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace uvo::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using AeadKeyBytes = std::array<std::uint8_t, kAeadKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

class AeadKey {
public:
    explicit AeadKey(const AeadKeyBytes& bytes) noexcept : bytes_(bytes) {}
    ~AeadKey();
    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;

    const AeadKeyBytes& bytes() const noexcept { return bytes_; }

    // Encrypts `data` in place and writes the tag. False when the library refuses the
    // input (beyond the length limits of GCM).
    bool seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                       std::span<std::uint8_t, kTagSize> tag);
    // Verifies the tag and decrypts `data` in place. False when verification fails; `data`
    // is then undefined.
    bool open_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                       std::span<const std::uint8_t, kTagSize> tag);

private:
    EVP_CIPHER_CTX* context(bool encrypt);
    void release() noexcept;

    AeadKeyBytes bytes_;
    EVP_CIPHER_CTX* enc_ = nullptr;
    EVP_CIPHER_CTX* dec_ = nullptr;
};

// Sealing, opening and PBKDF2 may run on any thread up to the exit: once the exit has begun
// (runtime::on_exit), a thread that calls them waits for the process to end instead (the
// exiting thread itself goes on), so that none is inside libcrypto during its clean-up.

// PBKDF2-HMAC-SHA256 into `out`.
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out);

// Bytes from the operating system's cryptographic random source; a source that fails is fatal
// ("unable to source randomness: {}" with the source's description).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace uvo::crypto
