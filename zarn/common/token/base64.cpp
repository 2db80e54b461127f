/*
 * Encodes bytes to Base64 and decodes it strictly, picking the alphabet and the padding rule from
 * the form. Each alphabet has a 256-entry reverse table built at compile time, with -1 marking
 * bytes outside it. Decoding checks in a fixed order, symbols, then length, then padding, then
 * unused trailing bits, so the first failure found is the one reported.
 */
#include "zarn/common/token/base64.hpp"

#include "zarn/common/core/text.hpp"

#include <array>

namespace zarn::token {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(const char* alphabet) {
    Table t{};
    // The -1 entries let the decoder refuse any byte outside the alphabet, "=" included, with one
    // lookup.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

std::string Base64Error::display() const {
    switch (kind) {
        case Kind::InvalidSymbol: return core::fill("Invalid symbol {}, offset {}.", symbol, offset);
        case Kind::InvalidLength: return core::fill("Invalid input length: {}", offset);
        case Kind::InvalidLastSymbol: return core::fill("Invalid last symbol {}, offset {}.", symbol, offset);
        case Kind::InvalidPadding: return "Invalid padding";
    }
    return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
    const char* alphabet = form == Base64Form::UrlSafeNoPad ? kUrlSafe : kStandard;
    const bool pad = form == Base64Form::StandardCanonical;
    std::string out;
    // Room for the padded length: 4 characters per started 3-byte group.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One leftover byte gives two symbols, e.g. 0x41 gives "QQ", followed by "==" when padding.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

core::Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text, Base64Form form) {
    using K = Base64Error::Kind;
    const Table& table = form == Base64Form::UrlSafeNoPad ? kUrlSafeTable : kStandardTable;

    // The symbols proper end where the run of trailing "=" begins.
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') --body;
    const std::size_t padding = text.size() - body;

    for (std::size_t i = 0; i < body; ++i) {
        auto c = static_cast<std::uint8_t>(text[i]);
        if (table[c] < 0) return core::Err{Base64Error{K::InvalidSymbol, c, i}};
    }
    // A remainder of one symbol holds only 6 bits, less than a byte, so no input encodes to this
    // length.
    if (body % 4 == 1) return core::Err{Base64Error{K::InvalidLength, 0, text.size()}};
    // Remainders 2 and 3 need two and one "=" in the standard form; e.g. a body of 6 symbols needs
    // 2.
    const std::size_t needed = (4 - body % 4) % 4;
    if (form == Base64Form::UrlSafeNoPad ? padding != 0 : padding != needed)
        return core::Err{Base64Error{K::InvalidPadding}};

    std::vector<std::uint8_t> out;
    out.reserve(body / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Between steps acc holds at most 7 bits, so after the shift it stays under 14 bits.
    for (std::size_t i = 0; i < body; ++i) {
        acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<std::uint8_t>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Bits left over after the last byte must all be zero.
    if (bits > 0 && acc != 0) {
        // E.g. "QR==": Q and R give 12 bits, the byte 0x41 and the leftover 0001, so R is refused
        // at offset 1; "QQ==" decodes to 0x41.
        auto c = static_cast<std::uint8_t>(text[body - 1]);
        return core::Err{Base64Error{K::InvalidLastSymbol, c, body - 1}};
    }
    return out;
}

}  // namespace zarn::token
