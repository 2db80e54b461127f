/*
 * Unit tests of the TLS configuration helpers, each calling them directly without any network.
 * build_tls_config turns two flags into a verifier kind and fills settings that do not depend on
 * them; judge_certificate turns a GnuTLS verification status bitmask into either no verdict (the
 * certificate passes) or a message; is_ip_literal tells address strings from host names.
 */
#include "zarn/common/quic/tls.hpp"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

namespace zarn::quic {
namespace {

// The no_verify flag wins over ignore_hostname: both rows with no_verify set expect NoVerifier,
// and the debug text must match exactly.
TEST(BuildTlsConfig, FlagsChooseTheVerifier) {
    struct Case {
        bool no_verify, ignore_hostname;
        VerifierKind kind;
        const char* debug;
    };
    const Case cases[] = {
        {true, false, VerifierKind::NoVerifier, "NoVerifier"},
        {true, true, VerifierKind::NoVerifier, "NoVerifier"},
        {false, true, VerifierKind::IgnoreHostname, "IgnoreHostname { verifier: TrustStoreVerifier }"},
        {false, false, VerifierKind::Platform, "TrustStoreVerifier"},
    };
    for (const auto& c : cases) {
        auto config = build_tls_config({"h3"}, c.no_verify, c.ignore_hostname);
        EXPECT_EQ(config.verifier, c.kind);
        EXPECT_EQ(config.verifier_debug(), c.debug);
    }
}

// The two configurations differ in ALPN list and verifier flag, so the settings checked in the
// loop are shown not to depend on either.
TEST(BuildTlsConfig, FixedSettingsAndSharedKeyLog) {
    auto quic = build_tls_config({"h3"}, true, false);
    auto gateway = build_tls_config({"http/1.1"}, false, false);
    EXPECT_EQ(quic.alpn, std::vector<std::string>{"h3"});
    EXPECT_EQ(gateway.alpn, std::vector<std::string>{"http/1.1"});
    auto two = build_tls_config({"a", "b"}, false, false);
    EXPECT_EQ(two.alpn, (std::vector<std::string>{"a", "b"})) << "the list keeps its order";
    for (const auto* c : {&quic, &gateway}) {
        EXPECT_TRUE(c->enable_sni);
        EXPECT_FALSE(c->client_auth);
        EXPECT_TRUE(c->versions.tls13);
        EXPECT_TRUE(c->versions.tls12);
        // Compares the addresses of the key log objects, so every configuration must hold the very
        // same instance, not merely an equal one.
        EXPECT_EQ(c->key_log.get(), noop_key_log().get()) << "one key log shared by every configuration";
    }
}

TEST(NoVerifier, AdvertisesThirteenSchemesInOrder) {
    const auto& s = no_verifier_schemes();
    const uint16_t codes[] = {0x0201, 0x0203, 0x0401, 0x0403, 0x0501, 0x0503, 0x0601,
                              0x0603, 0x0804, 0x0805, 0x0806, 0x0807, 0x0808};
    // Each advertised code is compared with the table entry at the same position, and the scheme
    // name is printed so that a failure shows which entry is out of place.
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].code, codes[i]) << s[i].name;
    EXPECT_EQ(s.front().name, "rsa_pkcs1_sha1");
    EXPECT_EQ(s.back().name, "ed448");
}

// Statuses combine GNUTLS_CERT_INVALID with reason bits; IgnoreHostname must pass only when
// UNEXPECTED_OWNER is the sole reason, so name | EXPIRED still fails.
TEST(JudgeCertificate, OnlyTheNameMismatchAloneIsForgivenByIgnoreHostname) {
    const unsigned invalid = GNUTLS_CERT_INVALID;
    const unsigned name = invalid | GNUTLS_CERT_UNEXPECTED_OWNER;
    const unsigned untrusted = invalid | GNUTLS_CERT_SIGNER_NOT_FOUND;
    const unsigned expired = invalid | GNUTLS_CERT_EXPIRED;
    struct Case {
        VerifierKind kind;
        unsigned status;
        bool passes;
    };
    const Case cases[] = {
        {VerifierKind::NoVerifier, untrusted | expired | GNUTLS_CERT_UNEXPECTED_OWNER, true},
        {VerifierKind::IgnoreHostname, 0, true},
        {VerifierKind::IgnoreHostname, name, true},
        {VerifierKind::IgnoreHostname, untrusted, false},
        {VerifierKind::IgnoreHostname, expired, false},
        {VerifierKind::IgnoreHostname, name | GNUTLS_CERT_EXPIRED, false},
        {VerifierKind::Platform, 0, true},
        {VerifierKind::Platform, name, false},
        {VerifierKind::Platform, untrusted, false},
    };
    for (const auto& c : cases) {
        auto verdict = judge_certificate(c.kind, c.status);
        // An empty verdict means the certificate passes; a present one must carry a non-empty
        // message.
        EXPECT_EQ(!verdict.has_value(), c.passes) << "status " << c.status;
        if (verdict) {
            EXPECT_FALSE(verdict->empty());
        }
    }
}

TEST(IpLiteral, TellsAddressesFromNames) {
    EXPECT_TRUE(is_ip_literal("127.0.0.1"));
    EXPECT_TRUE(is_ip_literal("::1"));
    EXPECT_FALSE(is_ip_literal("localhost"));
    // A string that starts with a dotted address but goes on is a name, not an address.
    EXPECT_FALSE(is_ip_literal("127.0.0.1.example"));
}

}  // namespace
}  // namespace zarn::quic
