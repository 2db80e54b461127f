// Absolute URLs as the gateway needs them, parsed by the rules of the WHATWG URL Standard's
// basic URL parser (no base URL, no state override): scheme, the special schemes with their
// default ports, credentials, hosts (domains, IPv4 in all its number forms, IPv6, opaque hosts
// of other schemes), port, path, query and fragment.
//
// Domains: an ASCII one is lowercased; one with other code points (also after percent-decoding)
// is mapped to ASCII by UTS #46, non-transitional, through libidn2 ("fa\u00DF.example" becomes
// "xn--fa-hia.example"). libidn2 also applies the IDNA2008 checks, so a few names that the
// standard maps are refused (symbols such as emoji, labels over 63 bytes, a hyphen at either end
// of a label); every refusal is an invalid international domain name. Then a domain holding a
// forbidden code point is refused.
//
// No I/O and no state. Errors carry the short texts that the join shows inside
// "invalid gateway URL: {}".
#pragma once

#include "zarn/common/core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::url {

enum class UrlError {
    EmptyHost,
    InvalidInternationalDomainName,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    Overflow,
};

// The display text of an error ("empty host", "invalid port number", ...).
std::string_view message(UrlError e);

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
    std::string scheme;
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    // The serialized host (IPv6 in brackets); absent for URLs without an authority.
    std::optional<std::string> host;
    HostKind host_kind = HostKind::Empty;
    // The port when it is not the scheme's default.
    std::optional<uint16_t> port;
    // Either the path segments, or one opaque path text ("mailto:x" has "x").
    bool has_opaque_path = false;
    std::vector<std::string> path;
    std::string opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The URL's serialization.
    std::string href() const;
    // The path as it appears in the serialization ("/a/b", or the opaque path).
    std::string pathname() const;
    // The port, or the scheme's default port; absent for schemes without one and no port.
    std::optional<uint16_t> port_or_default() const;
    bool is_special() const;
};

zarn::core::Result<Url, UrlError> parse(std::string_view input);

// The default port of a special scheme (absent for "file" and every other scheme).
std::optional<uint16_t> default_port(std::string_view scheme);

// A gateway given without a scheme: text holding "://" anywhere is used as given, anything
// else gets "https://" in front.
std::string gateway_url_text(std::string_view gateway);

}  // namespace vesk::url
