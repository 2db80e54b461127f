// MessagePack writing in the room protocol's forms: shortest integers, str for texts, bin for
// byte strings, shortest container headers. Appends to a caller-owned buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zarn::msgpack {

using ByteBuf = std::vector<std::uint8_t>;

void write_nil(ByteBuf& out);
void write_bool(ByteBuf& out, bool v);
// Positive fixint, 0xcc, 0xcd, 0xce or 0xcf, whichever is shortest.
void write_uint(ByteBuf& out, std::uint64_t v);
// Negative values in the shortest signed form (negative fixint, 0xd0 to 0xd3); others as write_uint.
void write_int(ByteBuf& out, std::int64_t v);
void write_f32(ByteBuf& out, float v);
void write_f64(ByteBuf& out, double v);
void write_str(ByteBuf& out, std::string_view text);
void write_bin(ByteBuf& out, std::span<const std::uint8_t> bytes);
// Counts above 2^32 - 1 cannot be written and are fatal.
void write_array_header(ByteBuf& out, std::size_t count);
void write_map_header(ByteBuf& out, std::size_t count);

// How records are laid out: as maps keyed by field name, or as arrays of their field values.
enum class RecordForm { Map, Positional };

}  // namespace zarn::msgpack
