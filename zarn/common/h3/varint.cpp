/*
 * Sizes and writes QUIC variable-length integers in their shortest form; write_varint takes its
 * length from varint_size, so a value of 2^62 or more reaches fatal instead of being cut short.
 */
#include "zarn/common/h3/varint.hpp"

#include "zarn/common/core/fatal.hpp"

namespace zarn::h3 {

namespace {
VarInt checked(std::uint64_t v) {
    auto r = VarInt::from_u64(v);
    if (!r) core::fatal("malformed VarInt");
    return *r;
}
}  // namespace

VarInt frame_type(std::uint64_t v) { return checked(v); }
VarInt stream_type(std::uint64_t v) { return checked(v); }
VarInt error_code(std::uint64_t v) { return checked(v); }

std::size_t varint_size(std::uint64_t v) {
    if (v < (std::uint64_t{1} << 6)) return 1;
    if (v < (std::uint64_t{1} << 14)) return 2;
    if (v < (std::uint64_t{1} << 30)) return 4;
    if (v <= kVarIntMax) return 8;
    core::fatal("malformed VarInt");
}

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    const std::size_t len = varint_size(v);
    // The two top bits of the first byte give the length: 00, 01, 10, 11 for 1, 2, 4, 8 bytes.
    const std::uint8_t tag = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
    // Most significant byte first; 300 (0x012c) gives 0x41 0x2c.
    for (std::size_t i = len; i-- > 0;) {
        std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
        if (i == len - 1) b |= tag;
        out.push_back(b);
    }
}

}  // namespace zarn::h3
