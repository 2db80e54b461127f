/*
 * Exercises token_encode and token_decode_verify against one fixed access key and a fixed clock
 * kNow. Most tests are tables whose expected result is either "ok" or an exact error text,
 * flattened by decode_error. The tables pin down which check wins when several fail: parsing, then
 * signature, then subject, audience, not-before and expiry. They also show how each Validation
 * mode (NoChecks, SignatureCheck, ClaimChecks, AllChecks) chooses which of these steps run.
 */
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/jwt.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zarn::token;
using K = TokenError::Kind;

namespace {

// Every token part in these tests uses the URL-safe alphabet without padding.
std::string b64(std::string_view s) { return base64_encode(s, Base64Form::UrlSafeNoPad); }

// Builds a token from raw header and payload text with no escaping or signing, so tests can feed
// headers token_encode would never emit; the default empty signature leaves the token ending in a
// dot.
std::string token_of(std::string_view header, std::string_view payload, std::string_view sig = "") {
    return b64(header) + "." + b64(payload) + "." + std::string(sig);
}

// A fixed access key: version 1, bytes 7, 14, 21, ... and its check byte.
const ParsedAccessKey& key() {
    // Built once on first use and shared by every test. The largest filler byte is 31 * 7 = 217,
    // so no value wraps past 255.
    static const ParsedAccessKey k = [] {
        std::array<std::uint8_t, 33> raw{};
        raw[0] = 1;
        for (int i = 1; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
        // The check byte covers raw[1] through raw[31] and is stored in the last of the 33 bytes,
        // which encode to 44 Base64 characters.
        raw[32] = crc8(std::span(raw).subspan(1, 31));
        return *parse_access_key(base64_encode(raw, Base64Form::StandardCanonical));
    }();
    return k;
}

// Builds a new one-entry map on each call, so a test may change its copy freely.
KeyMap key_map() { return KeyMap{{key().key_id, key().signer}}; }

// Every claim time in ClaimChecks is measured against this instant; for example nbf 1800000001 is
// one second after it.
const Timestamp kNow = *Timestamp::from_unix(1'800'000'000);

const std::string kClaims = R"({"uid":"u","rid":"r","aud":"sfu"})";

// Folds success into the string "ok" so each table row compares one string; now defaults to kNow,
// and passing std::nullopt leaves the time to token_decode_verify.
std::string decode_error(std::string token, const Validation& v, std::optional<Timestamp> now = kNow) {
    auto r = token_decode_verify(std::move(token), v, now);
    return r ? "ok" : r.error().display();
}

}  // namespace

TEST(TokenEncode, HeaderPayloadAndSignatureParts) {
    const SigningKey& signer = key().signer;
    std::string t = token_encode(key().key_id, signer, kClaims);
    auto first = t.find('.'), last = t.rfind('.');
    EXPECT_EQ(t.substr(0, first), b64(R"({"alg":"EdDSA","kid":")" + key().key_id + "\"}"));
    EXPECT_EQ(t.substr(first + 1, last - first - 1), b64(kClaims));
    // A signature of 64 bytes is 86 characters of unpadded Base64 (64 * 4 / 3 = 85.33, rounded
    // up).
    EXPECT_EQ(t.size() - last - 1, 86u);
    // Deterministic signatures: the same input gives the same token.
    EXPECT_EQ(token_encode(key().key_id, signer, kClaims), t);

    // With no key id the kid field is left out of the header entirely rather than written as null.
    std::string without_kid = token_encode(std::nullopt, signer, "x");
    EXPECT_EQ(without_kid.substr(0, without_kid.find('.')), b64(R"({"alg":"EdDSA"})"));
    // SigningKey::none() writes alg "none" and an empty signature, so with an empty payload the
    // token is the header followed by two bare dots.
    EXPECT_EQ(token_encode(std::nullopt, SigningKey::none(), ""), b64(R"({"alg":"none"})") + "..");
    // The quote, backslash and newline in the key id are JSON-escaped inside the header.
    EXPECT_EQ(token_encode("a\"b\\c\n", SigningKey::none(), "p"),
              b64(R"({"alg":"none","kid":"a\"b\\c\n"})") + "." + b64("p") + ".");
    // The payload is signed as given, JSON or not.
    std::string odd = token_encode(key().key_id, signer, "not json");
    EXPECT_NE(odd.find("." + b64("not json") + "."), std::string::npos);
}

TEST(TokenDecode, SignedTokenRoundTrip) {
    std::string t = token_encode(key().key_id, key().signer, kClaims);
    // One signed token passes all three modes; AllChecks with Audience::Sfu passes because kClaims
    // carries "aud":"sfu". In every mode r->text holds the input token unchanged.
    for (const Validation& v : {Validation{SignatureCheck{false, key_map()}},
                                Validation{AllChecks{Audience::Sfu, false, Duration{}, key_map()}}, Validation{NoChecks{}}}) {
        auto r = token_decode_verify(t, v, kNow);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->text, t);
        EXPECT_EQ(r->key_id, key().key_id);
        EXPECT_EQ(r->claims.uid, "u");
    }
}

TEST(TokenDecode, FormatBase64AndHeaderErrors) {
    const std::string claims = b64(kClaims);
    struct Case {
        std::string token;
        std::string error;
    };
    const Case cases[] = {
        {"no-dots-at-all", "token is not formatted correctly"},
        {"!!!.only-one-dot", "token is not formatted correctly"},
        {"", "token is not formatted correctly"},
        {"e30=." + claims + ".", "token contains invalid base64 encoding (Invalid padding)"},
        {b64(R"({"alg":"none"})") + "." + claims + "=.", "token contains invalid base64 encoding (Invalid padding)"},
        {b64(R"({"alg":"none"})") + ".a.b.", "token contains invalid base64 encoding (Invalid symbol 46, offset 1.)"},
        {b64(R"({"alg":"none"})") + ".+.", "token contains invalid base64 encoding (Invalid symbol 43, offset 0.)"},
        {token_of(R"({"alg":"HS256"})", kClaims),
         "token contains invalid json (unknown variant `HS256`, expected `none` or `EdDSA` at line 1 column 14)"},
        {token_of(R"({"alg":"eddsa"})", kClaims),
         "token contains invalid json (unknown variant `eddsa`, expected `none` or `EdDSA` at line 1 column 14)"},
        {token_of(R"({"kid":"k"})", kClaims), "token contains invalid json (missing field `alg` at line 1 column 11)"},
        {token_of(R"({"alg":"none","alg":"none"})", kClaims),
         "token contains invalid json (duplicate field `alg` at line 1 column 19)"},
        {token_of(R"(["none"])", kClaims),
         "token contains invalid json (invalid length 1, expected struct Header with 2 elements at line 1 column 8)"},
        {token_of(R"(["none",null,1])", kClaims), "token contains invalid json (trailing characters at line 1 column 13)"},
        {token_of(R"({"alg":"none"} {})", kClaims), "token contains invalid json (trailing characters at line 1 column 16)"},
        {token_of(R"({"alg":"none"})", R"({"uid":"u"})"),
         "token contains invalid json (missing field `rid` at line 1 column 11)"},
    };
    // All rows run under NoChecks, so each error here comes from splitting, Base64 decoding or
    // JSON parsing alone. The table shows several rules. A payload with extra dots ("a.b") fails
    // in Base64 on its inner dot at offset 1. The standard-alphabet "+" is rejected. alg must be
    // exactly "none" or "EdDSA". The array header form needs two elements. A payload without rid
    // is a JSON error.
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.token, NoChecks{}), c.error) << c.token;

    // Other header shapes that are accepted.
    const char* accepted[] = {
        R"({"alg":"none","typ":"JWT"})",
        R"({"alg":{"none":null},"kid":null})",
        R"(["none",null])",
        R"(["EdDSA","k"])",
        " {\"alg\" : \"none\"}\n",
    };
    // The signature "garbage!" is not valid Base64, yet NoChecks still accepts these tokens. The
    // accepted shapes are an unknown typ field, alg as an object, kid as null, a two-element array
    // and surrounding whitespace.
    for (const char* h : accepted) EXPECT_EQ(decode_error(token_of(h, kClaims, "garbage!"), NoChecks{}), "ok") << h;
}

TEST(TokenDecode, SignatureModes) {
    const std::string signed_token = token_encode(key().key_id, key().signer, kClaims);
    // Signed by another key under the same key id.
    const std::string other_signed = token_encode(key().key_id, parse_access_key(generate_access_key())->signer, kClaims);
    const std::string no_kid = token_encode(std::nullopt, key().signer, kClaims);
    const std::string none = token_encode(std::nullopt, SigningKey::none(), kClaims);
    const std::size_t first_dot = signed_token.find('.'), last_dot = signed_token.rfind('.');
    const std::string tampered_payload = signed_token.substr(0, first_dot + 1) + b64(R"({"uid":"v","rid":"r","aud":"sfu"})") +
                                         signed_token.substr(last_dot);
    std::string tampered_sig = signed_token;
    // Flips one character near the end of the signature between A and B, changing the decoded
    // signature bytes while keeping valid Base64.
    tampered_sig[tampered_sig.size() - 3] = tampered_sig[tampered_sig.size() - 3] == 'A' ? 'B' : 'A';
    // The replacement signature decodes cleanly but is far too short, which must still be reported
    // as an invalid signature rather than a Base64 error.
    const std::string short_sig = signed_token.substr(0, signed_token.rfind('.') + 1) + b64("short");

    // Mapping the right key id to a none key does not let a signed token through; the row using
    // with_none expects an unknown key id.
    KeyMap with_none{{key().key_id, SigningKey::none()}};
    KeyMap other_id{{"AAAAAAAAAAAA", key().signer}};
    struct Case {
        std::string token;
        bool allow_none;
        KeyMap keys;
        std::string error;
    };
    const Case cases[] = {
        {signed_token, false, key_map(), "ok"},
        {no_kid, false, key_map(), "token with unknown key id"},
        {signed_token, false, {}, "token with unknown key id"},
        {signed_token, false, other_id, "token with unknown key id"},
        {signed_token, false, with_none, "token with unknown key id"},
        {other_signed, false, key_map(), "token has invalid signature"},
        {tampered_payload, false, key_map(), "token has invalid signature"},
        {tampered_sig, false, key_map(), "token has invalid signature"},
        {short_sig, false, key_map(), "token has invalid signature"},
        {signed_token + "=", false, key_map(), "token contains invalid base64 encoding (Invalid padding)"},
        {none, false, key_map(), "algorithm used for signing the token is not supported"},
        {none, true, {}, "ok"},
        {none + "@@", true, {}, "token contains invalid base64 encoding (Invalid symbol 64, offset 0.)"},
        {none + "@@", false, {}, "token contains invalid base64 encoding (Invalid symbol 64, offset 0.)"},
        {none + b64("anything"), true, {}, "ok"},
    };
    // Each row expects the same outcome under SignatureCheck and AllChecks, since kClaims
    // satisfies the Sfu claim checks. Several rows pin down the order of checks. A trailing "=" on
    // the signature is a Base64 error even for signed tokens. For an alg none token, an
    // undecodable signature is reported before the algorithm is refused. When none is allowed, a
    // non-empty signature is accepted.
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c.token, SignatureCheck{c.allow_none, c.keys}), c.error) << c.token;
        EXPECT_EQ(decode_error(c.token, AllChecks{Audience::Sfu, c.allow_none, Duration{}, c.keys}), c.error) << c.token;
        // Without signature checks every one of them decodes (only the Base64 of the
        // signature part is never looked at).
        EXPECT_EQ(decode_error(c.token, NoChecks{}), "ok") << c.token;
        // ClaimChecks skips signatures as well, and kClaims passes the Sfu claim checks, so the
        // same rows decode.
        EXPECT_EQ(decode_error(c.token, ClaimChecks{Audience::Sfu, Duration{}}), "ok") << c.token;
    }
}

TEST(TokenDecode, ClaimChecks) {
    struct Case {
        std::string claims;
        Audience audience;
        Duration leeway;
        std::string error;
    };
    const auto none = Duration{};
    const Case cases[] = {
        {R"({"uid":"u","rid":"r"})", Audience::Gateway, none, "ok"},
        {R"({"uid":"u","rid":"r","sub":[]})", Audience::Sfu, none, "token has invalid subject"},
        {R"({"uid":"u","rid":"r","sub":[],"aud":"gateway","exp":1})", Audience::Sfu, none, "token has invalid subject"},
        {R"({"uid":"u","rid":"r","sub":"connect","aud":["connect"]})", Audience::Sfu, none,
         "token contains invalid json (data did not match any variant of untagged enum OneOrMany at line 1 column 54)"},
        {R"({"uid":"u","rid":"r","sub":["connect"],"aud":"gateway"})", Audience::Sfu, none, "token has invalid audience"},
        {R"({"uid":"u","rid":"r","aud":[]})", Audience::Sfu, none, "token has invalid audience"},
        {R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})", Audience::Sfu, none, "ok"},
        {R"({"uid":"u","rid":"r","aud":"gateway","nbf":1800000100})", Audience::Sfu, none, "token has invalid audience"},
        {R"({"uid":"u","rid":"r","nbf":1800000000})", Audience::Sfu, none, "ok"},
        {R"({"uid":"u","rid":"r","nbf":1800000001})", Audience::Sfu, none, "token is not yet valid; PT1S too early"},
        {R"({"uid":"u","rid":"r","nbf":1800003600})", Audience::Sfu, none, "token is not yet valid; PT3600S too early"},
        {R"({"uid":"u","rid":"r","nbf":1800000010})", Audience::Sfu, Duration::seconds(10), "ok"},
        {R"({"uid":"u","rid":"r","nbf":1800000011,"exp":1})", Audience::Sfu, Duration::seconds(10),
         "token is not yet valid; PT11S too early"},
        {R"({"uid":"u","rid":"r","exp":1800000000})", Audience::Sfu, none, "token has expired; P0D too late"},
        {R"({"uid":"u","rid":"r","exp":1799999999})", Audience::Sfu, none, "token has expired; PT1S too late"},
        {R"({"uid":"u","rid":"r","exp":1800000001})", Audience::Sfu, none, "ok"},
        {R"({"uid":"u","rid":"r","exp":1799999995})", Audience::Sfu, Duration::seconds(10), "ok"},
        {R"({"uid":"u","rid":"r","exp":1799999990})", Audience::Sfu, Duration::seconds(10),
         "token has expired; PT10S too late"},
        {R"({"uid":"u","rid":"r","exp":1800000005})", Audience::Sfu, Duration::seconds(-5),
         "token has expired; -PT5S too late"},
        {R"({"uid":"u","rid":"r","tsp":1,"exp":9999999999})", Audience::Sfu, none, "ok"},
    };
    // Rows with several bad claims show the reporting order. Subject beats audience and expiry,
    // audience beats not-before, and not-before beats expiry. Missing sub and aud pass. An aud
    // array fails JSON parsing when it holds "connect". nbf equal to now passes. exp equal to now
    // fails with P0D, so exp must lie strictly after now. Leeway widens both bounds, yet the
    // reported amount is the raw difference: exp 1799999990 with 10 s leeway reports PT10S. A
    // negative leeway yields a negative duration such as -PT5S.
    for (const auto& c : cases) {
        std::string t = token_encode(key().key_id, key().signer, c.claims);
        EXPECT_EQ(decode_error(t, ClaimChecks{c.audience, c.leeway}), c.error) << c.claims;
        EXPECT_EQ(decode_error(t, AllChecks{c.audience, false, c.leeway, key_map()}), c.error) << c.claims;
        // Claim failures do not involve the signature, so SignatureCheck alone accepts these
        // validly signed tokens.
        if (c.error.starts_with("token has") || c.error.starts_with("token is")) {
            EXPECT_EQ(decode_error(t, SignatureCheck{false, key_map()}), "ok") << c.claims;
        }
    }

    // Fractions of a second show in the durations.
    std::string t = token_encode(std::nullopt, SigningKey::none(), R"({"uid":"u","rid":"r","exp":1800000000})");
    // now is half a second past exp: 1800000000 s plus 500000000 ns gives PT0.5S.
    EXPECT_EQ(decode_error(t, ClaimChecks{Audience::Sfu, {}}, *Timestamp::from_unix(1'800'000'000, 500'000'000)),
              "token has expired; PT0.5S too late");

    // Signature before claims: a bad signature on an expired token reports the signature,
    // and without signature checks a bad signature is never seen.
    std::string expired = token_encode(key().key_id, key().signer, R"({"uid":"u","rid":"r","exp":1})");
    // Changes the final signature character, so the signature no longer matches.
    expired.back() = expired.back() == 'A' ? 'Q' : 'A';
    EXPECT_EQ(decode_error(expired, AllChecks{Audience::Sfu, false, {}, key_map()}), "token has invalid signature");
    // With signatures skipped, the expiry error appears: 1800000000 - 1 = 1799999999 seconds late.
    EXPECT_EQ(decode_error(expired, ClaimChecks{Audience::Sfu, {}}), "token has expired; PT1799999999S too late");
}

// Passing std::nullopt as the time makes ClaimChecks use the real clock, so exp 1000 has passed
// and the far-future exp has not. NoChecks accepts the expired token, since it never compares
// claim times.
TEST(TokenDecode, ClockIsReadOnlyWithoutAGivenTime) {
    std::string past = token_encode(std::nullopt, SigningKey::none(), R"({"uid":"u","rid":"r","exp":1000})");
    std::string future = token_encode(std::nullopt, SigningKey::none(), R"({"uid":"u","rid":"r","exp":253402300799})");
    EXPECT_TRUE(decode_error(past, ClaimChecks{Audience::Sfu, {}}, std::nullopt).starts_with("token has expired; PT"));
    EXPECT_EQ(decode_error(future, ClaimChecks{Audience::Sfu, {}}, std::nullopt), "ok");
    EXPECT_EQ(decode_error(past, NoChecks{}, std::nullopt), "ok");
}

TEST(TokenError, EveryText) {
    struct Case {
        TokenError e;
        const char* text;
    };
    const Case cases[] = {
        {TokenError::simple(K::BadFormat), "token is not formatted correctly"},
        {TokenError::base64(Base64Error{Base64Error::Kind::InvalidLength, 0, 5}),
         "token contains invalid base64 encoding (Invalid input length: 5)"},
        {TokenError::base64(Base64Error{Base64Error::Kind::InvalidLastSymbol, 104, 1}),
         "token contains invalid base64 encoding (Invalid last symbol 104, offset 1.)"},
        {TokenError::json(JsonError{"boom", 2, 3}), "token contains invalid json (boom at line 2 column 3)"},
        {TokenError::simple(K::UnsupportedAlgorithm), "algorithm used for signing the token is not supported"},
        {TokenError::simple(K::UnknownKeyId), "token with unknown key id"},
        {TokenError::simple(K::InvalidSignature), "token has invalid signature"},
        {TokenError::simple(K::InvalidSubject), "token has invalid subject"},
        {TokenError::simple(K::InvalidAudience), "token has invalid audience"},
        {TokenError{K::NotYetValid, Duration::seconds(90)}, "token is not yet valid; PT90S too early"},
        {TokenError{K::Expired, Duration::from_parts(0, 1000)}, "token has expired; PT0.000001S too late"},
    };
    // Base64 errors show either an input length or a symbol with its offset, and JSON errors show
    // line and column. The second argument of Duration::from_parts counts nanoseconds, so 1000
    // prints as PT0.000001S.
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
}
