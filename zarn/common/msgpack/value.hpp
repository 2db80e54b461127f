// Buffered values: a MessagePack value read whole and kept with its exact kind, for the
// records that can only be read once their tag or form is known (tagged and untagged
// enumerations, flattened records). Texts, byte strings and ext data borrow the input.
#pragma once

#include "zarn/common/msgpack/reader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::msgpack {

struct Value {
    // Unsigned and signed integers keep the width they were encoded with (fixints are 8-bit).
    enum class Kind : std::uint8_t { Nil, Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Str, Bin, Array, Map, Ext };

    Kind kind = Kind::Nil;
    std::int8_t ext_type = 0;
    union {
        bool boolean;
        std::uint64_t uint;
        std::int64_t sint;
        double real;  // F32 widened
    };
    ByteView data;             // Str (valid UTF-8), Bin (also a str that was not UTF-8), Ext data
    std::vector<Value> items;  // Array elements; Map keys and values alternating, in wire order

    Value() : uint(0) {}

    bool is_unsigned() const noexcept { return kind >= Kind::U8 && kind <= Kind::U64; }
    bool is_signed() const noexcept { return kind >= Kind::I8 && kind <= Kind::I64; }
    bool is_text_or_bytes() const noexcept { return kind == Kind::Str || kind == Kind::Bin; }
    // An unsigned integer that may name a field or variant by index: 8-bit or 64-bit only.
    bool is_index() const noexcept { return kind == Kind::U8 || kind == Kind::U64; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
    std::size_t map_size() const noexcept { return items.size() / 2; }
};

// The buffered value of a token that is no container.
Value scalar_value(const Token& t);
void set_scalar(const Token& t, Value& v);

// Reads one whole value under the reader's nesting and cost budgets: what it builds stays
// within the cost budget (a buffered value is less than kElementCost).
Decoded<Value> read_value(Reader& r);

// The description of a buffered value in an "invalid type" or "invalid value" text.
std::string describe(const Value& v);

// ---- typed reading of buffered values -----------------------------------------------------

// An integer of any width with a value in 0..max; `expected` is "u64", "u16" or "u8".
Decoded<std::uint64_t> value_uint(const Value& v, std::uint64_t max, std::string_view expected);
Decoded<bool> value_bool(const Value& v);
// A text, or bytes holding valid UTF-8.
Decoded<std::string> value_text(const Value& v);
// Bytes, a text (its bytes), or a list of integers 0..255.
Decoded<ByteBuf> value_byte_string(const Value& v);
// A variant name (text or bytes) or an 8-bit/64-bit unsigned index.
Decoded<std::size_t> value_variant(const Value& v, std::span<const std::string_view> names);

// A list: only a buffered list is accepted. `elem(const Value&)` converts one element.
template <class T, class F>
Decoded<std::vector<T>> value_list(const Value& v, F&& elem) {
    if (v.kind != Value::Kind::Array) return core::Err{invalid_type(describe(v), expect::kSequence)};
    std::vector<T> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        ZARN_TRY_ASSIGN(T x, elem(item));
        out.push_back(std::move(x));
    }
    return out;
}

// ---- records from buffered values ---------------------------------------------------------

struct BufferedShape {
    std::string_view expecting;  // "struct Room", "struct variant RoomUpdate::Joined"
    std::span<const std::string_view> fields;
    // Fields that may be absent: from a map, and from the end of a list (a default applies).
    std::uint32_t optional_mask = 0;
};

namespace detail {
Decoded<std::size_t> buffered_field_key(const Value& key, std::span<const std::string_view> fields);
Decoded<void> buffered_missing(const BufferedShape& shape, std::uint32_t seen);
std::size_t required_in_list(const BufferedShape& shape);
}  // namespace detail

// Reads a record from buffered items: a list (`is_map` false: item i is field i) or the
// alternating keys and values of a map. `field(index, value)` converts one field's value.
// Returns the set of fields that were present.
template <class F>
Decoded<std::uint32_t> read_buffered_fields(std::span<const Value> items, bool is_map, const BufferedShape& shape,
                                            F&& field) {
    const std::size_t nfields = shape.fields.size();
    std::uint32_t seen = 0;
    if (is_map) {
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            ZARN_TRY_ASSIGN(const std::size_t idx, detail::buffered_field_key(items[i], shape.fields));
            if (idx == kUnknownKey) continue;
            if (seen & (1u << idx)) return core::Err{duplicate_field(shape.fields[idx])};
            seen |= 1u << idx;
            ZARN_TRY(field(idx, items[i + 1]));
        }
        ZARN_TRY(detail::buffered_missing(shape, seen));
        return seen;
    }
    const std::size_t n = items.size();
    const std::size_t required = detail::required_in_list(shape);
    for (std::size_t idx = 0; idx < nfields && idx < n; ++idx) {
        ZARN_TRY(field(idx, items[idx]));
        seen |= 1u << idx;
    }
    if (n < required) return core::Err{invalid_length(n, expect::with_elements(shape.expecting, nfields))};
    if (n > nfields) return core::Err{invalid_length(n, expect::in_sequence(nfields))};
    return seen;
}

// Reads a record from one buffered value: a list or a map; anything else is "invalid type".
template <class F>
Decoded<std::uint32_t> read_buffered_record(const Value& v, const BufferedShape& shape, F&& field) {
    if (v.kind == Value::Kind::Array) return read_buffered_fields(v.items, false, shape, field);
    if (v.kind == Value::Kind::Map) return read_buffered_fields(v.items, true, shape, field);
    return core::Err{invalid_type(describe(v), shape.expecting)};
}

}  // namespace zarn::msgpack
