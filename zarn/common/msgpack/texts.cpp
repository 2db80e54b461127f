#include "zarn/common/msgpack/texts.hpp"

#include "zarn/common/core/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace zarn::msgpack {

namespace found {

std::string boolean(bool v) { return core::fill("boolean `{}`", v ? "true" : "false"); }
std::string integer(std::uint64_t v) { return core::fill("integer `{}`", v); }
std::string integer(std::int64_t v) { return core::fill("integer `{}`", v); }

std::string floating(double v) {
    std::string num;
    if (std::isnan(v)) {
        num = "NaN";
    } else if (std::isinf(v)) {
        num = v < 0 ? "-inf" : "inf";
    } else {
        num = fmt::format("{}", v);
        if (num.find_first_of(".eE") == std::string::npos) num += ".0";
    }
    return core::fill("floating point `{}`", num);
}

std::string string(std::string_view text) {
    std::string out = "string \"";
    for (char ch : text) {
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
    return core::fill(fields == 1 ? "{} with {} element" : "{} with {} elements", record, fields);
}

std::string in_sequence(std::size_t fields) {
    return fields == 1 ? std::string("1 element in sequence") : core::fill("{} elements in sequence", fields);
}

std::string variant_index(std::size_t variants) { return core::fill("variant index 0 <= i < {}", variants); }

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

MsgpackDecodeError marker_eof() { return MsgpackDecodeError::marker_read(MsgpackDecodeError::kFillBuffer); }
MsgpackDecodeError data_eof() { return MsgpackDecodeError::data_read(MsgpackDecodeError::kFillBuffer); }
MsgpackDecodeError payload_eof() { return MsgpackDecodeError::data_read(MsgpackDecodeError::kUnexpectedEof); }
MsgpackDecodeError reserved_marker() { return MsgpackDecodeError::wrong_marker(marker_name(0xc1)); }

MsgpackDecodeError invalid_utf8(std::span<const std::uint8_t> bytes) {
    return MsgpackDecodeError::invalid_utf8(utf8_error(bytes).value_or(std::string()));
}

}  // namespace zarn::msgpack
