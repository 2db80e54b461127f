/*
 * Decodes MessagePack input token by token: header() parses one marker with its length or value
 * bytes, next_token() charges the element's cost against the cost budget, and read_token() turns a
 * fault into a MsgpackDecodeError. Containers and ext values take one unit of the depth budget in
 * enter() when their header is read, and the code that finishes reading one calls leave(), as
 * skip_value, read_byte_string and read_unit_enum do. The typed readers each take tokens from a
 * shared Reader and check their kind and range. decoded_cost walks one whole value only to measure
 * it.
 */
#include "zarn/common/msgpack/reader.hpp"

#include "zarn/common/msgpack/utf8.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace zarn::msgpack {

namespace {

// The found half of a type or value error: F32 and F64 share one floating text, and a string token
// shows its bytes through found::string.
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

// A str whose bytes are not UTF-8 is reported as an invalid UTF-8 error rather than a type
// mismatch.
MsgpackDecodeError invalid_type(const Token& t, std::string_view expected) {
    if (t.kind == Token::Kind::Str && !is_utf8(t.data)) return msgpack::invalid_utf8(t.data);
    return msgpack::invalid_type(describe_token(t), expected);
}

MsgpackDecodeError invalid_value(const Token& t, std::string_view expected) {
    return msgpack::invalid_value(describe_token(t), expected);
}

// Takes one raw byte with no header parsing and no cost or depth accounting; at the end of input
// it fails with the marker end-of-input error.
Decoded<std::uint8_t> Reader::read_marker() {
    if (pos_ >= in_.size()) return core::Err{marker_eof()};
    return in_[pos_++];
}

// The shown callers pass only faults other than None; TooDeep and anything not listed fall to the
// depth error.
MsgpackDecodeError Reader::fault_error(Fault f) {
    switch (f) {
        case Fault::MarkerEof: return marker_eof();
        case Fault::DataEof: return data_eof();
        case Fault::PayloadEof: return payload_eof();
        case Fault::Reserved: return reserved_marker();
        case Fault::OverBudget: return over_budget();
        default: return MsgpackDecodeError::too_deep();
    }
}

Decoded<Token> Reader::read_token() {
    Token t;
    const Fault f = next_token(t);
    if (f != Fault::None) return core::Err{fault_error(f)};
    return t;
}

// Reads n bytes as a big-endian unsigned number, for example 0x01 0x02 with n = 2 gives 258. On
// short input it moves to the end, so any later read also finds the input exhausted.
Reader::Fault Reader::be(unsigned n, std::uint64_t& v) noexcept {
    if (in_.size() - pos_ < n) {
        pos_ = in_.size();
        return Fault::DataEof;
    }
    v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += n;
    return Fault::None;
}

// The 64-bit length is compared with the bytes left before it is narrowed to size_t, so a declared
// length beyond the input fails with PayloadEof. The view points into the input, which must
// outlive the token.
Reader::Fault Reader::payload(std::uint64_t n, ByteView& out) noexcept {
    if (n > in_.size() - pos_) {
        pos_ = in_.size();
        return Fault::PayloadEof;
    }
    out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return Fault::None;
}

// Refuses once one unit is left: from a budget of B, at most B - 1 calls succeed before a leave.
Reader::Fault Reader::enter() noexcept {
    if (budget_ <= 1) return Fault::TooDeep;
    --budget_;
    return Fault::None;
}

// The cost is charged after the header and its payload are consumed; a container is charged only
// kElementCost, its elements being charged as they are read.
Reader::Fault Reader::next_token(Token& t) noexcept {
    const Fault f = header(t);
    if (f != Fault::None) return f;
    // Both terms are bounded by the input's size, so the sum cannot wrap.
    cost_ += kElementCost + (t.kind == Token::Kind::Str || t.kind == Token::Kind::Bin || t.kind == Token::Kind::Ext
                                 ? t.data.size()
                                 : 0);
    return cost_ > cost_budget_ ? Fault::OverBudget : Fault::None;
}

// The fixed forms are picked out by range first: 0x00-0x7f positive fixint, 0xe0-0xff negative
// fixint, 0x80-0x9f fixmap and fixarray, 0xa0-0xbf fixstr; the switch then covers 0xc0-0xdf.
Reader::Fault Reader::header(Token& t) noexcept {
    using K = Token::Kind;
    if (pos_ >= in_.size()) return Fault::MarkerEof;
    const std::uint8_t m = in_[pos_++];
    t.marker = m;
    if (m <= 0x7f) {
        t.kind = K::Uint;
        t.width = 8;
        t.uint = m;
        return Fault::None;
    }
    if (m >= 0xe0) {
        t.kind = K::Int;
        t.width = 8;
        t.sint = static_cast<std::int8_t>(m);
        return Fault::None;
    }
    // For containers t.uint holds the entry count, which for a map counts pairs, not keys plus
    // values.
    if (m <= 0x9f) {
        t.kind = m <= 0x8f ? K::Map : K::Array;
        t.uint = m & 0x0f;
        return enter();
    }
    if (m <= 0xbf) {
        t.kind = K::Str;
        return payload(m & 0x1f, t.data);
    }
    Fault f = Fault::None;
    std::uint64_t n = 0;
    switch (m) {
        case 0xc0: t.kind = K::Nil; return Fault::None;
        case 0xc1: return Fault::Reserved;
        case 0xc2:
        case 0xc3:
            t.kind = K::Bool;
            t.boolean = m == 0xc3;
            return Fault::None;
        case 0xc4:
        case 0xc5:
        case 0xc6:
        case 0xd9:
        case 0xda:
        case 0xdb: {
            // bin8/16/32 and str8/16/32: a length of 1, 2 or 4 bytes, then the payload.
            const unsigned width = 1u << ((m >= 0xd9 ? m - 0xd9 : m - 0xc4));
            t.kind = m >= 0xd9 ? K::Str : K::Bin;
            if ((f = be(width, n)) != Fault::None) return f;
            return payload(n, t.data);
        }
        case 0xc7:
        case 0xc8:
        case 0xc9:
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8: {
            // ext8/16/32 carry a length; fixext1 to fixext16 have 1 to 16 data bytes.
            if (m <= 0xc9) {
                if ((f = be(1u << (m - 0xc7), n)) != Fault::None) return f;
            } else {
                // A fixext size is a power of two: 0xd6 gives 1 << 2 = 4 data bytes. The type byte
                // still comes before the payload.
                n = std::uint64_t{1} << (m - 0xd4);
            }
            std::uint64_t type = 0;
            if ((f = be(1, type)) != Fault::None) return f;
            // An ext takes a depth unit although it holds no tokens, so skip_value leaves it right
            // after its header.
            if ((f = enter()) != Fault::None) return f;
            t.kind = K::Ext;
            t.ext_type = static_cast<std::int8_t>(type);
            return payload(n, t.data);
        }
        case 0xca:
            if ((f = be(4, n)) != Fault::None) return f;
            t.kind = K::F32;
            // The 32 bits are reinterpreted as a float and widened, so both float kinds share
            // t.real.
            t.real = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
            return Fault::None;
        case 0xcb:
            if ((f = be(8, n)) != Fault::None) return f;
            t.kind = K::F64;
            t.real = std::bit_cast<double>(n);
            return Fault::None;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf: {
            const unsigned bytes = 1u << (m - 0xcc);
            if ((f = be(bytes, n)) != Fault::None) return f;
            t.kind = K::Uint;
            t.width = static_cast<std::uint8_t>(bytes * 8);
            t.uint = n;
            return Fault::None;
        }
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
            const unsigned bytes = 1u << (m - 0xd0);
            if ((f = be(bytes, n)) != Fault::None) return f;
            // Sign extension by shifting: for 0xd1 with bytes FF FE, shift is 48, n << 48 puts
            // 0xFFFE at the top, and the arithmetic right shift gives -2.
            const unsigned shift = 64 - bytes * 8;
            t.kind = K::Int;
            t.width = static_cast<std::uint8_t>(bytes * 8);
            t.sint = static_cast<std::int64_t>(n << shift) >> shift;
            return Fault::None;
        }
        default: {
            // array16/32 (0xdc, 0xdd) and map16/32 (0xde, 0xdf).
            if ((f = be((m & 1) ? 4 : 2, n)) != Fault::None) return f;
            t.kind = m <= 0xdd ? K::Array : K::Map;
            t.uint = n;
            return enter();
        }
    }
}

Decoded<void> Reader::skip_value() {
    // Values still to read per open container; the bottom entry is the value itself. The first
    // levels are kept here and deeper ones on the heap, so that a small value costs no
    // allocation and deep nesting little stack.
    constexpr std::size_t kNear = 16;
    std::array<std::uint64_t, kNear> near;
    std::vector<std::uint64_t> far;
    // Depth counts stack entries; top() maps depths 1 to 16 onto near and deeper ones onto far,
    // which grows by one only after a successful enter().
    std::size_t depth = 1;
    near[0] = 1;
    auto top = [&]() -> std::uint64_t& { return depth <= kNear ? near[depth - 1] : far[depth - 1 - kNear]; };
    // One token for all: each header sets what its kind is read by.
    Token t;
    while (depth > 0) {
        if (top() == 0) {
            if (depth > kNear) far.pop_back();
            // The bottom entry is the value itself, not a container, so leave() runs only when an
            // opened container is closed.
            if (--depth > 0) leave();
            continue;
        }
        --top();
        if (const Fault f = next_token(t); f != Fault::None) return core::Err{fault_error(f)};
        if (t.kind == Token::Kind::Array || t.kind == Token::Kind::Map) {
            // A map of n entries needs 2n more tokens. For 0x92 0x01 0x81 0x02 0x03, that is [1,
            // {2: 3}], the array pushes 2 and the map pushes 2; each is popped and left once its
            // count reaches zero, and a count of zero is popped on the next pass.
            const std::uint64_t n = t.kind == Token::Kind::Map ? t.uint * 2 : t.uint;
            if (depth < kNear) {
                near[depth] = n;
            } else {
                far.push_back(n);
            }
            ++depth;
        }
        if (t.kind == Token::Kind::Ext) leave();
    }
    return {};
}

// Reads exactly one value and ignores any bytes after it; a fault or a cost above cost_budget
// fails the measure.
Decoded<std::size_t> decoded_cost(ByteView input, std::size_t cost_budget) {
    Reader r(input, kDepthBudget, cost_budget);
    ZARN_TRY(r.skip_value());
    return r.cost();
}

// Re-encodes each byte as a MessagePack unsigned integer: below 0x80 as a fixint, otherwise 0xcc
// then the byte, so 05 90 becomes 05 cc 90. No array header is written; two bytes per input byte
// is the most needed.
ByteBuf bytes_as_integers(ByteView bytes) {
    ByteBuf out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        if (b >= 0x80) out.push_back(0xcc);
        out.push_back(b);
    }
    return out;
}

// Accepts an unsigned or a signed token in 0..max, so 0xd0 0x05 gives 5, while a negative value or
// one above max is an invalid value rather than an invalid type.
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
        // A bin may carry text too; invalid UTF-8 in a str is an invalid UTF-8 error, in a bin an
        // invalid value of bytes.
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
    // Each array element goes through read_uint with max 0xff, so an element of 256 fails as an
    // invalid value.
    if (t.kind == Token::Kind::Array) {
        ByteBuf out;
        out.reserve(r.reservation(t.uint, 1, kByteArrayReserve));
        for (std::uint64_t i = 0; i < t.uint; ++i) {
            ZARN_TRY_ASSIGN(const std::uint64_t b, read_uint(r, 0xff, expect::kU8));
            out.push_back(static_cast<std::uint8_t>(b));
        }
        // Balances the enter() of the array's header; the str and bin forms took no depth unit.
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
        // Names are compared bytewise before any UTF-8 check, so only an unmatched name is
        // checked; a bin name that is not UTF-8 shows lossily in the error.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        if (!is_utf8(t.data)) {
            if (t.kind == Token::Kind::Str) return core::Err{msgpack::invalid_utf8(t.data)};
            return core::Err{unknown_variant(utf8_lossy(t.data), names)};
        }
        return core::Err{unknown_variant(name, names)};
    }
    // Only unsigned tokens serve as indices; an index with a signed marker is a type error, unlike
    // in read_uint.
    if (t.kind == Token::Kind::Uint) {
        if (t.uint >= names.size()) return core::Err{invalid_value(t, expect::variant_index(names.size()))};
        return static_cast<std::size_t>(t.uint);
    }
    return core::Err{invalid_type(t, expect::kVariantIdentifier)};
}

}  // namespace

// A variant comes bare (a name or an index) or as a one-entry map whose value must be nil, for
// example 0x81 0xa1 0x61 0xc0; a map of any other size fails with wrong_length.
Decoded<std::size_t> read_unit_enum(Reader& r, std::span<const std::string_view> names) {
    ZARN_TRY_ASSIGN(const Token t, r.read_token());
    if (t.kind == Token::Kind::Map) {
        if (t.uint != 1) return core::Err{MsgpackDecodeError::wrong_length(t.uint)};
        ZARN_TRY_ASSIGN(const Token key, r.read_token());
        ZARN_TRY_ASSIGN(const std::size_t idx, variant_of(key, names));
        // The value is taken as a raw marker, so it is not charged to the cost budget; any marker
        // but 0xc0 is a wrong-marker error naming it.
        ZARN_TRY_ASSIGN(const std::uint8_t m, r.read_marker());
        if (m != 0xc0) return core::Err{MsgpackDecodeError::wrong_marker(marker_name(m))};
        r.leave();
        return idx;
    }
    return variant_of(t, names);
}

// Unknown names and out-of-range indices give kUnknownKey rather than an error, leaving the
// field's value to the caller; only a key of another kind fails.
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
// Bit i of seen and of optional_mask stands for fields[i], so a shape can have at most 32 fields.
// The first required field not seen is reported: with three fields, optional_mask 0b100 and seen
// 0b001, field 1 is missing.
Decoded<void> check_missing(const RecordShape& shape, std::uint32_t seen) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const std::uint32_t bit = 1u << i;
        if (!(seen & bit) && !(shape.optional_mask & bit)) return core::Err{missing_field(shape.fields[i])};
    }
    return {};
}
}  // namespace detail

}  // namespace zarn::msgpack
