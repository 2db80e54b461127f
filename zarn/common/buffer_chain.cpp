/*
 * Bytes are kept as a deque of shared chunks plus a running total, and the chain is consumed only
 * from the front by advance. A BufferChainCursor reads without consuming: it holds a chunk index,
 * an offset in that chunk and a count of bytes read, and remaining() is the chain's length minus
 * that count. A LimitedCursor wraps either such a cursor or another LimitedCursor. It checks its
 * own limit, forwards the read, and then lowers the limit. Every shortfall stops with one fatal
 * message.
 */
#include "zarn/common/buffer_chain.hpp"

#include "zarn/common/core/fatal.hpp"

#include <algorithm>
#include <cstring>

namespace zarn {

namespace {
constexpr const char* kUnexpectedEnd = "unexpected end of data";
}

void BufferChain::push_chunk(SharedBytes chunk) {
    // The size is added before the chunk is moved from.
    len_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

void BufferChain::advance(std::size_t n) {
    // This check ensures the loop below never reads the front of an empty deque.
    if (n > len_) core::fatal(kUnexpectedEnd);
    len_ -= n;
    while (n > 0) {
        SharedBytes& front = chunks_.front();
        // Example: with chunks of 3 and 5 bytes, advance(4) pops the 3-byte chunk and then trims 1
        // byte off the other, leaving 4.
        if (n < front.size()) {
            front.trim_front(n);
            return;
        }
        n -= front.size();
        chunks_.pop_front();
    }
}

BufferChainCursor BufferChain::cursor() const { return BufferChainCursor(*this); }

std::span<const std::uint8_t> BufferChainCursor::chunk() const noexcept {
    const auto& chunks = chain_->chunks();
    // A chunk index past the last chunk yields an empty span.
    if (chunk_index_ >= chunks.size()) return {};
    return chunks[chunk_index_].span().subspan(offset_);
}

void BufferChainCursor::advance(std::size_t n) {
    if (n == 0) return;
    const auto& chunks = chain_->chunks();
    while (n > 0) {
        if (chunk_index_ >= chunks.size()) core::fatal(kUnexpectedEnd);
        const std::size_t rest = chunks[chunk_index_].size() - offset_;
        // Example: with chunks of 4 and 6 bytes at offset 1, advance(3) finds rest = 3 and n is
        // not below it. The cursor moves to chunk 1 at offset 0, and position grows by 3.
        if (n < rest) {
            offset_ += n;
            position_ += n;
            return;
        }
        // Moving exactly to a chunk's end lands at the start of the next chunk.
        position_ += rest;
        n -= rest;
        ++chunk_index_;
        offset_ = 0;
    }
}

std::uint8_t BufferChainCursor::get_u8() {
    if (remaining() == 0) core::fatal(kUnexpectedEnd);
    // Step over empty chunks to the one holding the next byte.
    const auto& chunks = chain_->chunks();
    // remaining() > 0 guarantees that a later chunk holds a byte, so this loop, which skips
    // zero-length chunks, stays in range.
    while (offset_ == chunks[chunk_index_].size()) {
        ++chunk_index_;
        offset_ = 0;
    }
    const SharedBytes& chunk = chunks[chunk_index_];
    const std::uint8_t b = chunk[offset_];
    ++position_;
    if (++offset_ == chunk.size()) {
        // The end of a chunk is the start of the next one.
        ++chunk_index_;
        offset_ = 0;
    }
    return b;
}

void BufferChainCursor::copy_to_slice(std::span<std::uint8_t> out) {
    // The size is checked up front, so nothing is copied when too few bytes remain.
    if (out.size() > remaining()) core::fatal(kUnexpectedEnd);
    std::size_t done = 0;
    while (done < out.size()) {
        auto c = chunk();
        const std::size_t step = std::min(out.size() - done, c.size());
        if (step > 0) std::memcpy(out.data() + done, c.data(), step);
        done += step;
        // A step of 0 means the current chunk is empty. The index is moved directly because
        // advance(0) returns without moving.
        if (step == 0) {
            // An empty (or exhausted) current chunk: move on to the next one.
            ++chunk_index_;
            offset_ = 0;
        } else {
            advance(step);
        }
    }
}

std::vector<std::uint8_t> BufferChainCursor::copy_to_bytes(std::size_t n) {
    if (n > remaining()) core::fatal(kUnexpectedEnd);
    std::vector<std::uint8_t> out(n);
    if (n > 0) copy_to_slice(out);
    return out;
}

std::size_t LimitedCursor::remaining() const noexcept {
    // This is the smaller of the limit and what the underlying cursor still has. For example, a
    // limit of 10 over 4 bytes left gives 4.
    return std::min(limit_, outer_ ? outer_->remaining() : base_->remaining());
}

std::span<const std::uint8_t> LimitedCursor::chunk() const noexcept {
    auto c = outer_ ? outer_->chunk() : base_->chunk();
    // The underlying chunk is cut to the limit, so callers reading by chunk stop at the boundary.
    return c.first(std::min(c.size(), limit_));
}

void LimitedCursor::advance(std::size_t n) {
    // Only this limit is checked here; the underlying cursor checks its own.
    if (n > limit_) core::fatal(kUnexpectedEnd);
    if (outer_) {
        outer_->advance(n);
    } else {
        base_->advance(n);
    }
    // Each nested level lowers its own limit as the call passes through it, so one read counts
    // against every enclosing limit.
    limit_ -= n;
}

std::uint8_t LimitedCursor::get_u8() {
    if (remaining() == 0) core::fatal(kUnexpectedEnd);
    const std::uint8_t b = outer_ ? outer_->get_u8() : base_->get_u8();
    limit_ -= 1;
    return b;
}

void LimitedCursor::copy_to_slice(std::span<std::uint8_t> out) {
    if (out.size() > remaining()) core::fatal(kUnexpectedEnd);
    if (outer_) {
        outer_->copy_to_slice(out);
    } else {
        base_->copy_to_slice(out);
    }
    limit_ -= out.size();
}

std::vector<std::uint8_t> LimitedCursor::copy_to_bytes(std::size_t n) {
    if (n > remaining()) core::fatal(kUnexpectedEnd);
    std::vector<std::uint8_t> out(n);
    if (n > 0) copy_to_slice(out);
    return out;
}

}  // namespace zarn
