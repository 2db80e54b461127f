// Filling of "{}" text templates.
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

}  // namespace zarn::core
