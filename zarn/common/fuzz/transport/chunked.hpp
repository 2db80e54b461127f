// A BufferChain cut where the input says, for the decoders that read across chunk borders.
//
// The input starts with one byte: its low four bits are the number of borders n, and its top
// bit asks for an empty chunk at every border. The next n bytes place the borders, each at
// byte * length / 256 of the rest, which is the chain's content. Cutting costs one chunk per
// border, so the harness spends its time in the decoder, not in building the chain.
#pragma once

#include "zarn/common/buffer_chain.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::fuzz {

// Takes the border bytes from the front of `in`, leaves the content in it, and returns the
// content as a chain.
inline BufferChain chunked_chain(std::span<const std::uint8_t>& in) {
    if (in.empty()) return {};
    const std::size_t n = std::min<std::size_t>(in[0] & 0x0f, in.size() - 1);
    const bool empties = (in[0] & 0x80) != 0;
    std::span<const std::uint8_t> borders = in.subspan(1, n);
    in = in.subspan(1 + n);
    std::vector<std::size_t> cuts;
    for (std::uint8_t b : borders) cuts.push_back(in.size() * b / 256);
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(in.size());
    BufferChain chain;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (cut > at) chain.push_chunk(SharedBytes::copy_of(in.subspan(at, cut - at)));
        if (empties) chain.push_chunk(SharedBytes());
        at = std::max(at, cut);
    }
    return chain;
}

}  // namespace zarn::fuzz
