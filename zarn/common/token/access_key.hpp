// Access keys: an Ed25519 seed with a version byte and a check byte, written as
// 44 characters of standard Base64; and the key ids and public key texts derived from them.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/jwt.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::token {

// CRC-8 with polynomial 0x31, initial value 0xFF, no reflection and no final xor.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

// A new access key text. A failing random source is fatal.
std::string generate_access_key();

struct ParsedAccessKey {
    std::string key_id;  // 12 characters
    SigningKey signer;   // always EdDSA
};

// InvalidBase64 for text that is not canonical standard Base64; BadFormat for a wrong
// length, version or check byte.
core::Result<ParsedAccessKey, TokenError> parse_access_key(std::string_view text);

// The key id text of a public key: version 0x01 and the 8-byte fold of its SHA-512.
std::string key_id_of(std::span<const std::uint8_t, 32> public_key);

// The signer's public key as URL-safe Base64 without padding (43 characters);
// UnsupportedAlgorithm for a None key.
core::Result<std::string, TokenError> public_key_text(const SigningKey& signer);

}  // namespace zarn::token
