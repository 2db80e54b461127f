/*
 * Checks BufferChain, a sequence of shared byte chunks, along with its cursor, its own advance,
 * and LimitedCursor. Each test builds its chain from strings with chain_of, where every string
 * becomes one copied chunk. Cursors track a chunk index, an offset and a byte position, and cursor
 * reads leave the chain unchanged. Reads past the data, or past a limit, must stop with a Fatal
 * carrying one shared message, which expect_fatal checks.
 */
#include "zarn/common/buffer_chain.hpp"
#include "zarn/common/core/fatal.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using zarn::BufferChain;
using zarn::LimitedCursor;
using zarn::SharedBytes;
using zarn::core::Fatal;
using V = std::vector<std::uint8_t>;

namespace {

// Empty strings become empty chunks, so tests can place zero-length chunks anywhere in a chain.
BufferChain chain_of(const std::vector<std::string>& chunks) {
    BufferChain chain;
    for (const auto& c : chunks) chain.push_chunk(SharedBytes::copy_of(V(c.begin(), c.end())));
    return chain;
}

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// Recounts the chunk sizes independently, so tests can check that len() still equals their sum
// after chain.advance.
std::size_t chunk_sum(const BufferChain& chain) {
    std::size_t n = 0;
    for (const auto& c : chain.chunks()) n += c.size();
    return n;
}

// Passes only if f stops with Fatal carrying the end-of-data message. A normal return is a
// failure, and any other exception type propagates out of the helper.
void expect_fatal(const std::function<void()>& f, const char* what) {
    try {
        f();
        ADD_FAILURE() << what << ": no fatal stop";
    } catch (const Fatal& e) {
        EXPECT_EQ(e.message(), "unexpected end of data") << what;
    }
}

}  // namespace

TEST(BufferChain, PushSharesTheBytes) {
    auto shared = SharedBytes::from_vector(V{1, 2, 3});
    BufferChain chain;
    chain.push_chunk(shared);
    chain.push_chunk(SharedBytes());
    EXPECT_EQ(chain.len(), 3u);
    EXPECT_EQ(chain.chunks().size(), 2u);
    // The first chunk's data pointer equals the original's, so pushing keeps the same storage. The
    // empty SharedBytes still counts as a chunk: two chunks, but len 3.
    EXPECT_EQ(chain.chunks().front().data(), shared.data());
}

TEST(BufferChain, CursorAdvanceSteps) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t advance;
        std::size_t chunk_index;
        std::size_t offset;
        std::string rest_of_chunk;
    };
    // Advancing to exactly the end of a chunk moves the cursor to the next chunk at offset 0; for
    // example, 3 over "abc","de" gives index 1. A step that passes an empty chunk skips it: 3 over
    // "ab","","cd" gives index 2, offset 1. Stopping exactly at an empty chunk leaves the cursor
    // on it. At the very end the index equals the chunk count and chunk() is empty.
    const Case cases[] = {
        {"zero on empty chain", {}, 0, 0, 0, ""},
        {"inside the first chunk", {"abc", "de"}, 1, 0, 1, "bc"},
        {"exactly the first chunk", {"abc", "de"}, 3, 1, 0, "de"},
        {"into the second chunk", {"abc", "de"}, 4, 1, 1, "e"},
        {"to the very end", {"abc", "de"}, 5, 2, 0, ""},
        {"over an empty chunk", {"ab", "", "cd"}, 3, 2, 1, "d"},
        {"exactly up to an empty chunk lands on it", {"ab", "", "cd"}, 2, 1, 0, ""},
    };
    for (const auto& c : cases) {
        auto chain = chain_of(c.chunks);
        auto cur = chain.cursor();
        cur.advance(c.advance);
        EXPECT_EQ(cur.chunk_index(), c.chunk_index) << c.name;
        EXPECT_EQ(cur.offset(), c.offset) << c.name;
        EXPECT_EQ(cur.position(), c.advance) << c.name;
        // remaining() is len() minus position, so position counts bytes, not chunks.
        EXPECT_EQ(cur.remaining(), chain.len() - c.advance) << c.name;
        EXPECT_EQ(text(cur.chunk()), c.rest_of_chunk) << c.name;
    }
}

TEST(BufferChain, ReadsAcrossChunks) {
    auto chain = chain_of({"ab", "", "cd"});
    auto cur = chain.cursor();
    std::string got;
    // get_u8 steps over the empty middle chunk without help.
    for (int i = 0; i < 4; ++i) got += static_cast<char>(cur.get_u8());
    EXPECT_EQ(got, "abcd");
    EXPECT_EQ(cur.remaining(), 0u);

    auto chain2 = chain_of({"a", "bcd"});
    auto c2 = chain2.cursor();
    V three(3);
    c2.copy_to_slice(three);
    EXPECT_EQ(text(three), "abc");
    // After copying 3 bytes of "a","bcd", the cursor sits inside the second chunk at offset 2.
    EXPECT_EQ(c2.chunk_index(), 1u);
    EXPECT_EQ(c2.offset(), 2u);

    // Zero-length chunks in the middle of a copy.
    auto chain3 = chain_of({"", "x", "", "", "yz", ""});
    auto c3 = chain3.cursor();
    EXPECT_EQ(text(c3.copy_to_bytes(3)), "xyz");
    // A zero-length copy returns an empty result and leaves the position at 3.
    EXPECT_TRUE(c3.copy_to_bytes(0).empty());
    EXPECT_EQ(c3.position(), 3u);
}

TEST(BufferChain, ReadsPastTheEndAreFatal) {
    auto chain = chain_of({"a", "bcd"});
    auto cur = chain.cursor();
    V five(5, 0xEE);
    // A read of 5 bytes from 4 is refused before anything moves: the buffer keeps its 0xEE fill
    // and the position stays 0. The next two calls therefore start from the same place.
    expect_fatal([&] { cur.copy_to_slice(five); }, "copy_to_slice 5 of 4");
    EXPECT_EQ(five, V(5, 0xEE));  // nothing copied
    EXPECT_EQ(cur.position(), 0u);
    expect_fatal([&] { (void)cur.copy_to_bytes(5); }, "copy_to_bytes");
    expect_fatal([&] { cur.advance(5); }, "advance");

    BufferChain empty;
    auto e = empty.cursor();
    expect_fatal([&] { e.advance(1); }, "advance 1 on empty chain");
    expect_fatal([&] { (void)e.get_u8(); }, "get_u8 on empty chain");
    expect_fatal([&] { empty.advance(1); }, "chain advance on empty chain");
    // Advancing a chain by zero is allowed, even when it is empty.
    empty.advance(0);
    EXPECT_EQ(empty.len(), 0u);
}

TEST(BufferChain, ChainAdvanceDropsOrTrims) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t n;
        std::vector<std::string> left;
    };
    // chain.advance drops each chunk it passes fully and trims the one it ends inside. Ending
    // exactly at a chunk border keeps the following chunk, even an empty one. Consuming every byte
    // leaves no chunk at all.
    const Case cases[] = {
        {"exactly the first chunk", {"abc", "de"}, 3, {"de"}},
        {"one byte less", {"abc", "de"}, 2, {"c", "de"}},
        {"across chunks", {"abc", "de", "fgh"}, 4, {"e", "fgh"}},
        {"through an empty chunk", {"ab", "", "cd"}, 2, {"", "cd"}},
        {"everything", {"ab", "", "cd"}, 4, {}},
        {"nothing", {"ab"}, 0, {"ab"}},
    };
    for (const auto& c : cases) {
        auto chain = chain_of(c.chunks);
        chain.advance(c.n);
        std::vector<std::string> left;
        for (const auto& chunk : chain.chunks()) left.push_back(text(chunk.span()));
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(chain.len(), chunk_sum(chain)) << c.name;
    }
    auto chain = chain_of({"ab", "cd"});
    expect_fatal([&] { chain.advance(5); }, "advance past the end");
    // A refused advance leaves the chain whole, so len is still 4.
    EXPECT_EQ(chain.len(), 4u);
}

TEST(BufferChain, LimitedCursors) {
    auto chain = chain_of({"abcd"});
    auto cur = chain.cursor();
    // The limited cursor reads through cur, so its reads move cur too. Its chunk() is cut to the 2
    // bytes the limit allows.
    LimitedCursor lim(cur, 2);
    EXPECT_EQ(lim.remaining(), 2u);
    EXPECT_EQ(text(lim.chunk()), "ab");
    EXPECT_EQ(lim.get_u8(), 'a');
    EXPECT_EQ(lim.get_u8(), 'b');
    EXPECT_EQ(lim.remaining(), 0u);
    EXPECT_EQ(cur.remaining(), 2u);
    // At limit 0, a read stops with the same end-of-data Fatal as a chain that ran out.
    expect_fatal([&] { (void)lim.get_u8(); }, "limited get_u8 at limit 0");

    // A limit beyond the chain is cut to what the chain holds; nested limits count against both.
    auto chain2 = chain_of({"ab", "cdef"});
    auto c2 = chain2.cursor();
    LimitedCursor outer(c2, 100);
    // remaining() is the smaller of the limit and what the cursor underneath holds: min(100, 6) =
    // 6.
    EXPECT_EQ(outer.remaining(), 6u);
    LimitedCursor inner(outer, 3);
    V buf(3);
    inner.copy_to_slice(buf);
    EXPECT_EQ(text(buf), "abc");
    EXPECT_EQ(inner.remaining(), 0u);
    // Reads through inner count against outer as well: outer's limit drops from 100 by the 3 bytes
    // read, to 97, and the chain cursor moves to 3.
    EXPECT_EQ(outer.limit(), 97u);
    EXPECT_EQ(c2.position(), 3u);
    V too_long(4);
    LimitedCursor inner2(outer, 2);
    // inner2 allows 2 bytes, so copying 4 or advancing 3 is refused. Advancing exactly 2 then
    // moves the chain cursor from 3 to 5.
    expect_fatal([&] { inner2.copy_to_slice(too_long); }, "limited copy longer than the limit");
    expect_fatal([&] { inner2.advance(3); }, "limited advance past the limit");
    inner2.advance(2);
    EXPECT_EQ(c2.position(), 5u);
}
