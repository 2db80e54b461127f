/*
 * Parses absolute URI text into an HttpUri by checking each byte. parse_http_uri first splits the
 * text into a scheme, an authority and a tail. It then checks the userinfo, host, port and tail
 * with the character-class helpers. all_of_with_escapes lets %XX escapes through in the userinfo,
 * a non-bracketed host and the tail, and parse_port bounds the port. Any failed check returns
 * nullopt, so a partly filled HttpUri is never returned.
 */
#include "zarn/common/token/uri.hpp"

#include <cctype>
#include <string_view>

namespace zarn::token {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every byte is allowed by `ok`, or starts a %XX escape.
template <class Pred>
bool all_of_with_escapes(std::string_view s, Pred ok) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both characters after '%' must exist: for "%4" at i=0, 0+2 >= 2 rejects it, while
            // "%41" goes on to the hex check.
            if (i + 2 >= s.size()) return false;
            if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (!ok(s[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Allowing at most five digits keeps v below 100000, so the unsigned arithmetic cannot
    // overflow. "00080" gives 80, but "000080" is rejected.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

std::optional<HttpUri> parse_http_uri(std::string_view text) {
    HttpUri uri;
    std::size_t colon = text.find("://");
    // The scheme is everything before the first "://", and it must start with a letter.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        uri.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = text.substr(colon + 3);
    std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    // The tail keeps its leading '/' or '?'. Any '#' in it rejects the whole text.
    if (authority.empty() || tail.find('#') != std::string_view::npos) return std::nullopt;

    std::string_view hostport = authority;
    // The split is at the last '@'. userinfo_ok excludes '@', so an earlier '@' makes the userinfo
    // check fail.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        auto userinfo_ok = [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; };
        if (!all_of_with_escapes(authority.substr(0, at), userinfo_ok)) return std::nullopt;
        hostport = authority.substr(at + 1);
    }
    std::string_view host, port;
    bool has_port = false;
    if (!hostport.empty() && hostport[0] == '[') {
        std::size_t close = hostport.find(']');
        // close == 1 rejects "[]". After ']', only ":port" may follow.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        host = hostport.substr(1, close - 1);
        for (char c : host)
            if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            has_port = true;
            port = after.substr(1);
        }
    } else {
        // Splitting at the last ':' means "h:" sets has_port with an empty port, which parse_port
        // rejects. host_ok excludes ':', so "a:b:80" fails.
        std::size_t c = hostport.rfind(':');
        host = hostport.substr(0, c);
        if (c != std::string_view::npos) {
            has_port = true;
            port = hostport.substr(c + 1);
        }
        auto host_ok = [](char ch) { return is_unreserved(ch) || is_sub_delim(ch); };
        if (!all_of_with_escapes(host, host_ok)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    if (has_port) {
        uri.port = parse_port(port);
        if (!uri.port) return std::nullopt;
    }
    auto path_ok = [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?'; };
    if (!all_of_with_escapes(tail, path_ok)) return std::nullopt;

    uri.authority = std::string(authority);
    uri.host = std::string(host);
    uri.path_and_query = tail.empty() ? "/" : (tail[0] == '?' ? "/" + std::string(tail) : std::string(tail));
    return uri;
}

}  // namespace zarn::token
