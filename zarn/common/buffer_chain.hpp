// BufferChain: the bytes received on a stream, kept as the chunks they arrived in, read
// across chunk borders through cursors as if they were contiguous.
//
// Reading is separate from consuming. A cursor only moves its own position; the chain
// changes only through push_chunk and advance. A decoder that finds its input incomplete
// just drops its cursor, and the same bytes are parsed again once more have arrived.
//
// Reads past the available bytes are programming errors (every decoder checks
// `remaining()` first) and stop with the fatal "unexpected end of data".
#pragma once

#include "zarn/common/shared_bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace zarn {

class BufferChainCursor;

class BufferChain {
public:
    // Appends a chunk (zero-length chunks included); its bytes are not copied.
    void push_chunk(SharedBytes chunk);
    // Drops the first `n` bytes. A chunk consumed exactly is released; a partly consumed
    // front chunk is trimmed in place. Fatal when the chain holds fewer than `n` bytes.
    void advance(std::size_t n);
    // A cursor at the chain's first byte. The chain must not change while it is in use.
    BufferChainCursor cursor() const;

    std::size_t len() const noexcept { return len_; }
    const std::deque<SharedBytes>& chunks() const noexcept { return chunks_; }

private:
    std::deque<SharedBytes> chunks_;
    std::size_t len_ = 0;
};

// A read position in a chain.
class BufferChainCursor {
public:
    explicit BufferChainCursor(const BufferChain& chain) : chain_(&chain) {}

    // Bytes left to read: the chain's length minus `position()`.
    std::size_t remaining() const noexcept { return chain_->len() - position_; }
    // The unread rest of the current chunk (never spans two chunks); empty past the last one.
    std::span<const std::uint8_t> chunk() const noexcept;
    void advance(std::size_t n);
    std::uint8_t get_u8();
    // Fills `out` with the next bytes; fatal (copying nothing) if fewer remain.
    void copy_to_slice(std::span<std::uint8_t> out);
    // The next `n` bytes as a new contiguous buffer.
    std::vector<std::uint8_t> copy_to_bytes(std::size_t n);

    // Bytes consumed since the cursor was made.
    std::size_t position() const noexcept { return position_; }
    std::size_t chunk_index() const noexcept { return chunk_index_; }
    std::size_t offset() const noexcept { return offset_; }

private:
    const BufferChain* chain_;
    std::size_t chunk_index_ = 0;
    std::size_t offset_ = 0;
    std::size_t position_ = 0;
};

// A cursor confined to the next `limit` bytes (one frame's payload, one string literal).
// Reads count against the limit and move the underlying cursor; a limited cursor can be
// limited again, and reads through the inner one then count against every limit.
class LimitedCursor {
public:
    LimitedCursor(BufferChainCursor& inner, std::size_t limit) : base_(&inner), limit_(limit) {}
    LimitedCursor(LimitedCursor& outer, std::size_t limit) : outer_(&outer), limit_(limit) {}

    std::size_t remaining() const noexcept;
    std::span<const std::uint8_t> chunk() const noexcept;
    void advance(std::size_t n);
    std::uint8_t get_u8();
    void copy_to_slice(std::span<std::uint8_t> out);
    std::vector<std::uint8_t> copy_to_bytes(std::size_t n);
    std::size_t limit() const noexcept { return limit_; }

private:
    BufferChainCursor* base_ = nullptr;
    LimitedCursor* outer_ = nullptr;
    std::size_t limit_;
};

}  // namespace zarn
