// decode_field_section; an accepted section re-encodes to one that decodes to the same fields.
#include "zarn/common/h3/qpack.hpp"

#include <cstdlib>

namespace {
auto decode_bytes(std::span<const std::uint8_t> bytes, std::size_t piece) {
    zarn::BufferChain chain;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        chain.push_chunk(zarn::SharedBytes::copy_of(bytes.subspan(i, std::min(piece, bytes.size() - i))));
    }
    auto cursor = chain.cursor();
    zarn::LimitedCursor payload(cursor, bytes.size());
    auto r = zarn::h3::decode_field_section(payload);
    if (r && cursor.position() != bytes.size()) std::abort();
    return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    auto section = decode_bytes({data + 1, size - 1}, piece);
    if (!section) {
        (void)section.error().display();
        return 0;
    }
    std::vector<std::uint8_t> wire;
    zarn::h3::encode_field_section(section->first, section->second, wire);
    auto back = decode_bytes(wire, wire.size());
    if (!back || !(back->first == section->first) || !(back->second == section->second)) std::abort();
    return 0;
}
