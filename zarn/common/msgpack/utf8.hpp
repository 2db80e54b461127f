// Byte strings shown as text.
#pragma once

#include "zarn/common/core/utf8.hpp"
#include "zarn/common/msgpack/decode_error.hpp"

namespace zarn::msgpack {

// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
using core::utf8_lossy;

}  // namespace zarn::msgpack
