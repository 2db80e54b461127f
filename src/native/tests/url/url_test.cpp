/*
 * Checks vesk::url's parse, its serializations and its error texts, and also gateway_url_text.
 * Most tests are tables of input and expected text run through check_table. It compares outcome(),
 * which is the href of a successful parse or the message() of its error, so a refusal is matched
 * by its text and not by its enum value. The other tests read Url fields and port_or_default()
 * directly. A round-trip test parses each href again and expects it back unchanged.
 */
#include "src/native/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace vesk::url;

namespace {

// The serialization of a successful parse, or the error's text.
std::string outcome(std::string_view input) {
    auto r = parse(input);
    // The Result's boolean test picks the branch, and on failure the enum becomes its fixed text,
    // so table entries must spell the message() strings exactly.
    return r ? r->href() : std::string(message(r.error()));
}

struct Case {
    const char* input;
    const char* expected;  // href, or the error text
};

void check_table(std::initializer_list<Case> cases) {
    // EXPECT_EQ, unlike ASSERT, lets the loop continue after a mismatch, so one run reports every
    // failing row, each tagged with its input.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

// The host parser's examples of the URL standard, each inside an http URL.
TEST(UrlHosts, StandardHostExamples) {
    // "0x" is a hex prefix with no digits after it, which ipv4_number reads as 0, giving 0.0.0.0.
    // "09" is all digits, so the host counts as ending in a number, but after its leading zero the
    // octal reader meets 9 and refuses it. "example.255" fails the same way, because only the last
    // label decides that the whole host must be an address. A bracketed host must end in a literal
    // ']' and is not percent-decoded, so "%5D" and "%31" are refused.
    check_table({
        {"http://EXAMPLE.COM", "http://example.com/"},
        {"http://example%2Ecom", "http://example.com/"},
        {"http://fa\xC3\x9F.ExAmPlE", "http://xn--fa-hia.example/"},
        {"http://0", "http://0.0.0.0/"},
        {"http://%30", "http://0.0.0.0/"},
        {"http://0x", "http://0.0.0.0/"},
        {"http://0xffffffff", "http://255.255.255.255/"},
        {"http://[0:0::1]", "http://[::1]/"},
        {"http://[0:0::1%5D", "invalid IPv6 address"},
        {"http://[0:0::%31]", "invalid IPv6 address"},
        {"http://09", "invalid IPv4 address"},
        {"http://example.255", "invalid IPv4 address"},
        {"http://example^example", "invalid domain character"},
    });
}

TEST(UrlHosts, Ipv4NumberForms) {
    check_table({
        {"http://192.0.2.1/", "http://192.0.2.1/"},
        {"http://0x7F.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://127.0.0x0.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://1.65536/", "http://1.1.0.0/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.0x100/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://1.2.3.08/", "invalid IPv4 address"},
        {"http://99999999999999999999999/", "invalid IPv4 address"},
        // Only a last label that is a number makes an address.
        {"http://1.2.3.x/", "http://1.2.3.x/"},
        {"http://0x.example/", "http://0x.example/"},
    });
}

TEST(UrlHosts, Ipv6) {
    check_table({
        {"http://[2001:db8::1]/", "http://[2001:db8::1]/"},
        {"http://[2001:DB8:0:0:0:0:2:1]/", "http://[2001:db8::2:1]/"},
        {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
        {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
        {"http://[::ffff:192.0.2.128]/", "http://[::ffff:c000:280]/"},
        {"http://[::1.2.3.4]:8080/", "http://[::102:304]:8080/"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[::1::]/", "invalid IPv6 address"},
        {"http://[1::2:]/", "invalid IPv6 address"},
        {"http://[:1]/", "invalid IPv6 address"},
        {"http://[12345::]/", "invalid IPv6 address"},
        {"http://[1.2.3.4]/", "invalid IPv6 address"},
        {"http://[::1.2.3.04]/", "invalid IPv6 address"},
        {"http://[::1.2.3]/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", "invalid IPv6 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[]/", "invalid IPv6 address"},
        {"foo://[::1]/", "foo://[::1]/"},
    });
}

TEST(UrlHosts, DomainsAndOpaqueHosts) {
    // Special hosts are percent-decoded before checking, so "%41" becomes "A" and then "a". "%25"
    // decodes to a '%', which is then forbidden, and "%zz" stays undecoded and is refused for its
    // '%'. Opaque hosts are never decoded and keep their '%' and case, yet they share the
    // forbidden list that rejects ' ' and '^'.
    check_table({
        {"http://example.com./", "http://example.com./"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://a b/", "invalid domain character"},
        {"http://a%20b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://%zz/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://a|b/", "invalid domain character"},
        {"http://xn--nxasmq6b.example/", "http://xn--nxasmq6b.example/"},
        {"http://XN--NXASMQ6B.example/", "http://xn--nxasmq6b.example/"},
        // An ASCII domain is only lowercased, whatever its "xn--" labels hold.
        {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
        {"http://xn--/", "http://xn--/"},
        {"http://\xC3\xBC.example/", "http://xn--tda.example/"},
        {"http://%C3%BC.example/", "http://xn--tda.example/"},
        // Opaque hosts of other schemes keep case and percent-encode what is not ASCII.
        {"sc://EXample/", "sc://EXample/"},
        {"sc://\xC3\xB1/", "sc://%C3%B1/"},
        {"sc://%41/", "sc://%41/"},
        {"sc://a b/", "invalid domain character"},
        {"sc://a^b/", "invalid domain character"},
        {"sc://", "sc://"},
        {"sc:///x", "sc:///x"},
    });
}

// Domains with code points beyond ASCII, mapped by UTS #46 (non-transitional, no STD3 rules):
// the standard's own examples of international names first.
TEST(UrlHosts, InternationalDomains) {
    // Each row compares the whole href, so the mapping, the label joining and the Punycode all
    // show in one string. The mapped-digit row works because parse_host maps the domain before
    // asking whether its last label is a number. A refused mapping always surfaces as the single
    // invalid international domain name text.
    check_table({
        {"http://\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1/", "http://xn--kgbechtv/"},
        {"http://example.\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1/", "http://example.xn--kgbechtv/"},
        {"http://sub.example.\xD8\xA5\xD8\xAE\xD8\xAA\xD8\xA8\xD8\xA7\xD8\xB1/", "http://sub.example.xn--kgbechtv/"},
        // Non-transitional: "\xC3\x9F" stays itself; the mapping lowercases and folds width.
        {"https://stra\xC3\x9F" "e.example:8443/c", "https://xn--strae-oqa.example:8443/c"},
        {"http://\xC3\x9C" "BER.Example/", "http://xn--ber-goa.example/"},
        {"http://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com/",
         "http://example.com/"},
        {"http://\xC3\xBC\xE3\x80\x82x/", "http://xn--tda.x/"},    // ideographic full stop
        {"http://\xC3\xBC\xEF\xBC\x8Ex/", "http://xn--tda.x/"},    // fullwidth full stop
        {"http://u\xCC\x88.x/", "http://xn--tda.x/"},                // composed first
        {"http://a\xC2\xAD" "b.\xC3\xBC/", "http://ab.xn--tda/"},    // a soft hyphen is dropped
        {"http://%E6%97%A5%E6%9C%AC%E8%AA%9E.jp/", "http://xn--wgv71a119e.jp/"},
        // Mapped digits make an IPv4 address.
        {"http://\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92"
         "\xEF\xBC\x95\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91/",
         "http://192.168.0.1/"},
        // Refusals keep the parser's texts.
        {"http://\xC3\xBC.xn--a/", "invalid international domain name"},          // bad Punycode
        {"http://\xE2\x80\x8C.example/", "invalid international domain name"},   // joiner out of context
        {"http://\xCC\x81" "a.example/", "invalid international domain name"},   // leading combining mark
        {"http://\xEF\xBF\xBD.example/", "invalid international domain name"},  // disallowed code point
        {"http://%FF.\xC3\xBC/", "invalid international domain name"},           // not UTF-8
        {"http://%C2%AD/", "invalid international domain name"},                  // nothing left
        {"http://\xC3\xBC b.example/", "invalid domain character"},
        {"http://\xC3\xBC%00.example/", "invalid domain character"},
        {"http://\xC3\xBC%25.example/", "invalid domain character"},
        {"http://\xC3\xBC^x.example/", "invalid domain character"},
        // A fullwidth "<" maps to "<", which libidn2 refuses inside a label before the
        // forbidden code point check could.
        {"http://\xEF\xBC\x9Cx\xC3\xBC/", "invalid international domain name"},
    });
}

TEST(UrlHosts, EmptyHosts) {
    check_table({
        {"https://", "empty host"},
        {"http:///", "empty host"},
        {"http://:80/", "empty host"},
        {"http://user@/", "empty host"},
        {"http://user:pw@:1/", "empty host"},
        {"ws://?x", "empty host"},
        {"sc://:80/", "empty host"},
        {"sc://user@/", "empty host"},
        {"http://@www.example.com", "http://www.example.com/"},
    });
}

TEST(UrlPorts, StandardPortRules) {
    // A port equal to the scheme's default_port is stored as absent, so href omits it; "00080"
    // reads as 80. A scheme without a default keeps every port. The file scheme has no port state,
    // so "host:80" is read whole as the host and its ':' is a forbidden domain character.
    check_table({
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:00080/", "http://example.com/"},
        {"https://example.com:443", "https://example.com/"},
        {"ws://example.com:80", "ws://example.com/"},
        {"wss://example.com:443", "wss://example.com/"},
        {"ftp://example.com:21", "ftp://example.com/"},
        {"https://example.com:80", "https://example.com:80/"},
        {"sc://example.com:80", "sc://example.com:80"},
        {"http://example.com:8080/", "http://example.com:8080/"},
        {"http://example.com:0/", "http://example.com:0/"},
        {"http://example.com:65535/", "http://example.com:65535/"},
        {"http://example.com:/", "http://example.com/"},
        {"http://example.com:65536/", "invalid port number"},
        {"http://example.com:99999999999999999999/", "invalid port number"},
        {"http://example.com:8a/", "invalid port number"},
        {"http://example.com:-1/", "invalid port number"},
        {"http://example.com: 1/", "invalid port number"},
        {"sc://example.com:x", "invalid port number"},
        {"file://host:80/", "invalid domain character"},
    });
}

TEST(UrlSchemesAndPaths, Serialization) {
    // parse trims bytes up to space from both ends and drops every tab, newline and carriage
    // return anywhere, which is why "ex\nam\tple" joins up. Special schemes treat backslash as '/'
    // and skip any run of slashes after the scheme. "sc:/a/..//p" keeps an empty first segment, so
    // href prefixes "/." to stop "//p" reading as a host.
    check_table({
        {"HTTP://Example.COM", "http://example.com/"},
        {"  http://x.com/\t \n", "http://x.com/"},
        {"http://ex\nam\tple.com/a", "http://example.com/a"},
        {"https:example.com/x", "https://example.com/x"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"http://u:p@h:1/p?q#f", "http://u:p@h:1/p?q#f"},
        {"http://a b:c d@h/", "http://a%20b:c%20d@h/"},
        {"http://a@b@h/", "http://a%40b@h/"},
        {"http://:@h/", "http://h/"},
        {"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
        {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
        {"http://h/^{}`|", "http://h/%5E%7B%7D%60|"},
        {"sc:a b ?c", "sc:a b%20?c"},
        {"sc:a b #c", "sc:a b%20#c"},
        {"http://h/?'", "http://h/?%27"},
        {"sc://h/?'", "sc://h/?'"},
        {"mailto:User@Example.com", "mailto:User@Example.com"},
        {"sc:/.//p", "sc:/.//p"},
        {"sc:/a/..//p", "sc:/.//p"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://C|/x", "file:///C:/x"},
        {"file://localhost/etc", "file:///etc"},
        {"file:/x", "file:///x"},
        {"file:x", "file:///x"},
        {"file://host.example/x", "file://host.example/x"},
        {"", "relative URL without a base"},
        {"//example.com/", "relative URL without a base"},
        {"1http://x/", "relative URL without a base"},
        {"example.com/x", "relative URL without a base"},
        {"http//x", "relative URL without a base"},
    });
}

TEST(UrlParts, ComponentsAndDefaultPorts) {
    auto u = parse("https://user:pw@Gateway.Example:8443/connect/x?a=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, "gateway.example");
    EXPECT_EQ(u->host_kind, HostKind::Domain);
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->pathname(), "/connect/x");
    EXPECT_EQ(u->query, "a=1");
    EXPECT_EQ(u->fragment, "frag");

    // port is what the parse stored, and or_default is port_or_default(), which falls back to
    // default_port only when nothing was stored, so file and non-special schemes stay absent.
    struct PortCase {
        const char* input;
        std::optional<uint16_t> port;
        std::optional<uint16_t> or_default;
    };
    for (const PortCase& c : std::initializer_list<PortCase>{
             {"https://h", std::nullopt, 443},
             {"http://h", std::nullopt, 80},
             {"wss://h:9", 9, 9},
             {"ftp://h", std::nullopt, 21},
             {"file:///x", std::nullopt, std::nullopt},
             {"sc://h", std::nullopt, std::nullopt},
             {"sc://h:7", 7, 7},
         }) {
        auto p = parse(c.input);
        ASSERT_TRUE(p) << c.input;
        EXPECT_EQ(p->port, c.port) << c.input;
        EXPECT_EQ(p->port_or_default(), c.or_default) << c.input;
    }

    auto v6 = parse("http://[::1]:3000");
    ASSERT_TRUE(v6);
    // The IPv6 host text keeps its brackets, because href writes the host field as it is.
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->host_kind, HostKind::Ipv6);
    auto v4 = parse("http://0x7f000001");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host_kind, HostKind::Ipv4);
    // A non-special scheme not followed by '/' takes an opaque path, so no host is set and
    // pathname() returns the path text unsplit.
    auto opaque = parse("mailto:x@y");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(opaque->host);
    EXPECT_TRUE(opaque->has_opaque_path);
    EXPECT_EQ(opaque->pathname(), "x@y");
}

// The join's gateway text: with "://" anywhere it is used as given, else "https://" goes first.
TEST(GatewayUrl, SchemeDefaultAndJoinEdgeCases) {
    struct GatewayCase {
        const char* gateway;
        const char* expected;
    };
    for (const GatewayCase& c : std::initializer_list<GatewayCase>{
             {"gateway.example", "https://gateway.example/"},
             {"gateway.example:8443", "https://gateway.example:8443/"},
             {"127.0.0.1:3000", "https://127.0.0.1:3000/"},
             {"[::1]:3000/rpc", "https://[::1]:3000/rpc"},
             {"gateway.example/connect", "https://gateway.example/connect"},
             {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
             {"wss://gateway.example", "wss://gateway.example/"},
             {"custom+scheme://host:1/p", "custom+scheme://host:1/p"},
             {"", "empty host"},
             {":443", "empty host"},
             {"gateway.example:99999", "invalid port number"},
             {"gateway.example/path?next=://x", "relative URL without a base"},
         }) {
        // The join only adds a prefix, so the port range, empty host and other checks all fall to
        // parse. A "://" inside the query also counts, which leaves the last row without a scheme.
        EXPECT_EQ(outcome(gateway_url_text(c.gateway)), c.expected) << "gateway: " << c.gateway;
    }
    EXPECT_EQ(gateway_url_text("a"), "https://a");
    EXPECT_EQ(gateway_url_text("x://"), "x://");
}

// Re-parsing a serialization gives it back unchanged.
TEST(UrlParts, SerializationParsesToItself) {
    // Each input is rewritten by the first parse: a default port, dot segments, the "/." prefix, a
    // drive letter's '|', a compressed IPv6 address, a hex IPv4 address and a second '@'.
    for (const char* input : {"http://EXAMPLE.com:80/a/../b?c#d", "sc:/a/..//p", "sc://h", "file://C|/x",
                              "http://[0:0::1]:1/", "mailto:a b", "http://0x7F.1", "sc://%41:1/?x#y",
                              "http://a@b@c/", "file:///C:/../.."}) {
        auto first = parse(input);
        ASSERT_TRUE(first) << input;
        // Any href that parse would read differently fails here, for example a path starting "//"
        // written without the "/." prefix.
        auto again = parse(first->href());
        ASSERT_TRUE(again) << input;
        EXPECT_EQ(again->href(), first->href()) << input;
    }
}

}  // namespace
