// decode_frame over a chain whose chunk borders come from the input (chunked.hpp).
#include "zarn/common/fuzz/transport/chunked.hpp"
#include "zarn/common/h3/frame.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    zarn::BufferChain chain = zarn::fuzz::chunked_chain(in);
    // Read frames one after another, as a stream reader does.
    while (chain.len() > 0) {
        auto cursor = chain.cursor();
        auto frame = zarn::h3::decode_frame(cursor);
        if (frame) {
            if (cursor.position() > chain.len()) std::abort();
            // What was decoded encodes and decodes to the same frame.
            std::vector<std::uint8_t> wire;
            zarn::h3::encode_frame(*frame, wire);
            zarn::BufferChain again;
            again.push_chunk(zarn::SharedBytes::from_vector(wire));
            auto c2 = again.cursor();
            auto back = zarn::h3::decode_frame(c2);
            if (!back || !(*back == *frame) || c2.position() != wire.size()) std::abort();
        } else if (frame.error().kind() == zarn::h3::FrameError::Kind::Incomplete) {
            if (frame.error().needed() <= chain.len()) std::abort();
            break;
        } else if (frame.error().kind() != zarn::h3::FrameError::Kind::UnknownFrame) {
            break;
        }
        chain.advance(cursor.position());
    }
    return 0;
}
