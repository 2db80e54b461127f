// Filling of "{}" text templates, quoting of text, and URLs as the events show them.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::core {

// Fills a runtime template whose placeholders are "{}". A template that does not
// fit its arguments gives the template itself rather than throwing.
template <class... Args>
std::string fill(std::string_view tmpl, const Args&... args) {
    try {
        return fmt::vformat(fmt::string_view(tmpl.data(), tmpl.size()), fmt::make_format_args(args...));
    } catch (const fmt::format_error&) {
        return std::string(tmpl);
    }
}

// Appends `text` as a JSON string: quotes, backslash escapes for '"' and '\\', and \u00XX for
// control characters and DEL; everything else (UTF-8 included) as it is.
inline void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// A URL as the diagnostic events show it: credentials before an "@" in its authority are
// left out, since they are a password, and so are its query and fragment, which may hold a key.
inline std::string url_for_events(std::string_view url) {
    const auto scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    url = url.substr(0, url.find_first_of("?#", authority_end));
    const std::size_t at = url.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at == std::string_view::npos || at < authority) return std::string(url);
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace zarn::core
