// Room tokens: JWTs in compact form, signed with EdDSA (Ed25519) or unsigned ("none").
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/claims.hpp"
#include "zarn/common/token/ed25519.hpp"
#include "zarn/common/token/json_reader.hpp"
#include "zarn/common/token/time.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::token {

enum class Algorithm { None, EdDSA };

struct Header {
    Algorithm alg = Algorithm::None;
    std::optional<std::string> kid;
    friend bool operator==(const Header&, const Header&) = default;
};

// Reads a token header's JSON.
core::Result<Header, JsonError> read_header(std::string_view json);

// The key that signs a token (and whose public half checks one).
class SigningKey {
public:
    static SigningKey none() { return SigningKey(); }
    static SigningKey eddsa(Ed25519KeyPair pair) { return SigningKey(std::move(pair)); }

    Algorithm algorithm() const { return pair_ ? Algorithm::EdDSA : Algorithm::None; }
    // The key pair of an EdDSA key, null for None.
    const Ed25519KeyPair* key_pair() const { return pair_ ? &*pair_ : nullptr; }

    friend bool operator==(const SigningKey&, const SigningKey&) = default;

private:
    SigningKey() = default;
    explicit SigningKey(Ed25519KeyPair pair) : pair_(std::move(pair)) {}
    std::optional<Ed25519KeyPair> pair_;
};

using KeyMap = std::map<std::string, SigningKey, std::less<>>;

// What token_decode_verify checks.
struct NoChecks {};
struct ClaimChecks {
    Audience audience = Audience::Sfu;
    Duration leeway;
};
struct SignatureCheck {
    bool allow_none = false;
    KeyMap keys;
};
struct AllChecks {
    Audience audience = Audience::Sfu;
    bool allow_none = false;
    Duration leeway;
    KeyMap keys;
};
using Validation = std::variant<NoChecks, ClaimChecks, SignatureCheck, AllChecks>;

struct DecodedToken {
    Claims claims;
    std::string text;                  // the whole token, unchanged
    std::optional<std::string> key_id;  // the header's "kid"
};

struct TokenError {
    enum class Kind {
        BadFormat,
        InvalidBase64,
        InvalidJson,
        UnsupportedAlgorithm,
        UnknownKeyId,
        InvalidSignature,
        InvalidSubject,
        InvalidAudience,
        NotYetValid,
        Expired,
    };
    Kind kind;
    // Base64Error for InvalidBase64, JsonError for InvalidJson, Duration for NotYetValid and Expired.
    std::variant<std::monostate, Base64Error, JsonError, Duration> detail;

    static TokenError simple(Kind k) { return TokenError{k, {}}; }
    static TokenError base64(Base64Error e) { return TokenError{Kind::InvalidBase64, e}; }
    static TokenError json(JsonError e) { return TokenError{Kind::InvalidJson, std::move(e)}; }

    std::string display() const;
    friend bool operator==(const TokenError&, const TokenError&) = default;
};

// Signs `payload` (any bytes, unread) into a token; the header carries `key_id` as "kid"
// when given.
std::string token_encode(std::optional<std::string_view> key_id, const SigningKey& signer,
                         std::span<const std::uint8_t> payload);
inline std::string token_encode(std::optional<std::string_view> key_id, const SigningKey& signer,
                                std::string_view payload) {
    return token_encode(key_id, signer,
                        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// Decodes a token and checks what `validation` asks for. `now` judges "nbf" and "exp";
// when absent the clock is read (only in the claim-checking modes).
core::Result<DecodedToken, TokenError> token_decode_verify(std::string token, const Validation& validation,
                                                            std::optional<Timestamp> now = std::nullopt);

}  // namespace zarn::token
