// The error of every encryption operation: a kind plus, for `ApiFailed` only, a code.
#pragma once

#include <cstdint>
#include <string>

namespace uvo::crypto {

class CryptoError {
public:
    enum class Kind : std::uint32_t {
        InvalidFormat = 0,
        UnexpectedEnd = 1,
        ApiFailed = 2,
        RandomFailed = 3,
        AuthenticationFailed = 4,
        Replayed = 5,
        UnencryptedDataInEncryptedRoom = 6,
        EncryptedDataInUnencryptedRoom = 7,
        MissingMasterKey = 8,
        MissingPeerKey = 9,
        // The cipher's own binding rule: a cipher serves one room for its whole life.
        CipherAlreadyBound = 10,
    };

    constexpr CryptoError(Kind kind, std::int32_t code = 0) noexcept : kind_(kind), code_(code) {}

    static constexpr CryptoError api_failed(std::int32_t code) noexcept { return {Kind::ApiFailed, code}; }

    constexpr Kind kind() const noexcept { return kind_; }
    // Meaningful for `ApiFailed` only.
    constexpr std::int32_t code() const noexcept { return code_; }

    std::string display() const;

    friend constexpr bool operator==(const CryptoError&, const CryptoError&) = default;

private:
    Kind kind_;
    std::int32_t code_;
};

}  // namespace uvo::crypto
