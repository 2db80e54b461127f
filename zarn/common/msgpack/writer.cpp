/*
 * Encodes MessagePack by appending to a growing ByteBuf; each writer emits one marker byte
 * followed by a big-endian payload. put_be writes the low bytes of a value, and put_len picks the
 * smallest length form among up to three markers. A zero 8-bit marker means no 8-bit form exists,
 * as for array and map headers. Header writers emit only the count: the caller then writes count
 * items for an array, or 2*count for a map.
 */
#include "zarn/common/msgpack/writer.hpp"

#include "zarn/common/core/fatal.hpp"

#include <bit>

namespace zarn::msgpack {

namespace {

// Writes the low `bytes` bytes, most significant first; for example, v 0x1234 with 2 bytes gives
// 0x12 0x34. Higher bytes are dropped.
void put_be(ByteBuf& out, std::uint64_t v, unsigned bytes) {
    for (unsigned i = bytes; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_len(ByteBuf& out, std::size_t n, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
    // A zero m8 skips the 8-bit form; an array of 20 is therefore written as 0xdc 0x00 0x14.
    if (n <= 0xff && m8 != 0) {
        out.push_back(m8);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(m16);
        put_be(out, n, 2);
    } else if (n <= 0xffffffffu) {
        out.push_back(m32);
        put_be(out, n, 4);
    } else {
        core::fatal("msgpack length does not fit 32 bits");
    }
}

void put_bytes(ByteBuf& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

}  // namespace

void write_nil(ByteBuf& out) { out.push_back(0xc0); }
void write_bool(ByteBuf& out, bool v) { out.push_back(v ? 0xc3 : 0xc2); }

void write_uint(ByteBuf& out, std::uint64_t v) {
    if (v <= 0x7f) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xff) {
        out.push_back(0xcc);
        put_be(out, v, 1);
    } else if (v <= 0xffff) {
        out.push_back(0xcd);
        put_be(out, v, 2);
    } else if (v <= 0xffffffffu) {
        out.push_back(0xce);
        put_be(out, v, 4);
    } else {
        out.push_back(0xcf);
        put_be(out, v, 8);
    }
}

void write_int(ByteBuf& out, std::int64_t v) {
    // Non-negative values share write_uint's forms, so 5 encodes the same whether signed or
    // unsigned.
    if (v >= 0) return write_uint(out, static_cast<std::uint64_t>(v));
    // Holds the two's complement bits; put_be keeps the low bytes, so -200 becomes 0xd1 0xff 0x38.
    const auto u = static_cast<std::uint64_t>(v);
    // -32..-1 fit in a negative fixint, which is the value's own low byte; for example, -1 is
    // 0xff.
    if (v >= -32) {
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v >= -128) {
        out.push_back(0xd0);
        put_be(out, u, 1);
    } else if (v >= -32768) {
        out.push_back(0xd1);
        put_be(out, u, 2);
    } else if (v >= -2147483648LL) {
        out.push_back(0xd2);
        put_be(out, u, 4);
    } else {
        out.push_back(0xd3);
        put_be(out, u, 8);
    }
}

void write_f32(ByteBuf& out, float v) {
    out.push_back(0xca);
    // The float's IEEE bits are written unchanged, with no conversion to double.
    put_be(out, std::bit_cast<std::uint32_t>(v), 4);
}

void write_f64(ByteBuf& out, double v) {
    out.push_back(0xcb);
    put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

void write_str(ByteBuf& out, std::string_view text) {
    // Texts under 32 bytes use the fixstr marker 0xa0 | length, so "abc" starts with 0xa3.
    if (text.size() < 32) {
        out.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
    } else {
        put_len(out, text.size(), 0xd9, 0xda, 0xdb);
    }
    put_bytes(out, text.data(), text.size());
}

void write_bin(ByteBuf& out, std::span<const std::uint8_t> bytes) {
    put_len(out, bytes.size(), 0xc4, 0xc5, 0xc6);
    put_bytes(out, bytes.data(), bytes.size());
}

void write_array_header(ByteBuf& out, std::size_t count) {
    // Counts under 16 fit in the marker itself: for example, 3 items give 0x93 for an array and
    // 0x83 for a map.
    if (count < 16) {
        out.push_back(static_cast<std::uint8_t>(0x90 | count));
    } else {
        put_len(out, count, 0, 0xdc, 0xdd);
    }
}

void write_map_header(ByteBuf& out, std::size_t count) {
    if (count < 16) {
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
    } else {
        put_len(out, count, 0, 0xde, 0xdf);
    }
}

}  // namespace zarn::msgpack
