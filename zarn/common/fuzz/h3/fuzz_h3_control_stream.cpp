// The server control stream's rules over frames read from a chain whose chunk borders come
// from the input's first byte, the way a frame reader hands them over.
#include "zarn/common/session/uni_streams.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 5;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    zarn::BufferChain chain;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        chain.push_chunk(zarn::SharedBytes::copy_of(body.subspan(i, std::min(piece, body.size() - i))));
    }
    zarn::h3::ControlStreamRules rules;
    for (;;) {
        zarn::h3::FrameRead read;
        if (chain.len() > 0) {
            auto cursor = chain.cursor();
            auto frame = zarn::h3::decode_frame(cursor);
            if (frame || frame.error().kind() != zarn::h3::FrameError::Kind::Incomplete) {
                if (cursor.position() > chain.len()) std::abort();
                chain.advance(cursor.position());
            } else {
                chain = zarn::BufferChain();  // the stream ended inside a frame
            }
            read = std::move(frame);
        }
        auto close = rules.on_read(read);
        if (close) {
            if (close->code < 0x100 || close->code > 0x10d || close->reason == nullptr) std::abort();
            break;
        }
        if (!read) std::abort();  // the end of the stream always closes
    }
    return 0;
}
