/*
 * Implements the Reader and Writer over caller-owned spans: the Reader decodes MessagePack array
 * headers, unsigned integers and bin headers and skips whole values, moving its position only once
 * a read has succeeded, while the Writer emits the most compact unsigned, bin and array forms into
 * a fixed buffer, checking the room left before each write. Each holds only a span and a position,
 * so a copied Reader can act as a throwaway probe. Every multi-byte length or value is big-endian.
 */
#include "uvo/crypto/wire.hpp"

namespace uvo::crypto::wire {

// Assembles `width` bytes most significant first, so 01 02 with width 2 gives 0x0102 = 258; with
// fewer bytes left it fails and leaves the position alone.
bool Reader::read_be(std::size_t width, std::uint64_t& value) noexcept {
    if (remaining() < width) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + i];
    value = v;
    pos_ += width;
    return true;
}

bool Reader::read_array_header(std::uint32_t& count) noexcept {
    if (remaining() < 1) return false;
    const std::uint8_t m = in_[pos_];
    // A fixarray carries its count in the low nibble: 0x93 is an array of three.
    if ((m & 0xf0) == 0x90) {
        count = m & 0x0f;
        ++pos_;
        return true;
    }
    // Only array 16 (0xdc) and array 32 (0xdd) remain; every other marker, map forms included,
    // fails. The check covers the marker and its length field, so the read_be below cannot fail.
    const std::size_t width = m == 0xdc ? 2 : m == 0xdd ? 4 : 0;
    if (width == 0 || remaining() < 1 + width) return false;
    ++pos_;
    std::uint64_t v = 0;
    read_be(width, v);
    count = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_positive_fixint(std::uint8_t& value) noexcept {
    // Bytes above 0x7f (uint forms, negative fixints and every other type) are refused, not
    // widened.
    if (remaining() < 1 || in_[pos_] > 0x7f) return false;
    value = in_[pos_++];
    return true;
}

bool Reader::read_unsigned(std::uint64_t max, std::uint64_t& value) noexcept {
    if (remaining() < 1) return false;
    const std::uint8_t m = in_[pos_];
    // A positive fixint is still held to `max`: 0x10 fails when max is 15.
    if (m <= 0x7f) {
        if (m > max) return false;
        value = m;
        ++pos_;
        return true;
    }
    std::size_t width = 0;
    bool is_signed = false;
    switch (m) {
        case 0xcc: width = 1; break;
        case 0xcd: width = 2; break;
        case 0xce: width = 4; break;
        case 0xcf: width = 8; break;
        // Signed forms are read as long as the value is not negative, so 5 written as int 8 (d0
        // 05) still yields 5.
        case 0xd0: width = 1; is_signed = true; break;
        case 0xd1: width = 2; is_signed = true; break;
        case 0xd2: width = 4; is_signed = true; break;
        case 0xd3: width = 8; is_signed = true; break;
        default: return false;  // negative fixints and every other type
    }
    if (remaining() < 1 + width) return false;
    // The top bit of a signed value marks a negative number.
    if (is_signed && (in_[pos_ + 1] & 0x80)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + 1 + i];
    // The bound applies to the decoded value, not the form: cd 01 00 is 256 and fails for max 255.
    if (v > max) return false;
    value = v;
    pos_ += 1 + width;
    return true;
}

// Separating NotBin from Truncated tells a caller whether the value is of another type or cut
// short.
Reader::BinStatus Reader::read_bin_header(std::uint32_t& length) noexcept {
    if (remaining() < 1) return BinStatus::Truncated;
    const std::uint8_t m = in_[pos_];
    const std::size_t width = m == 0xc4 ? 1 : m == 0xc5 ? 2 : m == 0xc6 ? 4 : 0;
    if (width == 0) return BinStatus::NotBin;
    if (remaining() < 1 + width) return BinStatus::Truncated;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + 1 + i];
    // Comparing against the bytes left after the header, instead of adding `v` to the position,
    // keeps a length near 2^32 from overflowing the sum.
    if (remaining() - 1 - width < v) return BinStatus::Truncated;
    length = static_cast<std::uint32_t>(v);
    pos_ += 1 + width;
    return BinStatus::Ok;
}

bool Reader::skip_values(std::uint64_t count) noexcept {
    // Containers add their elements to the values still to skip, so nesting needs no recursion.
    std::size_t at = pos_;
    const std::size_t end = in_.size();
    auto be = [&](std::size_t from, std::size_t width) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[from + i];
        return v;
    };
    while (count > 0) {
        if (at >= end) return false;
        const std::uint8_t m = in_[at++];
        --count;
        std::uint64_t body = 0;      // bytes that follow the marker and its length field
        std::uint64_t children = 0;  // values that follow inside a container
        std::size_t width = 0;       // length field bytes
        // These markers are whole values in one byte: positive and negative fixints, nil, false
        // and true.
        if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
        } else if ((m & 0xf0) == 0x80) {
            // A fixmap entry is a key and a value, so 0x82 adds four values to skip.
            children = std::uint64_t{m & 0x0fu} * 2;
        } else if ((m & 0xf0) == 0x90) {
            children = m & 0x0fu;
        } else if ((m & 0xe0) == 0xa0) {
            // A fixstr holds its length in the low five bits: 0xa5 is followed by five bytes.
            body = m & 0x1fu;
        } else {
            switch (m) {
                case 0xc4: case 0xd9: width = 1; break;
                case 0xc5: case 0xda: width = 2; break;
                case 0xc6: case 0xdb: width = 4; break;
                case 0xc7: width = 1; body = 1; break;  // ext 8/16/32: a type byte after the length
                case 0xc8: width = 2; body = 1; break;
                case 0xc9: width = 4; body = 1; break;
                case 0xca: body = 4; break;
                case 0xcb: body = 8; break;
                case 0xcc: case 0xd0: body = 1; break;
                case 0xcd: case 0xd1: body = 2; break;
                case 0xce: case 0xd2: body = 4; break;
                case 0xcf: case 0xd3: body = 8; break;
                case 0xd4: body = 2; break;  // fixext 1..16 with their type byte
                case 0xd5: body = 3; break;
                case 0xd6: body = 5; break;
                case 0xd7: body = 9; break;
                case 0xd8: body = 17; break;
                case 0xdc: case 0xde: width = 2; break;
                case 0xdd: case 0xdf: width = 4; break;
                default: return false;  // 0xc1 is never used
            }
            // The length field sets either the child count (array; map entries doubled) or body
            // bytes, added to the one type byte of ext forms.
            if (width > 0) {
                if (end - at < width) return false;
                const std::uint64_t n = be(at, width);
                at += width;
                if (m == 0xdc || m == 0xdd) {
                    children = n;
                } else if (m == 0xde || m == 0xdf) {
                    children = n * 2;
                } else {
                    body += n;
                }
            }
        }
        if (end - at < body) return false;
        at += static_cast<std::size_t>(body);
        // Each value takes at least one byte, so a count beyond the input cannot be met.
        if (children > end - at || count + children > end - at) return false;
        count += children;
    }
    pos_ = at;
    return true;
}

bool Reader::count_values(std::uint64_t& count) noexcept {
    // Walks a copy one value at a time until the input ends, so an unreadable value anywhere
    // leaves this Reader unmoved; on success it ends at the end of the input, and no bytes left
    // gives a count of 0.
    Reader probe = *this;
    std::uint64_t n = 0;
    while (probe.remaining() > 0) {
        if (!probe.skip_values(1)) return false;
        ++n;
    }
    count = n;
    pos_ = probe.pos_;
    return true;
}

bool Writer::put_byte(std::uint8_t b) noexcept {
    if (pos_ >= out_.size()) return false;
    out_[pos_++] = b;
    return true;
}

bool Writer::put_bytes(std::span<const std::uint8_t> bytes) noexcept {
    if (out_.size() - pos_ < bytes.size()) return false;
    // memmove allows the source to overlap the output buffer; skipping empty spans avoids passing
    // a possibly null pointer.
    if (!bytes.empty()) std::memmove(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return true;
}

bool Writer::put_be(std::uint8_t marker, std::size_t width, std::uint64_t value) noexcept {
    if (out_.size() - pos_ < 1 + width) return false;
    out_[pos_] = marker;
    // Writes the low `width` bytes of `value` most significant first: put_be(0xcd, 2, 300) gives
    // cd 01 2c.
    for (std::size_t i = 0; i < width; ++i) out_[pos_ + 1 + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    pos_ += 1 + width;
    return true;
}

bool Writer::put_unsigned(std::uint64_t value) noexcept {
    // Picks the smallest form that holds the value: 200 becomes cc c8, 70000 becomes ce 00 01 11
    // 70.
    if (value <= 0x7f) return put_byte(static_cast<std::uint8_t>(value));
    if (value <= 0xff) return put_be(0xcc, 1, value);
    if (value <= 0xffff) return put_be(0xcd, 2, value);
    if (value <= 0xffffffff) return put_be(0xce, 4, value);
    return put_be(0xcf, 8, value);
}

bool Writer::put_bin_header(std::uint32_t length) noexcept {
    if (length <= 0xff) return put_be(0xc4, 1, length);
    if (length <= 0xffff) return put_be(0xc5, 2, length);
    return put_be(0xc6, 4, length);
}

bool Writer::put_array_header(std::uint32_t count) noexcept {
    // Up to 15 elements fit in a fixarray, so 3 becomes 0x93.
    if (count <= 15) return put_byte(static_cast<std::uint8_t>(0x90 | count));
    if (count <= 0xffff) return put_be(0xdc, 2, count);
    return put_be(0xdd, 4, count);
}

bool Writer::skip(std::size_t n) noexcept {
    // Only moves the position; the skipped bytes keep whatever the buffer already held.
    if (out_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
}

}  // namespace uvo::crypto::wire
