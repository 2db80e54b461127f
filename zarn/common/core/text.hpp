// Filling of "{}" text templates, and quoting of text.
#pragma once

#include <fmt/format.h>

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

}  // namespace zarn::core
