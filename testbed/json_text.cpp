/*
 * Text helpers for the testbed: JSON string quoting via the core append_quoted, joining strings
 * into a JSON array, and converting between bytes and hex text.
 */
#include "testbed/json_text.hpp"

#include "zarn/common/core/text.hpp"

namespace testbed {

std::string json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    zarn::core::append_quoted(out, s);
    return out;
}

// Items are joined with commas and no spaces, so {"a","b"} gives ["a","b"]; an empty vector gives
// [].
std::string json_string_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json_string(items[i]);
    }
    return out + "]";
}

// Lowercase, high nibble first: 0x3c gives "3c".
std::string hex_text(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Accepts either letter case. Odd length or any non-hex character gives nullopt, and empty text
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace testbed
