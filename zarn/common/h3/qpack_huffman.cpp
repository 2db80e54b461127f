#include "zarn/common/h3/qpack.hpp"

#include <algorithm>
#include <array>

namespace zarn::h3 {

namespace {

// Code lengths of the HPACK Huffman code, symbols 0 to 255 and end-of-string (256). The
// code is canonical: codes are numbered in order of length, then of symbol, so the lengths
// define it completely.
constexpr std::array<std::uint8_t, 257> kCodeLengths = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
};

constexpr int kMaxCodeLength = 30;
constexpr int kEndOfString = 256;

// Canonical decoding tables: for each length, the first code, how many codes have that
// length, and where their symbols start in `symbols`.
struct HuffmanTables {
    std::array<std::uint32_t, kMaxCodeLength + 1> first_code{};
    std::array<std::uint32_t, kMaxCodeLength + 1> count{};
    std::array<std::uint16_t, kMaxCodeLength + 1> start{};
    std::array<std::uint16_t, 257> symbols{};
};

constexpr HuffmanTables make_tables() {
    HuffmanTables t;
    for (int s = 0; s < 257; ++s) ++t.count[kCodeLengths[s]];
    std::uint32_t code = 0;
    std::uint16_t start = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + t.count[len - 1]) << 1;
        t.first_code[len] = code;
        t.start[len] = start;
        start = static_cast<std::uint16_t>(start + t.count[len]);
    }
    std::array<std::uint16_t, kMaxCodeLength + 1> fill{};
    for (int s = 0; s < 257; ++s) {
        const int len = kCodeLengths[s];
        t.symbols[t.start[len] + fill[len]++] = static_cast<std::uint16_t>(s);
    }
    return t;
}

constexpr HuffmanTables kHuffman = make_tables();

// Codes of up to 8 bits by the next 8 bits of input: (length << 9) | symbol, or 0 when
// those bits begin a longer code.
constexpr std::array<std::uint16_t, 256> make_short_codes() {
    std::array<std::uint16_t, 256> t{};
    for (int len = 5; len <= 8; ++len) {
        for (std::uint32_t rank = 0; rank < kHuffman.count[len]; ++rank) {
            const std::uint32_t code = kHuffman.first_code[len] + rank;
            const std::uint16_t symbol = kHuffman.symbols[kHuffman.start[len] + rank];
            const std::uint32_t from = code << (8 - len), to = (code + 1) << (8 - len);
            for (std::uint32_t i = from; i < to; ++i) t[i] = static_cast<std::uint16_t>((len << 9) | symbol);
        }
    }
    return t;
}

constexpr std::array<std::uint16_t, 256> kShortCodes = make_short_codes();

}  // namespace

std::optional<std::string> huffman_decode(std::span<const std::uint8_t> coded) {
    std::string out;
    out.reserve(coded.size() + coded.size() / 2);
    std::uint64_t acc = 0;  // the unread bits, at the low end
    int bits = 0;
    std::size_t next = 0;
    for (;;) {
        // Keep at least a longest code's worth of bits while input lasts.
        while (bits < kMaxCodeLength && next < coded.size()) {
            acc = (acc << 8) | coded[next++];
            bits += 8;
        }
        if (bits == 0) break;
        if (bits >= 8) {
            const std::uint16_t hit = kShortCodes[(acc >> (bits - 8)) & 0xff];
            if (hit != 0) {
                out.push_back(static_cast<char>(hit & 0x1ff));
                bits -= hit >> 9;
                acc &= (std::uint64_t{1} << bits) - 1;
                continue;
            }
        }
        int len = 5;  // the shortest code
        int symbol = -1;
        for (; len <= kMaxCodeLength && len <= bits; ++len) {
            const auto code = static_cast<std::uint32_t>((acc >> (bits - len)) & ((std::uint64_t{1} << len) - 1));
            const std::uint32_t rank = code - kHuffman.first_code[len];
            if (code >= kHuffman.first_code[len] && rank < kHuffman.count[len]) {
                symbol = kHuffman.symbols[kHuffman.start[len] + rank];
                break;
            }
        }
        if (symbol < 0) {
            // No whole code left: what remains is padding, at most 7 bits, all ones.
            const std::uint64_t ones = (std::uint64_t{1} << bits) - 1;
            if (bits > 7 || (acc & ones) != ones) return std::nullopt;
            break;
        }
        if (symbol == kEndOfString) return std::nullopt;
        out.push_back(static_cast<char>(symbol));
        bits -= len;
        acc &= (std::uint64_t{1} << bits) - 1;
    }
    return out;
}

}  // namespace zarn::h3
