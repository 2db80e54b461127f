/*
 * Builds every error text of the room protocol readers. The `found` functions describe a value
 * that was read, and the `expect` functions describe what a reader wanted; `invalid_type`,
 * `invalid_value` and the other refusals put both into fixed templates and wrap the result as a
 * `Refused` error. End-of-input and reserved-marker failures map to the reader-error kinds of
 * `MsgpackDecodeError` instead. Floats are written in plain decimal with no exponent, and strings
 * are quoted with their control characters escaped.
 */
#include "zarn/common/msgpack/texts.hpp"

#include "zarn/common/msgpack/reader.hpp"

#include "zarn/common/core/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace zarn::msgpack {

namespace found {

std::string boolean(bool v) { return core::fill("boolean `{}`", v ? "true" : "false"); }
std::string integer(std::uint64_t v) { return core::fill("integer `{}`", v); }
std::string integer(std::int64_t v) { return core::fill("integer `{}`", v); }

namespace {

// A finite number in plain decimal form with its shortest round-trip digits: no exponent,
// and ".0" after a whole number (1e20 reads 100000000000000000000.0, 1.25e-7 reads
// 0.000000125).
std::string plain_decimal(double v) {
    char buf[64];
    // Scientific format with no precision gives the shortest digits that round-trip, so the digit
    // count is minimal. For -1.25e-7 this gives "-1.25e-07": mantissa "-1.25", exponent -7.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e-07"
    const std::size_t e_at = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_at);
    int exponent = 0;
    // `from_chars` does not accept a leading '+', so the sign after 'e' is skipped. Callers pass
    // only finite values, so the text always contains an 'e'.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // The value is 0.d1d2d3... times 10^point.
    const long point = static_cast<long>(exponent) + 1;
    const auto n = static_cast<long>(digits.size());
    // Tracing 1.25e-7: digits "125" and point -6, so the result is "0." plus six zeros plus "125".
    // For 12.5, point is 2 with three digits, so the middle branch splits the digits into "12.5".
    // Zero prints as "0e+00", giving point 1 and digits "0", so the output is "0.0".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string floating(double v) {
    std::string num;
    // NaN and the infinities have no digits to place, so they get fixed words instead of going
    // through `plain_decimal`.
    if (std::isnan(v)) {
        num = "NaN";
    } else if (std::isinf(v)) {
        num = v < 0 ? "-inf" : "inf";
    } else {
        num = plain_decimal(v);
    }
    return core::fill("floating point `{}`", num);
}

std::string string(std::string_view text) {
    std::string out = "string \"";
    for (char ch : text) {
        // The byte is compared as unsigned, so bytes of 0x80 and up fall to the default branch and
        // are copied unchanged. Multi-byte UTF-8 therefore survives intact.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace found

namespace expect {

std::string with_elements(std::string_view record, std::size_t fields) {
    // Only a count of exactly 1 takes the singular form, and a count of 0 reads "0 elements".
    return core::fill(fields == 1 ? "{} with {} element" : "{} with {} elements", record, fields);
}

std::string in_sequence(std::size_t fields) {
    return fields == 1 ? std::string("1 element in sequence") : core::fill("{} elements in sequence", fields);
}

std::string variant_index(std::size_t variants) { return core::fill("variant index 0 <= i < {}", variants); }

// Lists of three or more names are joined with commas and no "or". For example `a`, `b`, `c` reads
// "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return core::fill("`{}`", names[0]);
    if (names.size() == 2) return core::fill("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += core::fill("`{}`", names[i]);
    }
    return out;
}

}  // namespace expect

MsgpackDecodeError invalid_type(std::string_view found, std::string_view expected) {
    return MsgpackDecodeError::refused(core::fill("invalid type: {}, expected {}", found, expected));
}
MsgpackDecodeError invalid_value(std::string_view found, std::string_view expected) {
    return MsgpackDecodeError::refused(core::fill("invalid value: {}, expected {}", found, expected));
}
MsgpackDecodeError invalid_length(std::size_t found, std::string_view expected) {
    return MsgpackDecodeError::refused(core::fill("invalid length {}, expected {}", found, expected));
}
MsgpackDecodeError missing_field(std::string_view field) {
    return MsgpackDecodeError::refused(core::fill("missing field `{}`", field));
}
MsgpackDecodeError duplicate_field(std::string_view field) {
    return MsgpackDecodeError::refused(core::fill("duplicate field `{}`", field));
}
MsgpackDecodeError unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return MsgpackDecodeError::refused(core::fill("unknown variant `{}`, expected {}", name, expect::one_of(names)));
}
MsgpackDecodeError no_untagged_variant(std::string_view enum_name) {
    return MsgpackDecodeError::refused(core::fill("data did not match any variant of untagged enum {}", enum_name));
}

// A missing marker and a short length field both carry `kFillBuffer` but use different error
// kinds. A truncated str, bin or ext payload instead reports `kUnexpectedEof`.
MsgpackDecodeError marker_eof() { return MsgpackDecodeError::marker_read(MsgpackDecodeError::kFillBuffer); }
MsgpackDecodeError data_eof() { return MsgpackDecodeError::data_read(MsgpackDecodeError::kFillBuffer); }
MsgpackDecodeError payload_eof() { return MsgpackDecodeError::data_read(MsgpackDecodeError::kUnexpectedEof); }
MsgpackDecodeError reserved_marker() { return MsgpackDecodeError::wrong_marker(marker_name(0xc1)); }

// The text names `kDecodedCostBudget`, whatever budget the failing reader was built with.
MsgpackDecodeError over_budget() {
    return MsgpackDecodeError::refused(core::fill("rpc message decodes to more than {} bytes", kDecodedCostBudget));
}

MsgpackDecodeError invalid_utf8(std::span<const std::uint8_t> bytes) {
    // When `utf8_error` gives no description, the error carries an empty text.
    return MsgpackDecodeError::invalid_utf8(utf8_error(bytes).value_or(std::string()));
}

}  // namespace zarn::msgpack
