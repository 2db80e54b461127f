// UTF-8 checks, and text made from bytes that may not be UTF-8.
//
// Every text made from bytes a peer sent (a close reason, an error value, a header) goes
// through utf8_lossy where it is made, so that whatever carries the text on (a MessagePack
// str, a Python str) can rely on it being valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::core {

// Where a byte string stops being valid UTF-8: the length of the valid prefix, and the
// length of the bad sequence after it (absent when the input ends inside a sequence).
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;
};

// The UTF-8 sequence that starts at bytes[i] (i below the size): the width its first byte
// announces (0 for a byte that starts none), and how many of its bytes are well formed
// (`good` == `width` for a whole sequence). Overlong forms, surrogates and code points above
// U+10FFFF are not well formed.
struct Utf8Sequence {
    std::size_t width = 0;
    std::size_t good = 0;
};

inline Utf8Sequence utf8_sequence_at(std::span<const std::uint8_t> bytes, std::size_t i) noexcept {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) return {1, 1};
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        width = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        width = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    }
    if (width == 0) return {0, 0};
    for (std::size_t k = 1; k < width; ++k) {
        if (i + k >= bytes.size()) return {width, k};
        const std::uint8_t c = bytes[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xbf);
        if (!ok) return {width, k};
    }
    return {width, width};
}

// The first UTF-8 fault of `bytes`, or nothing when they are valid UTF-8.
inline std::optional<Utf8Fault> find_utf8_fault(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence s = utf8_sequence_at(bytes, i);
        if (s.width == 0) return Utf8Fault{i, 1};
        if (s.good < s.width) {
            // Cut short by the end of the input, or by a byte that cannot follow.
            if (i + s.good == bytes.size()) return Utf8Fault{i, std::nullopt};
            return Utf8Fault{i, s.good};
        }
        i += s.width;
    }
    return std::nullopt;
}

inline bool is_utf8(std::span<const std::uint8_t> bytes) noexcept { return !find_utf8_fault(bytes); }
inline bool is_utf8(std::string_view text) noexcept {
    return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes as text, each invalid sequence (the longest prefix of a sequence that could
// still have been valid, or a single byte) replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view text) {
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace zarn::core
