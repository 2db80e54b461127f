// A token generator: one parsed access key with which a service signs room tokens.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/jwt.hpp"

#include <string>
#include <string_view>

namespace zarn::token {

class TokenGenerator {
public:
    // A generator for a freshly generated access key. A failing random source is fatal;
    // the error (a new key that does not parse) cannot happen.
    static core::Result<TokenGenerator, TokenError> generate();
    // A generator for the given key text, kept exactly as given.
    static core::Result<TokenGenerator, TokenError> from_access_key(std::string_view access_key);

    // The token of `payload`, signed unchanged with the key id as "kid".
    std::string sign(std::string_view payload) const { return token_encode(key_id_, signer_, payload); }

    const std::string& access_key() const { return access_key_; }
    const std::string& key_id() const { return key_id_; }
    const SigningKey& signer() const { return signer_; }
    // URL-safe Base64 of the public key, without padding (43 characters).
    core::Result<std::string, TokenError> public_key() const { return public_key_text(signer_); }

private:
    TokenGenerator(std::string access_key, ParsedAccessKey parsed)
        : access_key_(std::move(access_key)), key_id_(std::move(parsed.key_id)), signer_(std::move(parsed.signer)) {}

    std::string access_key_;
    std::string key_id_;
    SigningKey signer_;
};

inline core::Result<TokenGenerator, TokenError> TokenGenerator::from_access_key(std::string_view access_key) {
    ZARN_TRY_ASSIGN(ParsedAccessKey parsed, parse_access_key(access_key));
    return TokenGenerator(std::string(access_key), std::move(parsed));
}

inline core::Result<TokenGenerator, TokenError> TokenGenerator::generate() {
    return from_access_key(generate_access_key());
}

}  // namespace zarn::token
