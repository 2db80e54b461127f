// QUIC variable-length integers: the two high bits of the first byte give the length
// (1, 2, 4 or 8 bytes), the rest is a big-endian value below 2^62. Written in the
// shortest form, read in any form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::h3 {

inline constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

// A value known to fit a variable-length integer.
class VarInt {
public:
    // Nothing for values of 2^62 or more.
    static std::optional<VarInt> from_u64(std::uint64_t v) {
        if (v > kVarIntMax) return std::nullopt;
        return VarInt(v);
    }
    std::uint64_t value() const noexcept { return v_; }
    friend bool operator==(VarInt, VarInt) = default;

private:
    explicit VarInt(std::uint64_t v) : v_(v) {}
    std::uint64_t v_;
};

// Constant helpers for frame types, stream types and error codes; fatal "malformed VarInt"
// for values of 2^62 or more.
VarInt frame_type(std::uint64_t v);
VarInt stream_type(std::uint64_t v);
VarInt error_code(std::uint64_t v);

// Bytes of the shortest form; fatal "malformed VarInt" for values of 2^62 or more.
std::size_t varint_size(std::uint64_t v);
// Appends the shortest form; fatal "malformed VarInt" for values of 2^62 or more.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

// Reads one integer from a cursor (BufferChainCursor or LimitedCursor). Gives nothing when
// fewer bytes remain than the first byte announces; the cursor has then moved and is to be
// discarded.
template <class Cursor>
std::optional<std::uint64_t> read_varint(Cursor& cursor) {
    if (cursor.remaining() < 1) return std::nullopt;
    const std::uint8_t first = cursor.get_u8();
    const std::size_t len = std::size_t{1} << (first >> 6);
    if (cursor.remaining() < len - 1) return std::nullopt;
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | cursor.get_u8();
    return v;
}

}  // namespace zarn::h3
