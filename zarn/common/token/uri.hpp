// Absolute URIs of the form scheme://authority[/path][?query], as a media server's
// address is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::token {

struct HttpUri {
    std::string scheme;          // lower case
    std::string authority;       // [userinfo@]host[:port], as written
    std::string host;            // without brackets for an IPv6 literal
    std::optional<std::uint16_t> port;
    std::string path_and_query;  // "/" when the text has no path

    std::string text() const { return scheme + "://" + authority + path_and_query; }
    friend bool operator==(const HttpUri&, const HttpUri&) = default;
};

// Absent when the text is not such a URI (no scheme or authority, an empty host, a port
// that is not a number up to 65535, spaces, control or non-ASCII bytes, a fragment).
std::optional<HttpUri> parse_http_uri(std::string_view text);

}  // namespace zarn::token
