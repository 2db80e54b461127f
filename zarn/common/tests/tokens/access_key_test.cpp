/*
 * Tests the access-key pieces: a CRC-8 check, Ed25519 signing against fixed and published vectors,
 * whether signing leaves secret bytes on the stack, and the 44-character access-key text that
 * parse_access_key turns into a key id and a signer. A key's text is padded standard base64 of 33
 * bytes. Byte 0 is the version 0x01. Bytes 1 to 32 are the Ed25519 seed, and the seed's last byte
 * must equal the CRC-8 of the 31 before it. The helpers build, decode and alter those bytes so
 * that tests compare parse outcomes and error texts as plain strings. The last test signs a token
 * with a parsed key and verifies it through a key map indexed by key id.
 */
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/ed25519.hpp"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace zarn::token;

namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped, and an empty
// string yields no bytes, which is how an empty message is passed.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string key_text(const std::array<std::uint8_t, 33>& raw) { return base64_encode(raw, Base64Form::StandardCanonical); }

// Decodes key text back to its 33 raw bytes. On a decode failure or a wrong length it records a
// test failure and returns zeros, so the calling test keeps running.
std::array<std::uint8_t, 33> decoded(const std::string& text) {
    auto v = base64_decode(text, Base64Form::StandardCanonical);
    std::array<std::uint8_t, 33> a{};
    EXPECT_TRUE(v && v->size() == 33);
    if (v && v->size() == 33) std::copy(v->begin(), v->end(), a.begin());
    return a;
}

// Reduces a parse to one string, "ok" or the error's display text, so each case can list its
// expected outcome directly.
std::string parse_error(std::string_view text) {
    auto r = parse_access_key(text);
    return r ? "ok" : r.error().display();
}

}  // namespace

TEST(Crc8, CheckValueAndSelfCheck) {
    const std::string check = "123456789";
    // A fixed check string and an empty span must give these exact values, which pins down the CRC
    // variant.
    EXPECT_EQ(crc8(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xF7);
    EXPECT_EQ(crc8({}), 0xFF);
    std::vector<std::uint8_t> data = {0x00, 0x01, 0x80, 0xFF, 0x31};
    // Appending the checksum to its data makes the checksum of the whole come out zero.
    data.push_back(crc8(data));
    EXPECT_EQ(crc8(data), 0);
}

// For each vector, the seed must derive the listed public key and signing must reproduce the
// listed signature byte for byte. Both the key pair's verify and the free function must accept
// that signature.
TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        const char *seed, *pub, *msg, *sig;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        auto seed = hex(c.seed), pub = hex(c.pub), msg = hex(c.msg), sig = hex(c.sig);
        auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
        ASSERT_TRUE(pair);
        EXPECT_EQ(std::vector<std::uint8_t>(pair->public_key().begin(), pair->public_key().end()), pub);
        auto made = pair->sign(msg);
        EXPECT_EQ(std::vector<std::uint8_t>(made.begin(), made.end()), sig);
        EXPECT_TRUE(pair->verify(msg, sig));
        EXPECT_TRUE(ed25519_verify(std::span<const std::uint8_t, 32>(pub.data(), 32), msg, sig));
        // Flipping one bit of the signature, or passing it one byte short, must make verification
        // fail.
        sig[10] ^= 1;
        EXPECT_FALSE(pair->verify(msg, sig));
        EXPECT_FALSE(pair->verify(msg, std::span(sig).first(63)));
    }
}

// The larger published vector set, when the Debian vectors package is installed.
namespace {

// Whether `secret` is in the stack memory below the caller's frame (see the PBKDF2 test of the
// same name): read back by a frame of that size made right after.
[[gnu::noinline]] bool left_below(std::span<const std::uint8_t> secret) {
    // A frame of this size is laid over the stack that sign_with's calls just left. The search
    // looks for the secret as one contiguous run of bytes anywhere in it.
    std::uint8_t below[16384];
    asm volatile("" : : "r"(below) : "memory");  // as if written: the bytes read are the memory's own
    return std::search(std::begin(below), std::end(below), secret.begin(), secret.end()) != std::end(below);
}

// Kept out of line so that making the key pair and signing happen in frames below the test's own,
// in the region that left_below then reads over.
[[gnu::noinline]] std::array<std::uint8_t, 64> sign_with(const std::array<std::uint8_t, 32>& seed) {
    const std::uint8_t message[] = {'m', 's', 'g'};
    return Ed25519KeyPair::from_seed(seed)->sign(message);
}

}  // namespace

// Making a key pair and signing leave neither half of the seed's expansion (the secret scalar's
// bytes, the nonce's prefix) in the thread's stack below.
TEST(Ed25519, LeavesNoSecretInTheStackBelow) {
    // The seed's SHA-512 expansion is computed here separately with nettle, which gives the exact
    // bytes that must not be found afterwards.
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 + i);
    std::array<std::uint8_t, 64> expanded;
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, seed.size(), seed.data());
    sha512_digest(&ctx, expanded.size(), expanded.data());
    (void)sign_with(seed);
    EXPECT_FALSE(left_below(std::span(expanded).subspan(32)));          // the nonce's prefix
    // Bytes 0 and 31 are left out because clamping changes bits in them, so only the 30 middle
    // bytes are sure to appear unchanged.
    EXPECT_FALSE(left_below(std::span(expanded).subspan(1, 30)));      // the scalar (its bytes unclamped)
}

// Skipped when the file is absent. Each line holds colon-separated hex fields. Only the first 64
// digits of field 0 (the seed) and the first 128 of field 3 (the signature) are used.
TEST(Ed25519, PublishedVectorFile) {
    std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input");
    if (!in) GTEST_SKIP() << "vector file not installed";
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
        ASSERT_GE(f.size(), 4u);
        auto seed = hex(f[0].substr(0, 64)), pub = hex(f[1]), msg = hex(f[2]), sig = hex(f[3].substr(0, 128));
        auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
        ASSERT_TRUE(pair);
        ASSERT_EQ(std::vector<std::uint8_t>(pair->public_key().begin(), pair->public_key().end()), pub) << line;
        auto made = pair->sign(msg);
        ASSERT_EQ(std::vector<std::uint8_t>(made.begin(), made.end()), sig) << line;
        ++checked;
    }
    // Keeps an empty file from passing with nothing checked.
    EXPECT_GT(checked, 0);
}

TEST(AccessKey, GeneratedKeysHaveTheirForm) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        std::string text = generate_access_key();
        // 33 bytes encode to exactly 44 standard base64 characters with no padding.
        ASSERT_EQ(text.size(), 44u);
        auto raw = decoded(text);
        EXPECT_EQ(raw[0], 0x01);
        EXPECT_EQ(crc8(std::span(raw).subspan(1, 31)), raw[32]);
        auto parsed = parse_access_key(text);
        ASSERT_TRUE(parsed) << parsed.error().display();
        // The key id is 12 characters starting with 'A'. The public key text is 43 characters,
        // unpadded base64 of 32 bytes.
        EXPECT_EQ(parsed->key_id.size(), 12u);
        EXPECT_EQ(parsed->key_id[0], 'A');
        EXPECT_EQ(parsed->signer.algorithm(), Algorithm::EdDSA);
        auto pub = public_key_text(parsed->signer);
        ASSERT_TRUE(pub);
        EXPECT_EQ(pub->size(), 43u);
        // The same text gives the same key id and public key.
        auto again = parse_access_key(text);
        EXPECT_EQ(again->key_id, parsed->key_id);
        EXPECT_EQ(*public_key_text(again->signer), *pub);
        ids.insert(parsed->key_id);
    }
    // Fifty distinct ids show that no key was repeated in this run.
    EXPECT_EQ(ids.size(), 50u);
}

TEST(AccessKey, KnownKeyAndItsDerivations) {
    // Seed bytes 1..31 = 1, 2, ..., 31 and the check byte.
    std::array<std::uint8_t, 33> raw{};
    raw[0] = 1;
    for (int i = 1; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i);
    raw[32] = crc8(std::span(raw).subspan(1, 31));
    auto parsed = parse_access_key(key_text(raw));
    ASSERT_TRUE(parsed);
    // The seed is raw bytes 1 to 32, so its last byte is the check byte itself. The parsed signer
    // must match a key pair built straight from those bytes.
    auto pair = Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(raw.data() + 1, 32));
    ASSERT_TRUE(pair);
    EXPECT_EQ(*public_key_text(parsed->signer), base64_encode(pair->public_key(), Base64Form::UrlSafeNoPad));
    EXPECT_EQ(parsed->key_id, key_id_of(pair->public_key()));
    // A signer with no algorithm has no public key text.
    EXPECT_EQ(public_key_text(SigningKey::none()).error().display(), "algorithm used for signing the token is not supported");
}

TEST(AccessKey, AnyChangedSeedByteIsBadFormat) {
    const auto raw = decoded(generate_access_key());
    // Each of bytes 1 to 32 is changed by its low bit, its high bit and all bits. Every such
    // change must fail the check byte and be reported as a format error, not a base64 error, since
    // the text still decodes.
    for (std::size_t i = 1; i < 33; ++i) {
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto changed = raw;
            changed[i] ^= flip;
            EXPECT_EQ(parse_error(key_text(changed)), "token is not formatted correctly") << i;
        }
    }
    auto wrong_version = raw;
    wrong_version[0] = 0x02;
    EXPECT_EQ(parse_error(key_text(wrong_version)), "token is not formatted correctly");
}

TEST(AccessKey, TextErrors) {
    // A valid key holding "+" or "/" so that its URL-safe spelling differs.
    std::string text;
    // Loops until a key contains "+" or "/", since only then does its URL-safe spelling differ and
    // hit an invalid symbol.
    do text = generate_access_key();
    while (text.find_first_of("+/") == std::string::npos);
    std::string url = text;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // The expected error names the first '-' or '_' by its character code and zero-based offset.
    const std::size_t bad = url.find_first_of("-_");
    const std::string bad_symbol =
        "token contains invalid base64 encoding (Invalid symbol " + std::to_string(static_cast<int>(url[bad])) +
        ", offset " + std::to_string(bad) + ".)";

    // 32 bytes encode to 44 characters with one '=', the same length as a key. This case therefore
    // fails on byte count, not on text length, and the assertion below checks that length.
    const std::string thirty_two = base64_encode(std::string(32, 'k'), Base64Form::StandardCanonical);
    struct Case {
        std::string text;
        std::string error;
    };
    // A key cut short or given extra padding is a padding error. A stray space or newline is a
    // symbol error at its offset. An empty text, or two keys joined (88 valid characters, 66
    // bytes), decodes but fails as a format error.
    const Case cases[] = {
        {text, "ok"},
        {url, bad_symbol},
        {thirty_two, "token is not formatted correctly"},
        {text.substr(0, 43), "token contains invalid base64 encoding (Invalid padding)"},
        {text + "=", "token contains invalid base64 encoding (Invalid padding)"},
        {" " + text, "token contains invalid base64 encoding (Invalid symbol 32, offset 0.)"},
        {text + "\n", "token contains invalid base64 encoding (Invalid symbol 10, offset 44.)"},
        {"", "token is not formatted correctly"},
        {text + text, "token is not formatted correctly"},
    };
    ASSERT_EQ(thirty_two.size(), 44u);
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(AccessKey, SignedTokenVerifiesUnderItsKeyId) {
    auto parsed = *parse_access_key(generate_access_key());
    std::string t = token_encode(parsed.key_id, parsed.signer, R"({"uid":"u","rid":"r"})");
    // The header is the text before the first '.', decoded from unpadded URL-safe base64 into JSON
    // that names EdDSA and the key id.
    std::string header = t.substr(0, t.find('.'));
    auto h = base64_decode(header, Base64Form::UrlSafeNoPad);
    EXPECT_EQ(std::string(h->begin(), h->end()), R"({"alg":"EdDSA","kid":")" + parsed.key_id + "\"}");
    // Verification finds the signer in this map by the token's key id and reports that id back.
    KeyMap keys{{parsed.key_id, parsed.signer}};
    auto r = token_decode_verify(t, SignatureCheck{false, keys});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key_id, parsed.key_id);
}
