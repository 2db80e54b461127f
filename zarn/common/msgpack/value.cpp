/*
 * Reads whole MessagePack values from a Reader into Value trees and converts buffered values into
 * typed results. read_value drives the recursive read_value_into: a scalar token is copied by
 * set_scalar, an ext keeps its type byte and bytes, and an array or map has its items read in wire
 * order into a vector, with maps stored as alternating keys and values. describe gives the "found"
 * text that value_uint, value_text and the other converters put into invalid-type and
 * invalid-value errors. The detail helpers resolve field keys and check required fields for
 * read_buffered_fields, with field presence held as bits of a 32-bit mask.
 */
#include "zarn/common/msgpack/value.hpp"

#include "zarn/common/msgpack/utf8.hpp"

namespace zarn::msgpack {

namespace {

// Any width other than 8, 16 or 32 maps to U64, so a 64-bit token becomes U64.
Value::Kind uint_kind(std::uint8_t width) {
    switch (width) {
        case 8: return Value::Kind::U8;
        case 16: return Value::Kind::U16;
        case 32: return Value::Kind::U32;
        default: return Value::Kind::U64;
    }
}

Value::Kind int_kind(std::uint8_t width) {
    switch (width) {
        case 8: return Value::Kind::I8;
        case 16: return Value::Kind::I16;
        case 32: return Value::Kind::I32;
        default: return Value::Kind::I64;
    }
}

}  // namespace

// Sets kind and only the union member that belongs to it. Token kinds with no case here, such as
// containers, leave v as it was.
void set_scalar(const Token& t, Value& v) {
    switch (t.kind) {
        case Token::Kind::Nil: v.kind = Value::Kind::Nil; break;
        case Token::Kind::Bool:
            v.kind = Value::Kind::Bool;
            v.boolean = t.boolean;
            break;
        case Token::Kind::Uint:
            v.kind = uint_kind(t.width);
            v.uint = t.uint;
            break;
        case Token::Kind::Int:
            v.kind = int_kind(t.width);
            v.sint = t.sint;
            break;
        case Token::Kind::F32:
        case Token::Kind::F64:
            // Both float kinds read t.real; only the kind records the encoded width.
            v.kind = t.kind == Token::Kind::F32 ? Value::Kind::F32 : Value::Kind::F64;
            v.real = t.real;
            break;
        case Token::Kind::Str:
            // A str whose bytes are not valid UTF-8 is kept as Bin with the same bytes, so text()
            // on a Str always yields valid UTF-8.
            v.kind = is_utf8(t.data) ? Value::Kind::Str : Value::Kind::Bin;
            v.data = t.data;
            break;
        case Token::Kind::Bin:
            v.kind = Value::Kind::Bin;
            v.data = t.data;
            break;
        default: break;
    }
}

Value scalar_value(const Token& t) {
    Value v;
    set_scalar(t, v);
    return v;
}

namespace {

// Fills `v` in place, so that nested values are built where they will stay.
Decoded<void> read_value_into(Reader& r, Value& v) {
    Token t;
    // A reader fault is turned into an error and returned before v is touched.
    if (const auto f = r.next_token(t); f != Reader::Fault::None) return core::Err{Reader::fault_error(f)};
    if (!t.is_container()) {
        set_scalar(t, v);
        return {};
    }
    // Ext passes the container test and is closed with leave() like an array or map, but its
    // payload is kept whole rather than read as items.
    if (t.kind == Token::Kind::Ext) {
        v.kind = Value::Kind::Ext;
        v.ext_type = t.ext_type;
        v.data = t.data;
        r.leave();
        return {};
    }
    const bool is_map = t.kind == Token::Kind::Map;
    v.kind = is_map ? Value::Kind::Map : Value::Kind::Array;
    // A map of n entries is read as 2n values; for example, 3 entries read k0, v0, k1, v1, k2, v2.
    const std::uint64_t n = is_map ? t.uint * 2 : t.uint;
    // The reader decides how much to reserve for n items of this size, so the reservation need not
    // equal the declared count.
    v.items.reserve(r.reservation(n, sizeof(Value)));
    // Each child is built in place in its final slot. The first error returns at once and leaves v
    // partly filled.
    for (std::uint64_t i = 0; i < n; ++i) ZARN_TRY(read_value_into(r, v.items.emplace_back()));
    // leave() runs only after all n items have been read, which closes this container's nesting
    // level.
    r.leave();
    return {};
}

}  // namespace

Decoded<Value> read_value(Reader& r) {
    Value v;
    ZARN_TRY(read_value_into(r, v));
    return v;
}

// Integers, floats and booleans are described by their value, a Str by its text, and every other
// kind by a fixed label.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil: return std::string(found::kUnit);
        case Value::Kind::Bool: return found::boolean(v.boolean);
        case Value::Kind::U8:
        case Value::Kind::U16:
        case Value::Kind::U32:
        case Value::Kind::U64: return found::integer(v.uint);
        case Value::Kind::I8:
        case Value::Kind::I16:
        case Value::Kind::I32:
        case Value::Kind::I64: return found::integer(v.sint);
        case Value::Kind::F32:
        case Value::Kind::F64: return found::floating(v.real);
        case Value::Kind::Str: return found::string(v.text());
        case Value::Kind::Bin: return std::string(found::kBytes);
        case Value::Kind::Array: return std::string(found::kSequence);
        case Value::Kind::Map: return std::string(found::kMap);
        case Value::Kind::Ext: return std::string(found::kExt);
    }
    // Reached only when kind holds a value outside the enumerators.
    return {};
}

// Accepts both integer families. With max 0xff, U16 300 and I8 -1 are invalid values, I8 5 yields
// 5, and a Str is an invalid type.
Decoded<std::uint64_t> value_uint(const Value& v, std::uint64_t max, std::string_view expected) {
    if (v.is_unsigned()) {
        if (v.uint > max) return core::Err{invalid_value(describe(v), expected)};
        return v.uint;
    }
    if (v.is_signed()) {
        // The sign is tested first so that a negative value cannot wrap around to a large unsigned
        // number in the cast.
        if (v.sint < 0 || static_cast<std::uint64_t>(v.sint) > max) return core::Err{invalid_value(describe(v), expected)};
        return static_cast<std::uint64_t>(v.sint);
    }
    return core::Err{invalid_type(describe(v), expected)};
}

Decoded<bool> value_bool(const Value& v) {
    if (v.kind == Value::Kind::Bool) return v.boolean;
    return core::Err{invalid_type(describe(v), expect::kBool)};
}

Decoded<std::string> value_text(const Value& v) {
    if (v.kind == Value::Kind::Str) return std::string(v.text());
    // This path accepts bytes sent as bin that happen to be valid UTF-8. A str that failed the
    // UTF-8 check also lands here and is rejected.
    if (v.kind == Value::Kind::Bin) {
        if (!is_utf8(v.data)) return core::Err{invalid_value(found::kBytes, expect::kString)};
        return std::string(v.text());
    }
    return core::Err{invalid_type(describe(v), expect::kString)};
}

Decoded<ByteBuf> value_byte_string(const Value& v) {
    // The bytes are copied into the result, so it no longer borrows the input.
    if (v.is_text_or_bytes()) return ByteBuf(v.data.begin(), v.data.end());
    if (v.kind == Value::Kind::Array) {
        ByteBuf out;
        // The reservation is capped at kByteArrayReserve, whatever the list length.
        out.reserve(std::min(v.items.size(), kByteArrayReserve));
        for (const Value& item : v.items) {
            // Every element must be an integer in 0..255. For [1, 300], the second element fails
            // as an invalid value expecting u8.
            ZARN_TRY_ASSIGN(const std::uint64_t b, value_uint(item, 0xff, expect::kU8));
            out.push_back(static_cast<std::uint8_t>(b));
        }
        return out;
    }
    return core::Err{invalid_type(describe(v), expect::kByteArray)};
}

Decoded<std::size_t> value_variant(const Value& v, std::span<const std::string_view> names) {
    if (v.is_text_or_bytes()) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            // A name must match the bytes exactly; for Bin the bytes are compared as they are.
            if (names[i] == v.text()) return i;
        }
        // The bytes may not be UTF-8, so they are shown with replacement characters.
        return core::Err{unknown_variant(utf8_lossy(v.data), names)};
    }
    if (v.is_index()) {
        // With 3 names, indexes 0..2 are accepted and 3 is an invalid value. Only U8 and U64 count
        // as indexes.
        if (v.uint >= names.size()) return core::Err{invalid_value(describe(v), expect::variant_index(names.size()))};
        return static_cast<std::size_t>(v.uint);
    }
    return core::Err{invalid_type(describe(v), expect::kVariantIdentifier)};
}

namespace detail {

// An unknown name or an out-of-range index yields kUnknownKey, which the caller skips. Any key
// that is not text, bytes or an index is an error.
Decoded<std::size_t> buffered_field_key(const Value& key, std::span<const std::string_view> fields) {
    if (key.is_text_or_bytes()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] == key.text()) return i;
        }
        return kUnknownKey;
    }
    if (key.is_index()) return key.uint < fields.size() ? static_cast<std::size_t>(key.uint) : kUnknownKey;
    return core::Err{invalid_type(describe(key), expect::kFieldIdentifier)};
}

// Bit i stands for field i, so field indexes must stay below 32. Returns the first field that is
// neither seen nor optional.
Decoded<void> buffered_missing(const BufferedShape& shape, std::uint32_t seen) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(seen & bit) && !(shape.optional_mask & bit)) return core::Err{missing_field(shape.fields[i])};
    }
    return {};
}

// Counts fields up to the last one that is not optional. With 5 fields and mask 0b11000 it returns
// 3; with mask 0b00100 it returns 5, because an optional field in the middle does not shorten the
// list.
std::size_t required_in_list(const BufferedShape& shape) {
    std::size_t n = shape.fields.size();
    while (n > 0 && (shape.optional_mask & (1u << (n - 1)))) --n;
    return n;
}

}  // namespace detail

}  // namespace zarn::msgpack
