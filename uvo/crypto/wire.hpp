// The few MessagePack forms that the envelopes read and write: compact unsigned
// integers, bin headers, array headers, and a forward skip over whole values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace uvo::crypto::wire {

// Reads forward through `in`; every read leaves `pos` unchanged on failure.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in, std::size_t pos = 0) noexcept : in_(in), pos_(pos) {}

    std::size_t pos() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return in_.size() - pos_; }
    std::span<const std::uint8_t> input() const noexcept { return in_; }

    // fixarray, array 16 or array 32.
    bool read_array_header(std::uint32_t& count) noexcept;
    // A positive fixint (0x00-0x7f).
    bool read_positive_fixint(std::uint8_t& value) noexcept;
    // Any integer form with a value in 0 ... max.
    bool read_unsigned(std::uint64_t max, std::uint64_t& value) noexcept;

    enum class BinStatus { Ok, NotBin, Truncated };
    // A bin header; `Truncated` when the header or the payload it announces runs past the end.
    BinStatus read_bin_header(std::uint32_t& length) noexcept;

    // Skips `count` complete values; false when one cannot be read.
    bool skip_values(std::uint64_t count) noexcept;

    // Counts the complete values from here to the end of the input; false when one cannot be read.
    bool count_values(std::uint64_t& count) noexcept;

    void advance(std::size_t n) noexcept { pos_ += n; }

private:
    bool read_be(std::size_t width, std::uint64_t& value) noexcept;

    std::span<const std::uint8_t> in_;
    std::size_t pos_;
};

// Writes forward into `out`; a write that does not fit returns false and writes nothing.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out, std::size_t pos = 0) noexcept : out_(out), pos_(pos) {}

    std::size_t pos() const noexcept { return pos_; }
    std::span<std::uint8_t> output() const noexcept { return out_; }

    bool put_byte(std::uint8_t b) noexcept;
    bool put_bytes(std::span<const std::uint8_t> bytes) noexcept;
    // Most compact unsigned form: positive fixint, uint 8, 16, 32 or 64.
    bool put_unsigned(std::uint64_t value) noexcept;
    // bin 8, 16 or 32 by length.
    bool put_bin_header(std::uint32_t length) noexcept;
    // fixarray, array 16 or array 32 by count.
    bool put_array_header(std::uint32_t count) noexcept;
    // Leaves `n` bytes to be filled later.
    bool skip(std::size_t n) noexcept;

private:
    bool put_be(std::uint8_t marker, std::size_t width, std::uint64_t value) noexcept;

    std::span<std::uint8_t> out_;
    std::size_t pos_;
};

}  // namespace uvo::crypto::wire
