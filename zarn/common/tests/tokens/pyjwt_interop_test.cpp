// Cross-checks with independent implementations: PyJWT and the cryptography package,
// run by the system's Python interpreter.
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace zarn::token;

namespace {

// Wraps the argument in single quotes and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so the shell passes it through unchanged; for example it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the check script and returns its output without the final newline.
std::string python(const std::vector<std::string>& args) {
    // The interpreter and script paths are quoted the same way as the arguments, since the whole
    // line is run by the shell.
    std::string cmd = quote(VESK_PYTHON) + " " + quote(PYJWT_CHECK_SCRIPT);
    for (const auto& a : args) cmd += " " + quote(a);
    // The pclose deleter closes the pipe on every return path. If popen fails, the expectation
    // records it, the read loop is skipped and an empty string is returned.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    EXPECT_TRUE(pipe);
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Writes two lowercase hex digits per byte, high nibble first; for example 0xA7 becomes "a7".
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Carries every optional claim plus an unknown extra object. nbf 1700000000 and exp 4102444800
// enclose the check time 1800000000 used below, and aud includes sfu, so strict Sfu checks can
// pass.
const std::string kPayload =
    R"({"uid":"user-7","cid":"c1","rid":["room-1","room-2"],"adr":"127.0.0.1:4433","aud":["sfu","gateway"],)"
    R"("sub":"connect","exp":4102444800,"nbf":1700000000,"tgs":["a"],"tsp":1700000000,"extra":{"n":[1,2]}})";

}  // namespace

TEST(PyJwtInterop, OurTokenVerifiesThere) {
    const std::string access_key = generate_access_key();
    auto parsed = *parse_access_key(access_key);
    const std::string public_key = *public_key_text(parsed.signer);
    const std::string token = token_encode(parsed.key_id, parsed.signer, kPayload);

    // On success the script prints JSON with the decoded header and claims; on a bad signature it
    // prints INVALID_SIGNATURE instead.
    auto out = nlohmann::json::parse(python({"verify", public_key, token}));
    EXPECT_EQ(out["claims"], nlohmann::json::parse(kPayload));
    EXPECT_EQ(out["header"], (nlohmann::json{{"alg", "EdDSA"}, {"kid", parsed.key_id}}));

    // Our key id is the fold of SHA-512 of the public key, as computed there.
    EXPECT_EQ(python({"keyid", public_key}), parsed.key_id);

    std::string tampered = token;
    // Changes the fifth signature character so the token no longer verifies.
    tampered[token.rfind('.') + 5] = tampered[token.rfind('.') + 5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(python({"verify", public_key, tampered}), "INVALID_SIGNATURE");
    const std::string other = *public_key_text(parse_access_key(generate_access_key())->signer);
    EXPECT_EQ(python({"verify", other, token}), "INVALID_SIGNATURE");
}

TEST(PyJwtInterop, TheirTokenVerifiesHereInTheStrictestMode) {
    const std::string access_key = generate_access_key();
    auto parsed = *parse_access_key(access_key);
    auto raw = *base64_decode(access_key, Base64Form::StandardCanonical);
    // The 32 bytes after the first byte of the decoded access key are passed as hex to the script
    // as the signing seed.
    const std::string seed = hex(std::span(raw).subspan(1, 32));
    const std::string token = python({"sign", seed, parsed.key_id, kPayload});
    // Exactly two dots means a three-part token came back rather than an error message from the
    // script.
    ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;

    const KeyMap keys{{parsed.key_id, parsed.signer}};
    const AllChecks strict{Audience::Sfu, false, Duration{}, keys};
    auto r = token_decode_verify(token, strict, Timestamp::from_unix(1'800'000'000));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->key_id, parsed.key_id);
    EXPECT_EQ(r->text, token);
    // Equal claims show the payload signed by the script reached the parser unchanged.
    EXPECT_EQ(r->claims, *read_claims(kPayload));

    std::string tampered = token;
    tampered[token.rfind('.') + 5] = tampered[token.rfind('.') + 5] == 'A' ? 'B' : 'A';
    auto bad = token_decode_verify(tampered, strict, Timestamp::from_unix(1'800'000'000));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "token has invalid signature");

    // A token signed with another seed under the same key id fails too.
    auto other = *base64_decode(generate_access_key(), Base64Form::StandardCanonical);
    // Same key id but a different seed must fail as an invalid signature, not as an unknown key
    // id.
    const std::string foreign = python({"sign", hex(std::span(other).subspan(1, 32)), parsed.key_id, kPayload});
    auto f = token_decode_verify(foreign, strict, Timestamp::from_unix(1'800'000'000));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().display(), "token has invalid signature");
}
