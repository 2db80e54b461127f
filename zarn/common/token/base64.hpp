// Strict Base64 (RFC 4648) in the two forms that tokens and access keys use:
// URL-safe without padding, and standard with canonical padding.
#pragma once

#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::token {

struct Base64Error {
    enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind;
    std::uint8_t symbol = 0;  // InvalidSymbol, InvalidLastSymbol
    std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol; the input length for InvalidLength
    std::string display() const;
    friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

enum class Base64Form {
    UrlSafeNoPad,      // "-" and "_", no "=" accepted or written
    StandardCanonical  // "+" and "/", "=" required exactly where the length needs it
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form);
inline std::string base64_encode(std::string_view bytes, Base64Form form) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

// Refuses symbols outside the alphabet (whitespace included), impossible lengths,
// padding that the form does not allow, and non-zero bits after the last byte.
core::Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form);

}  // namespace zarn::token
