// Reading the audio path's environment switches.
#pragma once

#include "zarn/common/core/utf8.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace uvo::audio {

// The value of an environment variable when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using zarn::core::is_utf8;

}  // namespace uvo::audio
