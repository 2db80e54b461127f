// decode_settings on a whole payload; what it accepts encodes to a payload that reads back the same.
#include "zarn/common/h3/settings.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zarn::BufferChain chain;
    // Keep one trailing byte outside the limit to catch reads past it.
    chain.push_chunk(zarn::SharedBytes::copy_of({data, size}));
    const std::size_t limit = size > 0 ? size - 1 : 0;
    auto cursor = chain.cursor();
    zarn::LimitedCursor payload(cursor, limit);
    auto settings = zarn::h3::decode_settings(payload);
    if (cursor.position() > limit) std::abort();
    if (!settings) {
        (void)settings.error().display();
        return 0;
    }
    if (cursor.position() != limit) std::abort();
    std::vector<std::uint8_t> wire;
    zarn::h3::encode_settings(*settings, wire);
    if (wire.size() != zarn::h3::h3_settings_encoded_len(*settings)) std::abort();
    zarn::BufferChain again;
    again.push_chunk(zarn::SharedBytes::from_vector(wire));
    auto c2 = again.cursor();
    zarn::LimitedCursor p2(c2, wire.size());
    auto back = zarn::h3::decode_settings(p2);
    if (!back || !(*back == *settings)) std::abort();
    return 0;
}
