// The room protocol's MessagePack cursor: one value at a time from a byte slice, with the
// nesting and cost budgets, the truncation errors and the direct typed readers shared by every
// record.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/msgpack/decode_error.hpp"
#include "zarn/common/msgpack/texts.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::msgpack {

using ByteView = std::span<const std::uint8_t>;
using ByteBuf = std::vector<std::uint8_t>;
template <class T>
using Decoded = core::Result<T, MsgpackDecodeError>;

// Nesting units of one decode: 1023 containers nest, the 1024th fails.
inline constexpr std::uint32_t kDepthBudget = 1024;
// Element storage a reader may reserve up front for one container.
inline constexpr std::size_t kReserveBytes = std::size_t{1} << 20;
// Bytes reserved up front for a byte string given as an array of integers.
inline constexpr std::size_t kByteArrayReserve = 4096;
// What one decoded value costs beside its payload: a buffered Value is 56 bytes, and a Python
// object with its place in a list or dict 24-100. An empty array is one byte on the wire.
inline constexpr std::size_t kElementCost = 64;
// The decoded cost one message may have: kElementCost per value plus the bytes of every str,
// bin and ext payload, charged as the reader meets each header (before anything is built).
// 64 MiB is about a million values; a "RoomUpdated" announcing 40,000 peers in compact form
// costs about 20 MiB.
inline constexpr std::size_t kDecodedCostBudget = std::size_t{64} << 20;

// How many elements of `elem_size` bytes to reserve for a declared count: never more than
// fit in `cap_bytes` (1 MiB), never more than declared, never more than `allowance`.
inline std::size_t reserve_count(std::uint64_t declared, std::size_t allowance, std::size_t elem_size,
                                 std::size_t cap_bytes = kReserveBytes) {
    const std::uint64_t cap = std::max<std::size_t>(1, cap_bytes / std::max<std::size_t>(1, elem_size));
    return static_cast<std::size_t>(std::min<std::uint64_t>({declared, cap, allowance}));
}

// One value header as read from the input. Scalars carry their value; str, bin and ext carry
// their payload (a slice of the input); arrays and maps carry their count and leave their
// elements to be read.
struct Token {
    enum class Kind : std::uint8_t { Nil, Bool, Uint, Int, F32, F64, Str, Bin, Array, Map, Ext };
    Kind kind = Kind::Nil;
    std::uint8_t marker = 0;
    std::uint8_t width = 0;  // Uint/Int: 8, 16, 32 or 64 as encoded (fixints count as 8)
    std::int8_t ext_type = 0;
    bool boolean = false;
    std::uint64_t uint = 0;  // Uint value; Array/Map count
    std::int64_t sint = 0;   // Int value
    double real = 0;         // F32 (widened) / F64
    ByteView data;           // Str/Bin/Ext payload

    bool is_container() const noexcept { return kind == Kind::Array || kind == Kind::Map || kind == Kind::Ext; }
};

// The description of a token in an "invalid type" text. A str that is not valid UTF-8 cannot
// be described as text: the error is then `InvalidUtf8`.
MsgpackDecodeError invalid_type(const Token& found, std::string_view expected);
MsgpackDecodeError invalid_value(const Token& found, std::string_view expected);

class Reader {
public:
    explicit Reader(ByteView input, std::uint32_t budget = kDepthBudget,
                    std::size_t cost_budget = kDecodedCostBudget) noexcept
        : in_(input), budget_(budget), allowance_(input.size()), cost_budget_(cost_budget) {}

    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    ByteView input() const noexcept { return in_; }
    std::uint32_t budget() const noexcept { return budget_; }
    // The decoded cost of the values read so far (see kDecodedCostBudget).
    std::size_t cost() const noexcept { return cost_; }
    // What is left of the cost budget, for a reader of bytes re-encoded from this one's.
    std::size_t cost_left() const noexcept { return cost_ < cost_budget_ ? cost_budget_ - cost_ : 0; }

    // Reads the next value header. An array, a map or an ext takes one nesting unit first
    // (`TooDeep` when none is left); `leave` gives it back once the container is done. Every
    // header is charged to the cost budget with its payload, and fails (`over_budget`) once
    // the budget is spent.
    Decoded<Token> read_token();
    void leave() noexcept { ++budget_; }

    // How many elements to reserve up front for a container that declares `declared`
    // elements of `elem_size` bytes: at most 1 MiB worth (`cap_bytes`), and, over the whole
    // decode, no more elements than the input has bytes (every element takes at least one
    // byte), so that nested headers that declare huge counts cannot add up to a large
    // allocation.
    std::size_t reservation(std::uint64_t declared, std::size_t elem_size, std::size_t cap_bytes = kReserveBytes) noexcept {
        const std::size_t n = reserve_count(declared, allowance_, elem_size, cap_bytes);
        allowance_ -= n;
        return n;
    }

    // Reads one marker byte (`MarkerRead` at the end of the input).
    Decoded<std::uint8_t> read_marker();
    // Consumes a nil when it is next; true when it did.
    bool take_nil() noexcept {
        if (pos_ < in_.size() && in_[pos_] == 0xc0) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Reads one whole value and drops it, nested containers included, under the budget.
    Decoded<void> skip_value();

    // The failures of `next_token`, turned into their decode errors by `fault_error`.
    enum class Fault : std::uint8_t { None, MarkerEof, DataEof, PayloadEof, Reserved, TooDeep, OverBudget };
    // `read_token` without building a result on the way: fills `t` or names the failure.
    Fault next_token(Token& t) noexcept;
    static MsgpackDecodeError fault_error(Fault f);

private:
    Fault be(unsigned n, std::uint64_t& v) noexcept;
    Fault payload(std::uint64_t n, ByteView& out) noexcept;
    Fault enter() noexcept;
    Fault header(Token& t) noexcept;

    ByteView in_;
    std::size_t pos_ = 0;
    std::uint32_t budget_;
    std::size_t allowance_;
    std::size_t cost_budget_;
    std::size_t cost_ = 0;
};

// The decoded cost of the first value of `input`, read through without building anything: its
// reading error, or `over_budget` as soon as the cost passes `cost_budget`.
Decoded<std::size_t> decoded_cost(ByteView input, std::size_t cost_budget = kDecodedCostBudget);

// The bytes of a bin re-encoded as a sequence of MessagePack unsigned integers, so that a bin
// given where a list or record is expected can be read like an array of its bytes.
ByteBuf bytes_as_integers(ByteView bytes);

// ---- direct typed readers -------------------------------------------------------------------

// Any integer encoding with a value in 0..max; `expected` is "u64", "u16" or "u8".
Decoded<std::uint64_t> read_uint(Reader& r, std::uint64_t max, std::string_view expected);
Decoded<bool> read_bool(Reader& r);
// A str holding valid UTF-8 or a bin holding valid UTF-8.
Decoded<std::string> read_text(Reader& r);
// A bin, a str (its bytes) or an array of integers 0..255.
Decoded<ByteBuf> read_byte_string(Reader& r);
// A unit enumeration: its name (str or bin), its index, or a one-entry map from either to nil.
Decoded<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> names);

// A list: an array, or a bin whose bytes are the elements. `elem(Reader&)` reads one element.
template <class T, class F>
Decoded<std::vector<T>> read_list(Reader& r, F&& elem) {
    ZARN_TRY_ASSIGN(Token t, r.read_token());
    std::vector<T> out;
    if (t.kind == Token::Kind::Array) {
        out.reserve(r.reservation(t.uint, sizeof(T)));
        for (std::uint64_t i = 0; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(T v, elem(r));
            out.push_back(std::move(v));
        }
        r.leave();
        return out;
    }
    if (t.kind == Token::Kind::Bin) {
        const ByteBuf ints = bytes_as_integers(t.data);
        Reader sub(ints, r.budget(), r.cost_left());
        out.reserve(t.data.size());
        for (std::size_t i = 0; i < t.data.size(); ++i) {
            ZARN_TRY_ASSIGN(T v, elem(sub));
            out.push_back(std::move(v));
        }
        return out;
    }
    return core::Err{invalid_type(t, expect::kSequence)};
}

// ---- direct record reading ------------------------------------------------------------------

// What a record reader needs to know of a record: its name for the texts and its fields in
// declaration order. Fields in `optional_mask` may be absent from a map.
struct RecordShape {
    std::string_view name;  // "MessageReceived"
    std::span<const std::string_view> fields;
    std::uint32_t optional_mask = 0;

    std::string expecting() const { return "struct " + std::string(name); }
};

// Which field a map key names: an index, `kUnknownKey` for a key to skip, or an error.
inline constexpr std::size_t kUnknownKey = static_cast<std::size_t>(-1);
Decoded<std::size_t> read_field_key(Reader& r, std::span<const std::string_view> fields);

namespace detail {
Decoded<void> check_missing(const RecordShape& shape, std::uint32_t seen);
}

// Reads a record from a map (fields by name or index, any order), an array (fields by
// position) or a bin (an array of its bytes). `field(index, reader)` reads one field's value.
// Returns the set of fields that were present.
template <class F>
Decoded<std::uint32_t> read_record(Reader& r, const RecordShape& shape, F&& field) {
    ZARN_TRY_ASSIGN(Token t, r.read_token());
    const std::size_t nfields = shape.fields.size();
    std::uint32_t seen = 0;
    if (t.kind == Token::Kind::Map) {
        for (std::uint64_t i = 0; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(std::size_t idx, read_field_key(r, shape.fields));
            if (idx == kUnknownKey) {
                ZARN_TRY(r.skip_value());
                continue;
            }
            if (seen & (1u << idx)) return core::Err{duplicate_field(shape.fields[idx])};
            seen |= 1u << idx;
            ZARN_TRY(field(idx, r));
        }
        r.leave();
        ZARN_TRY(detail::check_missing(shape, seen));
        return seen;
    }
    auto positional = [&](Reader& src, std::uint64_t n) -> Decoded<std::uint32_t> {
        for (std::size_t idx = 0; idx < nfields; ++idx) {
            if (idx >= n) {
                return core::Err{invalid_length(static_cast<std::size_t>(n), expect::with_elements(shape.expecting(), nfields))};
            }
            ZARN_TRY(field(idx, src));
            seen |= 1u << idx;
        }
        if (n > nfields) return core::Err{MsgpackDecodeError::wrong_length(nfields)};
        return seen;
    };
    if (t.kind == Token::Kind::Array) {
        ZARN_TRY_ASSIGN(std::uint32_t s, positional(r, t.uint));
        r.leave();
        return s;
    }
    if (t.kind == Token::Kind::Bin) {
        const ByteBuf ints = bytes_as_integers(t.data);
        Reader sub(ints, r.budget(), r.cost_left());
        return positional(sub, t.data.size());
    }
    return core::Err{invalid_type(t, shape.expecting())};
}

}  // namespace zarn::msgpack
