// decode_field_section over a chain whose chunk borders come from the input (chunked.hpp);
// an accepted section re-encodes to one that decodes to the same fields.
#include "zarn/common/fuzz/transport/chunked.hpp"
#include "zarn/common/h3/qpack.hpp"

#include <cstdlib>

namespace {
auto decode_chain(const zarn::BufferChain& chain) {
    auto cursor = chain.cursor();
    zarn::LimitedCursor payload(cursor, chain.len());
    auto r = zarn::h3::decode_field_section(payload);
    if (r && cursor.position() != chain.len()) std::abort();
    return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const zarn::BufferChain chain = zarn::fuzz::chunked_chain(in);
    auto section = decode_chain(chain);
    if (!section) {
        (void)section.error().display();
        return 0;
    }
    std::vector<std::uint8_t> wire;
    zarn::h3::encode_field_section(section->first, section->second, wire);
    zarn::BufferChain again;
    again.push_chunk(zarn::SharedBytes::from_vector(std::move(wire)));
    auto back = decode_chain(again);
    if (!back || !(back->first == section->first) || !(back->second == section->second)) std::abort();
    return 0;
}
