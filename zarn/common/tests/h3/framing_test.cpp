// Finding message ends as bytes arrive, checked against the one-shot value scan.
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::rpc {
namespace {

using Bytes = std::vector<uint8_t>;

struct ScanCase {
    const char* name;
    Bytes value;
};

const ScanCase kValues[] = {
    {"fixint", {0x07}},
    {"request", {0x94, 0x00, 0x01, 0xa5, 'H', 'e', 'l', 'l', 'o', 0x81, 0xa6, 's', 't', 'r', 'e', 'a', 'm', 0xa4,
                 'm', 'a', 'i', 'n'}},
    {"nested map and array16", {0x82, 0x01, 0xdc, 0x00, 0x02, 0xc0, 0xc3, 0xa1, 'k', 0x92, 0xcd, 0x01, 0x02, 0xd0, 0xff}},
    {"bin16", {0xc5, 0x00, 0x03, 1, 2, 3}},
    {"str32", {0xdb, 0x00, 0x00, 0x00, 0x02, 'o', 'k'}},
    {"ext16 of 3", {0xc8, 0x00, 0x03, 0x05, 1, 2, 3}},
    {"ext32 of 3", {0xc9, 0x00, 0x00, 0x00, 0x03, 0x05, 1, 2, 3}},
    {"fixext16", {0xd8, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"map32 of one pair", {0xdf, 0, 0, 0, 1, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xc2}},
    {"empty array32", {0xdd, 0, 0, 0, 0}},
};

// Every value, fed in every split of two chunks and byte by byte, ends where the one-shot
// scan says and not before its last byte.
TEST(RpcFraming, IncrementalScanMatchesTheOneShotScan) {
    for (const auto& c : kValues) {
        SCOPED_TRACE(c.name);
        auto reference = msgpack_scan_value(c.value);
        ASSERT_TRUE(reference);
        ASSERT_EQ(*reference, c.value.size());
        Bytes input = c.value;
        input.push_back(0xc0);  // the start of the next message stays pending
        for (size_t step = 1; step <= input.size(); ++step) {
            MessageScanner scanner;
            size_t fed = 0;
            MessageScanner::Status status = MessageScanner::Status::NeedMore;
            while (status == MessageScanner::Status::NeedMore && fed < input.size()) {
                fed = std::min(input.size(), fed + step);
                status = scanner.advance(std::span(input.data(), fed));
                if (fed < c.value.size()) {
                    EXPECT_EQ(status, MessageScanner::Status::NeedMore) << "step " << step;
                }
            }
            EXPECT_EQ(status, MessageScanner::Status::Complete) << "step " << step;
            EXPECT_EQ(scanner.end(), c.value.size()) << "step " << step;
        }
    }
}

TEST(RpcFraming, InvalidAndOversizedInputsFailWithoutWaiting) {
    struct FailCase {
        const char* name;
        Bytes bytes;
        MessageScanner::Status expected;
    };
    const FailCase cases[] = {
        {"reserved marker first", {0xc1, 0x00, 0x01}, MessageScanner::Status::Invalid},
        {"reserved marker inside an array", {0x92, 0x01, 0xc1}, MessageScanner::Status::Invalid},
        {"bin32 of 32 MiB", {0xc6, 0x02, 0x00, 0x00, 0x00}, MessageScanner::Status::TooLarge},
        {"array32 of 2^32-1 elements", {0xdd, 0xff, 0xff, 0xff, 0xff}, MessageScanner::Status::TooLarge},
        {"map32 of 2^31 pairs", {0xdf, 0x80, 0x00, 0x00, 0x00}, MessageScanner::Status::TooLarge},
        {"exactly the limit is fine so far", {0xc6, 0x00, 0xff, 0xff, 0xfb}, MessageScanner::Status::NeedMore},
    };
    for (const auto& c : cases) {
        MessageScanner scanner;
        EXPECT_EQ(scanner.advance(c.bytes), c.expected) << c.name;
    }
}

// The read loop of a stream without the stream: chunks in, messages out.
std::vector<Bytes> split(const std::vector<Bytes>& chunks, Bytes* rest) {
    ReadBuffer buffer;
    MessageScanner scanner;
    std::vector<Bytes> messages;
    for (const auto& chunk : chunks) {
        buffer.append(chunk);
        while (scanner.advance(buffer.pending()) == MessageScanner::Status::Complete) {
            messages.push_back(buffer.take(scanner.end()).to_vector());
            scanner.reset();
        }
    }
    auto pending = buffer.pending();
    *rest = Bytes(pending.begin(), pending.end());
    return messages;
}

TEST(RpcFraming, MessagesAcrossChunks) {
    const Bytes a{0x93, 0x02, 0xa1, 'A', 0x90};
    const Bytes b{0x94, 0x01, 0x05, 0xc0, 0xa2, 'o', 'k'};
    struct ChunkCase {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> messages;
        Bytes rest;
    };
    const ChunkCase cases[] = {
        {"two in one chunk", {{0x93, 0x02, 0xa1, 'A', 0x90, 0x94, 0x01, 0x05, 0xc0, 0xa2, 'o', 'k'}}, {a, b}, {}},
        {"one over three chunks, the next begun",
         {{0x94, 0x01}, {0x05, 0xc0, 0xa2}, {'o', 'k', 0x93, 0x02}},
         {b},
         {0x93, 0x02}},
        {"empty chunks between", {{}, {0x93, 0x02, 0xa1}, {}, {'A', 0x90}}, {a}, {}},
        {"nothing complete", {{0xdc, 0x00}}, {}, {0xdc, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes rest;
        EXPECT_EQ(split(c.chunks, &rest), c.messages) << c.name;
        EXPECT_EQ(rest, c.rest) << c.name;
    }
}

// A bin8 message of `n` bytes in all (n >= 2), each payload byte `fill`.
Bytes bin_message(std::size_t n, std::uint8_t fill) {
    Bytes out{0xc4, static_cast<std::uint8_t>(n - 2)};
    out.resize(n, fill);
    return out;
}

TEST(RpcFraming, AMessageHoldsNoMoreStorageThanAboutItsOwnSize) {
    // A message that fills most of the chunk it came in is a view of that chunk; a small one
    // is copied out, so that keeping it does not keep the chunk (up to 64 KiB, or a grown
    // buffer of twice the largest message) alive.
    struct Case {
        const char* name;
        std::size_t message;  // bytes of the first message
        std::size_t after;    // bytes of a second message that starts in the same chunk
        bool view;
    };
    const Case cases[] = {
        {"alone in its chunk", 200, 0, true},
        {"most of its chunk", 200, 60, true},
        {"half of its chunk", 100, 100, true},
        {"small before a large one", 10, 250, false},
    };
    for (const auto& c : cases) {
        Bytes chunk = bin_message(c.message, 1);
        if (c.after) {
            const Bytes next = bin_message(c.after, 2);
            chunk.insert(chunk.end(), next.begin(), next.end() - 1);  // the second one is cut short
        }
        chunk.shrink_to_fit();
        const std::uint8_t* storage = chunk.data();
        ReadBuffer buffer;
        buffer.append(std::move(chunk));
        MessageScanner scanner;
        ASSERT_EQ(scanner.advance(buffer.pending()), MessageScanner::Status::Complete) << c.name;
        const SharedBytes m = buffer.take(scanner.end());
        EXPECT_EQ(m.to_vector(), bin_message(c.message, 1)) << c.name;
        EXPECT_EQ(m.data() == storage, c.view) << c.name;
    }
    // Bytes gathered over several chunks: the large message is a view of the gathered bytes,
    // the small one after it a copy.
    const Bytes large = bin_message(250, 3), small = bin_message(5, 4);
    ReadBuffer buffer;
    buffer.append(Bytes(large.begin(), large.begin() + 100));
    Bytes rest(large.begin() + 100, large.end());
    rest.insert(rest.end(), small.begin(), small.end());
    buffer.append(std::move(rest));
    MessageScanner scanner;
    ASSERT_EQ(scanner.advance(buffer.pending()), MessageScanner::Status::Complete);
    const std::uint8_t* gathered = buffer.pending().data();
    const SharedBytes first = buffer.take(scanner.end());
    scanner.reset();
    ASSERT_EQ(scanner.advance(buffer.pending()), MessageScanner::Status::Complete);
    const SharedBytes second = buffer.take(scanner.end());
    EXPECT_EQ(first.to_vector(), large);
    EXPECT_EQ(second.to_vector(), small);
    EXPECT_EQ(first.data(), gathered);
    EXPECT_NE(second.data(), gathered + large.size());
}

}  // namespace
}  // namespace zarn::rpc
