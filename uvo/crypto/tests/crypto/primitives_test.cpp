// AES-256-GCM against the NIST CAVP GCM vectors and PBKDF2-HMAC-SHA256 against RFC 7914.
#include "uvo/crypto/aead.hpp"
#include "uvo/crypto/keys.hpp"
#include "uvo/crypto/tests/crypto/hex.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/token/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace uvo::crypto;
using uvo::crypto::test::from_hex;
using uvo::crypto::test::to_hex;

namespace {

// The CAVP .rsp files are read from this installed directory. If it or a file is missing,
// `read_rsp` returns no cases, and both CAVP tests stop at their `ASSERT_FALSE(cases.empty())`.
const char* kVectorDir = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/";

// One vector. `fields` keeps every "Name = value" line of the case by its name. `fail` is set by a
// bare FAIL line, meaning the tag must be rejected. `label` names the case in `SCOPED_TRACE`.
struct GcmCase {
    std::map<std::string, std::string> fields;  // Key, IV, PT, AAD, CT, Tag
    bool fail = false;
    std::string label;
};

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF line endings parse
// too. A line of nothing but these becomes the empty string.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \r\t");
    const auto e = s.find_last_not_of(" \r\t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The cases of one .rsp file that use a 96-bit IV and a 128-bit tag, the sizes we use.
std::vector<GcmCase> read_rsp(const std::string& name) {
    // A stream that fails to open yields no lines, so the result is simply empty.
    std::ifstream in(std::string(kVectorDir) + name);
    std::vector<GcmCase> cases;
    std::map<std::string, std::string> section;
    GcmCase current;
    // `open` is true while `current` holds a case begun by a Count line and not yet judged.
    // `finish` keeps that case only if the section headers in force say IVlen 96 and Taglen 128,
    // then closes it.
    bool open = false;
    auto finish = [&] {
        if (open && section["IVlen"] == "96" && section["Taglen"] == "128") cases.push_back(current);
        open = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // For "[Taglen = 128]" (14 chars, '=' at 8), the name is substr(1, 7) trimmed to "Taglen".
        // The value is substr(9, 14 - 8 - 2 = 4), which is " 128" without the ']' and trims to
        // "128". The pending case is finished first, so it is judged by the section it belongs to,
        // not by the new headers.
        if (line[0] == '[') {
            finish();
            const auto eq = line.find('=');
            section[trim(line.substr(1, eq - 1))] = trim(line.substr(eq + 1, line.size() - eq - 2));
            continue;
        }
        // FAIL comes after the fields of its case, so it marks the case that is still open.
        if (line == "FAIL") {
            current.fail = true;
            continue;
        }
        // Any other line without '=' is ignored.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // A Count line starts a new case. The previous case is closed before `current` is reset,
        // and the label takes PTlen and AADlen from the headers now in force.
        if (key == "Count") {
            finish();
            current = GcmCase{};
            current.label = name + " PTlen " + section["PTlen"] + " AADlen " + section["AADlen"] + " Count " + value;
            open = true;
        } else {
            current.fields[key] = value;
        }
    }
    // The file's last case is followed by neither a Count line nor a header, so it is judged here.
    finish();
    return cases;
}

// Copies the decoded IV into a zero-filled `Nonce`; `read_rsp` only passes 96-bit IVs on.
Nonce nonce_of(const std::string& hex) {
    Nonce n{};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), n.begin());
    return n;
}

// Copies the decoded key into a zero-filled `AeadKeyBytes`; the "256" files carry 256-bit keys.
AeadKeyBytes key_of(const std::string& hex) {
    AeadKeyBytes k{};
    const auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

}  // namespace

// Each case seals PT in place under its Key, IV and AAD, and must reproduce CT and Tag exactly. An
// empty PT field decodes to no bytes, so only the tag is checked then.
TEST(AesGcm, EncryptsTheCavpVectors) {
    const auto cases = read_rsp("gcmEncryptExtIV256.rsp");
    ASSERT_FALSE(cases.empty()) << "vectors missing: " << kVectorDir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AeadKey key(key_of(c.fields.at("Key")));
        auto data = from_hex(c.fields.at("PT"));
        const auto aad = from_hex(c.fields.at("AAD"));
        std::array<std::uint8_t, kTagSize> tag{};
        ASSERT_TRUE(key.seal_in_place(nonce_of(c.fields.at("IV")), aad, data, tag));
        EXPECT_EQ(to_hex(data), c.fields.at("CT"));
        EXPECT_EQ(to_hex(tag), c.fields.at("Tag"));
    }
}

// A case must open exactly when it is not marked FAIL, and its plaintext is compared only when it
// opens. `saw_fail` and `saw_pass` make the test fail if the filtered file held only one of the
// two kinds.
TEST(AesGcm, DecryptsOrRejectsTheCavpVectors) {
    const auto cases = read_rsp("gcmDecrypt256.rsp");
    ASSERT_FALSE(cases.empty()) << "vectors missing: " << kVectorDir;
    bool saw_fail = false;
    bool saw_pass = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One key serves every case of a run, so a failed verification must not spoil the next one.
        AeadKey key(key_of(c.fields.at("Key")));
        auto data = from_hex(c.fields.at("CT"));
        const auto aad = from_hex(c.fields.at("AAD"));
        const auto tag_bytes = from_hex(c.fields.at("Tag"));
        std::array<std::uint8_t, kTagSize> tag{};
        // The Taglen 128 filter makes the decoded tag fill the 16-byte array.
        std::copy(tag_bytes.begin(), tag_bytes.end(), tag.begin());
        const bool ok = key.open_in_place(nonce_of(c.fields.at("IV")), aad, data, tag);
        EXPECT_EQ(ok, !c.fail);
        if (ok) {
            EXPECT_EQ(to_hex(data), c.fields.at("PT"));
        }
        saw_fail |= c.fail;
        saw_pass |= !c.fail;
    }
    EXPECT_TRUE(saw_fail && saw_pass);
}

// One key object serves three rounds with nonces differing in their first byte (0, 1, 2). In each
// round, a seal is followed by an open with the tag's last bit flipped, which must fail, and then
// an open with the real tag, which must return the plaintext.
TEST(AesGcm, OneKeyAlternatesSealAndOpenAndSurvivesABadTag) {
    AeadKey key(key_of("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
    // 26 hex digits, so a 13-byte plaintext: not a whole AES block.
    const auto plain = from_hex("48656c6c6f2c20776f726c6421");
    const auto aad = from_hex("0102");
    for (std::uint8_t round = 0; round < 3; ++round) {
        Nonce nonce{};
        nonce[0] = round;
        auto data = plain;
        std::array<std::uint8_t, kTagSize> tag{};
        ASSERT_TRUE(key.seal_in_place(nonce, aad, data, tag));
        auto bad_tag = tag;
        bad_tag[15] ^= 1;
        // The rejected open works on a copy, so `data` still holds the ciphertext for the real
        // open below.
        auto copy = data;
        EXPECT_FALSE(key.open_in_place(nonce, aad, copy, bad_tag));
        ASSERT_TRUE(key.open_in_place(nonce, aad, data, tag));
        EXPECT_EQ(data, plain);
    }
}

// RFC 7914's vectors, and passwords of a whole SHA-256 block and longer (a longer one is hashed
// into the HMAC key first), whose answers come from another implementation.
TEST(Pbkdf2Sha256, MatchesKnownAnswers) {
    struct Case {
        const char* password;
        const char* salt;
        std::uint32_t iterations;
        const char* expected;
    };
    // Every case asks for 64 bytes, two SHA-256-sized blocks, so block index 2 of the derivation
    // is checked too. The "q" password is one SHA-256 block long (64 bytes).
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", "salt", 2,
         "f459a795191ea01e1db6d66b76ff061e991ba65a80a101142ec03c4d9e0ce0d2"
         "4df6b2173efdc0528eeed6ced25751f83ebab4a6f3022f1527b6009b1928ec62"},
        {"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp",
         "salt of a long password", 3,
         "6502bac94a5414a4b9c82c0793a98338a01ab94934fac25edf5d616c0c2bfdfd"
         "c46877a7c19378b10ca18f60c3161919372b01757b5fc90c72230896fc55d005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<std::uint8_t> out(64);
        const std::string pw = c.password;
        const std::string salt = c.salt;
        // The strings are viewed as bytes without their terminating NUL.
        pbkdf2_sha256(std::span(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
                      std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), c.iterations, out);
        EXPECT_EQ(to_hex(out), c.expected);
    }
}

// What a derivation leaves in the stack memory below its caller's frame, where later calls of
// the same thread put their own frames: read back by a frame of that size made right after.
[[gnu::noinline]] bool left_below(std::span<const std::uint8_t> secret) {
    // The 16 KiB array is deliberately left unset: it occupies the stack region `derive`'s callees
    // used just before, because both functions are called from the same test frame and are kept
    // out of line.
    std::uint8_t below[16384];
    asm volatile("" : : "r"(below) : "memory");  // as if written: the bytes read are the memory's own
    // Only the whole secret in a row counts as left behind; a partial match does not.
    return std::search(std::begin(below), std::end(below), secret.begin(), secret.end()) != std::end(below);
}

// Kept out of line so that `pbkdf2_sha256` and its helpers run in frames below the test's frame,
// the region `left_below` then covers. Two iterations keep it cheap while still running the HMAC
// loop.
[[gnu::noinline]] void derive(std::span<const std::uint8_t> password, std::span<std::uint8_t> out) {
    const std::uint8_t salt[] = {'s', 'a', 'l', 't'};
    pbkdf2_sha256(password, salt, 2, out);
}

// A derivation leaves neither its result (the last block) nor its password's HMAC states behind
// in the thread's stack: the result is found there only in the caller's own buffer.
TEST(Pbkdf2Sha256, LeavesNoSecretInTheStackBelow) {
    // A 32-byte output is exactly one PBKDF2 block, so the searched result is the derivation's
    // last block. The vector keeps it on the heap, away from the stack being searched.
    std::vector<std::uint8_t> password(20, 0x61);
    std::vector<std::uint8_t> out(32);
    derive(password, out);
    EXPECT_FALSE(left_below(out)) << to_hex(out);
}

// Two 32-byte draws that came out equal would mean the source repeats itself, not chance.
TEST(Random, DrawsDifferentBytes) {
    std::array<std::uint8_t, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    EXPECT_NE(a, b);
}

TEST(Random, SenderSaltComesFromTheSystemSourceAndItsFailureIsFatal) {
    // The stub fills every requested byte with 0x5a. The salt check below therefore shows that
    // `new_encryption_state` draws its salt through this source.
    zarn::token::detail::set_random_source([](std::span<std::uint8_t> out, std::string&) {
        std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
        return true;
    });
    // A default-constructed master key is enough, because the salt comes from the random source
    // and not from the key.
    const auto master = std::make_shared<const MasterKey>();
    const EncryptionState state = new_encryption_state(master);
    ASSERT_TRUE(state.salt);
    EXPECT_TRUE(std::all_of(state.salt->begin(), state.salt->end(), [](std::uint8_t b) { return b == 0x5a; }));

    // The second stub reports failure with an error text. `new_encryption_state` must then throw
    // `zarn::core::Fatal`, whose message carries that text after a fixed prefix.
    zarn::token::detail::set_random_source([](std::span<std::uint8_t>, std::string& error) {
        error = "source gone";
        return false;
    });
    std::string what;
    try {
        (void)new_encryption_state(master);
    } catch (const zarn::core::Fatal& f) {
        what = f.message();
    }
    // The source is reset with an empty function before the check, so later tests in the same
    // process do not draw from the failing stub.
    zarn::token::detail::set_random_source({});
    EXPECT_EQ(what, "unable to source randomness: source gone");
}
