// The server control stream's rules over frames read from a chain whose chunk borders come
// from the input (chunked.hpp), the way a frame reader hands them over.
#include "zarn/common/fuzz/transport/chunked.hpp"
#include "zarn/common/session/uni_streams.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    zarn::BufferChain chain = zarn::fuzz::chunked_chain(in);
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
