/*
 * Makes and reads access keys: 33 bytes holding the version byte, 31 random bytes and a CRC-8 of
 * those 31 bytes, written as standard Base64 (44 characters, no padding, as 33 is a multiple of
 * 3). Parsing checks length and version, runs the CRC over the last 32 bytes together, and uses
 * those same 32 bytes, check byte included, as the Ed25519 seed. The key id and the public key
 * text both come from that pair's public key.
 */
#include "zarn/common/token/access_key.hpp"

#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/random.hpp"

#include <nettle/sha2.h>

namespace zarn::token {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::size_t kKeyBytes = 33;

}  // namespace

std::uint8_t crc8(std::span<const std::uint8_t> bytes) {
    std::uint8_t reg = 0xFF;
    for (std::uint8_t b : bytes) {
        reg ^= b;
        // Shifts most significant bit first; when the top bit was set, the polynomial is folded in
        // after the shift.
        for (int i = 0; i < 8; ++i) reg = static_cast<std::uint8_t>((reg & 0x80) ? (reg << 1) ^ 0x31 : reg << 1);
    }
    return reg;
}

std::string generate_access_key() {
    std::array<std::uint8_t, kKeyBytes> key{};
    key[0] = kVersion;
    fill_random(std::span(key).subspan(1, 31));
    key[32] = crc8(std::span(key).subspan(1, 31));
    return base64_encode(key, Base64Form::StandardCanonical);
}

core::Result<ParsedAccessKey, TokenError> parse_access_key(std::string_view text) {
    using K = TokenError::Kind;
    auto bytes = base64_decode(text, Base64Form::StandardCanonical);
    if (!bytes) return core::Err{TokenError::base64(bytes.error())};
    if (bytes->size() != kKeyBytes || (*bytes)[0] != kVersion) return core::Err{TokenError::simple(K::BadFormat)};
    std::span<const std::uint8_t, 32> seed(bytes->data() + 1, 32);
    // With no reflection and no final xor, the CRC of bytes followed by their own CRC is zero, so
    // any other check byte fails here.
    if (crc8(seed) != 0) return core::Err{TokenError::simple(K::BadFormat)};
    auto pair = Ed25519KeyPair::from_seed(seed);
    if (!pair) return core::Err{TokenError::simple(K::BadFormat)};
    std::string key_id = key_id_of(pair->public_key());
    return ParsedAccessKey{std::move(key_id), SigningKey::eddsa(std::move(*pair))};
}

std::string key_id_of(std::span<const std::uint8_t, 32> public_key) {
    std::array<std::uint8_t, SHA512_DIGEST_SIZE> digest{};
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, public_key.size(), public_key.data());
    sha512_digest(&ctx, digest.size(), digest.data());
    std::array<std::uint8_t, 9> id{};
    id[0] = kVersion;
    // Digest byte i lands in id[1 + i % 8], so bytes 0, 8, …, 56 all xor into id[1].
    for (std::size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
    return base64_encode(id, Base64Form::StandardCanonical);
}

core::Result<std::string, TokenError> public_key_text(const SigningKey& signer) {
    const Ed25519KeyPair* pair = signer.key_pair();
    if (!pair) return core::Err{TokenError::simple(TokenError::Kind::UnsupportedAlgorithm)};
    return base64_encode(pair->public_key(), Base64Form::UrlSafeNoPad);
}

}  // namespace zarn::token
