// Byte strings shown as text.
#pragma once

#include "zarn/common/msgpack/decode_error.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace zarn::msgpack {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace zarn::msgpack
