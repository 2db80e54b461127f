#include "zarn/common/msgpack/reader.hpp"

#include "zarn/common/msgpack/utf8.hpp"

#include <bit>
#include <cstring>

namespace zarn::msgpack {

namespace {

std::string describe_token(const Token& t) {
    switch (t.kind) {
        case Token::Kind::Nil: return std::string(found::kUnit);
        case Token::Kind::Bool: return found::boolean(t.boolean);
        case Token::Kind::Uint: return found::integer(t.uint);
        case Token::Kind::Int: return found::integer(t.sint);
        case Token::Kind::F32:
        case Token::Kind::F64: return found::floating(t.real);
        case Token::Kind::Str:
            return found::string(std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
        case Token::Kind::Bin: return std::string(found::kBytes);
        case Token::Kind::Array: return std::string(found::kSequence);
        case Token::Kind::Map: return std::string(found::kMap);
        case Token::Kind::Ext: return std::string(found::kExt);
    }
    return {};
}

}  // namespace

MsgpackDecodeError invalid_type(const Token& t, std::string_view expected) {
    if (t.kind == Token::Kind::Str && !is_utf8(t.data)) return msgpack::invalid_utf8(t.data);
    return msgpack::invalid_type(describe_token(t), expected);
}

MsgpackDecodeError invalid_value(const Token& t, std::string_view expected) {
    return msgpack::invalid_value(describe_token(t), expected);
}

Decoded<std::uint8_t> Reader::read_marker() {
    if (pos_ >= in_.size()) return core::Err{marker_eof()};
    return in_[pos_++];
}

Decoded<std::uint64_t> Reader::read_be(unsigned n) {
    if (in_.size() - pos_ < n) {
        pos_ = in_.size();
        return core::Err{data_eof()};
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return v;
}

Decoded<ByteView> Reader::read_payload(std::uint64_t n) {
    if (n > in_.size() - pos_) {
        pos_ = in_.size();
        return core::Err{payload_eof()};
    }
    ByteView v = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return v;
}

Decoded<void> Reader::enter() {
    if (budget_ <= 1) return core::Err{MsgpackDecodeError::too_deep()};
    --budget_;
    return {};
}

Decoded<Token> Reader::read_token() {
    ZARN_TRY_ASSIGN(const std::uint8_t m, read_marker());
    Token t;
    t.marker = m;
    using K = Token::Kind;
    auto uint_of = [&](unsigned bytes, std::uint8_t width) -> Decoded<Token> {
        ZARN_TRY_ASSIGN(t.uint, read_be(bytes));
        t.kind = K::Uint;
        t.width = width;
        return t;
    };
    auto int_of = [&](unsigned bytes, std::uint8_t width) -> Decoded<Token> {
        ZARN_TRY_ASSIGN(const std::uint64_t raw, read_be(bytes));
        const unsigned shift = 64 - bytes * 8;
        t.sint = static_cast<std::int64_t>(raw << shift) >> shift;
        t.kind = K::Int;
        t.width = width;
        return t;
    };
    auto container = [&](K kind, std::uint64_t count) -> Decoded<Token> {
        ZARN_TRY(enter());
        t.kind = kind;
        t.uint = count;
        return t;
    };
    auto bytes_of = [&](K kind, unsigned len_bytes) -> Decoded<Token> {
        ZARN_TRY_ASSIGN(const std::uint64_t len, read_be(len_bytes));
        ZARN_TRY_ASSIGN(t.data, read_payload(len));
        t.kind = kind;
        return t;
    };
    auto ext_of = [&](unsigned len_bytes, std::uint64_t fixed) -> Decoded<Token> {
        std::uint64_t len = fixed;
        if (len_bytes) {
            ZARN_TRY_ASSIGN(len, read_be(len_bytes));
        }
        ZARN_TRY_ASSIGN(const std::uint64_t type, read_be(1));
        ZARN_TRY(enter());
        t.ext_type = static_cast<std::int8_t>(type);
        ZARN_TRY_ASSIGN(t.data, read_payload(len));
        t.kind = K::Ext;
        return t;
    };

    if (m <= 0x7f) {
        t.kind = K::Uint;
        t.width = 8;
        t.uint = m;
        return t;
    }
    if (m >= 0xe0) {
        t.kind = K::Int;
        t.width = 8;
        t.sint = static_cast<std::int8_t>(m);
        return t;
    }
    if (m <= 0x8f) return container(K::Map, m & 0x0f);
    if (m <= 0x9f) return container(K::Array, m & 0x0f);
    if (m <= 0xbf) {
        ZARN_TRY_ASSIGN(t.data, read_payload(m & 0x1f));
        t.kind = K::Str;
        return t;
    }
    switch (m) {
        case 0xc0: t.kind = K::Nil; return t;
        case 0xc1: return core::Err{reserved_marker()};
        case 0xc2:
        case 0xc3:
            t.kind = K::Bool;
            t.boolean = m == 0xc3;
            return t;
        case 0xc4: return bytes_of(K::Bin, 1);
        case 0xc5: return bytes_of(K::Bin, 2);
        case 0xc6: return bytes_of(K::Bin, 4);
        case 0xc7: return ext_of(1, 0);
        case 0xc8: return ext_of(2, 0);
        case 0xc9: return ext_of(4, 0);
        case 0xca: {
            ZARN_TRY_ASSIGN(const std::uint64_t raw, read_be(4));
            t.kind = K::F32;
            t.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
            return t;
        }
        case 0xcb: {
            ZARN_TRY_ASSIGN(const std::uint64_t raw, read_be(8));
            t.kind = K::F64;
            t.real = std::bit_cast<double>(raw);
            return t;
        }
        case 0xcc: return uint_of(1, 8);
        case 0xcd: return uint_of(2, 16);
        case 0xce: return uint_of(4, 32);
        case 0xcf: return uint_of(8, 64);
        case 0xd0: return int_of(1, 8);
        case 0xd1: return int_of(2, 16);
        case 0xd2: return int_of(4, 32);
        case 0xd3: return int_of(8, 64);
        case 0xd4: return ext_of(0, 1);
        case 0xd5: return ext_of(0, 2);
        case 0xd6: return ext_of(0, 4);
        case 0xd7: return ext_of(0, 8);
        case 0xd8: return ext_of(0, 16);
        case 0xd9: return bytes_of(K::Str, 1);
        case 0xda: return bytes_of(K::Str, 2);
        case 0xdb: return bytes_of(K::Str, 4);
        case 0xdc: {
            ZARN_TRY_ASSIGN(const std::uint64_t n, read_be(2));
            return container(K::Array, n);
        }
        case 0xdd: {
            ZARN_TRY_ASSIGN(const std::uint64_t n, read_be(4));
            return container(K::Array, n);
        }
        case 0xde: {
            ZARN_TRY_ASSIGN(const std::uint64_t n, read_be(2));
            return container(K::Map, n);
        }
        default: {  // 0xdf
            ZARN_TRY_ASSIGN(const std::uint64_t n, read_be(4));
            return container(K::Map, n);
        }
    }
}

Decoded<void> Reader::skip_value() {
    // Values still to read per open container; the bottom entry is the value itself. Kept on
    // the heap so that deep nesting costs no stack.
    std::vector<std::uint64_t> pending{1};
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            if (!pending.empty()) leave();
            continue;
        }
        --pending.back();
        ZARN_TRY_ASSIGN(const Token t, read_token());
        if (t.kind == Token::Kind::Array) pending.push_back(t.uint);
        if (t.kind == Token::Kind::Map) pending.push_back(t.uint * 2);
        if (t.kind == Token::Kind::Ext) leave();
    }
    return {};
}

ByteBuf bytes_as_integers(ByteView bytes) {
    ByteBuf out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        if (b >= 0x80) out.push_back(0xcc);
        out.push_back(b);
    }
    return out;
}

Decoded<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view expected) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Uint) {
        if (t.uint > max) return core::Err{invalid_value(t, expected)};
        return t.uint;
    }
    if (t.kind == Token::Kind::Int) {
        if (t.sint < 0 || static_cast<std::uint64_t>(t.sint) > max) return core::Err{invalid_value(t, expected)};
        return static_cast<std::uint64_t>(t.sint);
    }
    return core::Err{invalid_type(t, expected)};
}

Decoded<bool> read_bool(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Bool) return t.boolean;
    return core::Err{invalid_type(t, expect::kBool)};
}

Decoded<std::string> read_text(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin) {
        if (!is_utf8(t.data)) {
            if (t.kind == Token::Kind::Str) return core::Err{msgpack::invalid_utf8(t.data)};
            return core::Err{msgpack::invalid_value(found::kBytes, expect::kString)};
        }
        return std::string(reinterpret_cast<const char*>(t.data.data()), t.data.size());
    }
    return core::Err{invalid_type(t, expect::kString)};
}

Decoded<ByteBuf> read_byte_string(Reader& r) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin) return ByteBuf(t.data.begin(), t.data.end());
    if (t.kind == Token::Kind::Array) {
        ByteBuf out;
        out.reserve(r.reservation(t.uint, 1, kByteArrayReserve));
        for (std::uint64_t i = 0; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(const std::uint64_t b, read_uint(r, 0xff, expect::kU8));
            out.push_back(static_cast<std::uint8_t>(b));
        }
        r.leave();
        return out;
    }
    return core::Err{invalid_type(t, expect::kByteArray)};
}

namespace {

// A unit enumeration's variant from a name or an index token.
Decoded<std::size_t> variant_of(const Token& t, std::span<const std::string_view> names) {
    if (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin) {
        const std::string_view name(reinterpret_cast<const char*>(t.data.data()), t.data.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        if (!is_utf8(t.data)) {
            if (t.kind == Token::Kind::Str) return core::Err{msgpack::invalid_utf8(t.data)};
            return core::Err{unknown_variant(utf8_lossy(t.data), names)};
        }
        return core::Err{unknown_variant(name, names)};
    }
    if (t.kind == Token::Kind::Uint) {
        if (t.uint >= names.size()) return core::Err{invalid_value(t, expect::variant_index(names.size()))};
        return static_cast<std::size_t>(t.uint);
    }
    return core::Err{invalid_type(t, expect::kVariantIdentifier)};
}

}  // namespace

Decoded<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> names) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Map) {
        if (t.uint != 1) return core::Err{MsgpackDecodeError::wrong_length(t.uint)};
        ZARN_TRY_ASSIGN(const Token key, r.read_token());
        ZARN_TRY_ASSIGN(const std::size_t idx, variant_of(key, names));
        ZARN_TRY_ASSIGN(const std::uint8_t m, r.read_marker());
        if (m != 0xc0) return core::Err{MsgpackDecodeError::wrong_marker(marker_name(m))};
        r.leave();
        return idx;
    }
    return variant_of(t, names);
}

Decoded<std::size_t> read_field_key(Reader& r, std::span<const std::string_view> fields) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin) {
        const std::string_view name(reinterpret_cast<const char*>(t.data.data()), t.data.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == name) return i;
        }
        return kUnknownKey;
    }
    if (t.kind == Token::Kind::Uint) return t.uint < fields.size() ? static_cast<std::size_t>(t.uint) : kUnknownKey;
    return core::Err{invalid_type(t, expect::kFieldIdentifier)};
}

namespace detail {
Decoded<void> check_missing(const RecordShape& shape, std::uint32_t seen) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(seen & bit) && !(shape.optional_mask & bit)) return core::Err{missing_field(shape.fields[i])};
    }
    return {};
}
}  // namespace detail

}  // namespace zarn::msgpack
