/*
 * Reads an environment variable, keeping its value only when it is set and is valid UTF-8.
 */
#include "uvo/audio/env.hpp"

#include <cstdlib>

namespace uvo::audio {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace uvo::audio
