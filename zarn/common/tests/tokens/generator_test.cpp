/*
 * Tests TokenGenerator end to end. A freshly generated generator and one rebuilt from its access
 * key text must agree on the key id, the public key and the signatures they produce. The signed
 * tokens are checked by decoding their parts and by passing them to token_decode_verify. Malformed
 * access key text must fail with the token error texts.
 */
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/generator.hpp"

#include <gtest/gtest.h>

using namespace zarn::token;

TEST(TokenGenerator, GeneratedAndReparsedGeneratorsAgree) {
    auto made = TokenGenerator::generate();
    ASSERT_TRUE(made);
    // 44 characters is the Base64 length of 33 bytes (33 / 3 * 4, no padding needed).
    EXPECT_EQ(made->access_key().size(), 44u);
    EXPECT_EQ(made->key_id().size(), 12u);
    ASSERT_TRUE(made->public_key());
    // 43 characters is unpadded Base64 of 32 bytes: 32 * 4 / 3 = 42.67, rounded up.
    EXPECT_EQ(made->public_key()->size(), 43u);

    auto again = TokenGenerator::from_access_key(made->access_key());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->access_key(), made->access_key());
    EXPECT_EQ(again->key_id(), made->key_id());
    EXPECT_EQ(*again->public_key(), *made->public_key());
    const std::string payload = R"({"uid":"u","rid":"r"})";
    // Equal tokens from two separately built generators show that signing depends only on the key
    // and the payload.
    EXPECT_EQ(again->sign(payload), made->sign(payload));
}

TEST(TokenGenerator, SignsAnyPayloadUnchanged) {
    auto g = *TokenGenerator::generate();
    for (std::string payload : {"", "not json", R"({"uid":"u","rid":"r"})"}) {
        std::string t = g.sign(payload);
        // The header lies before the first dot, the payload between the first and last dots, and
        // the signature after the last dot.
        auto first = t.find('.'), last = t.rfind('.');
        auto header = *base64_decode(t.substr(0, first), Base64Form::UrlSafeNoPad);
        EXPECT_EQ(std::string(header.begin(), header.end()), R"({"alg":"EdDSA","kid":")" + g.key_id() + "\"}");
        auto body = *base64_decode(t.substr(first + 1, last - first - 1), Base64Form::UrlSafeNoPad);
        EXPECT_EQ(std::string(body.begin(), body.end()), payload);
    }
    std::string t = g.sign(R"({"uid":"u","rid":"r"})");
    KeyMap keys{{g.key_id(), g.signer()}};
    EXPECT_TRUE(token_decode_verify(t, SignatureCheck{false, keys}));
    // Keeps the original header and signature but swaps in a different payload, so only the
    // signature check can catch it.
    std::string changed = t.substr(0, t.find('.') + 1) + base64_encode(R"({"uid":"x","rid":"r"})", Base64Form::UrlSafeNoPad) +
                          t.substr(t.rfind('.'));
    EXPECT_EQ(token_decode_verify(changed, SignatureCheck{false, keys}).error().display(), "token has invalid signature");
}

TEST(TokenGenerator, KeyTextIsKeptAndErrorsCarryTheirText) {
    const std::string key = TokenGenerator::generate()->access_key();
    EXPECT_EQ(TokenGenerator::from_access_key(key)->access_key(), key);
    // A 40-character prefix is rejected as badly formatted before any decoding, while a
    // 43-character one reaches Base64 decoding and fails on padding.
    EXPECT_EQ(TokenGenerator::from_access_key(key.substr(0, 40)).error().display(), "token is not formatted correctly");
    EXPECT_EQ(TokenGenerator::from_access_key(key.substr(0, 43)).error().display(),
              "token contains invalid base64 encoding (Invalid padding)");
}
