// AES-256-GCM with a key that is expanded once and reused for every payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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

    // Encrypts `data` in place and writes the tag. False for input beyond the length limits
    // of GCM.
    bool seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                       std::span<std::uint8_t, kTagSize> tag);
    // Verifies the tag and decrypts `data` in place. False when verification fails; `data`
    // is then undefined.
    bool open_in_place(const Nonce& nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                       std::span<const std::uint8_t, kTagSize> tag);

private:
    struct Schedule;
    // The expanded key (AES round keys and GCM's hash-key table), made on first use.
    const Schedule& schedule();
    void release() noexcept;

    AeadKeyBytes bytes_;
    Schedule* schedule_ = nullptr;
};

// Sealing, opening and PBKDF2 are nettle's plain functions: they keep no state of the process
// and take no lock, so they are safe on any thread and in a child made by fork at any moment.
// They may run up to the exit: once the exit has begun (runtime::on_exit), a thread that calls
// them waits for the process to end instead (the exiting thread itself goes on), so that none
// is still deriving while the module's own state is torn down.

// PBKDF2-HMAC-SHA256 into `out`.
void pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint32_t iterations, std::span<std::uint8_t> out);

// Bytes from the operating system's cryptographic random source; a source that fails is fatal
// ("unable to source randomness: {}" with the source's description).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace uvo::crypto
