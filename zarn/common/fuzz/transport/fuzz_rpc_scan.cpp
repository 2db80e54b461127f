// msgpack_scan_value and read_raw_value: ends never move backwards, and a value that
// ends inside the input is exactly what read_raw_value returns.
#include "zarn/common/rpc/envelope.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    std::size_t pos = 0;
    while (pos < size) {
        auto end = zarn::rpc::msgpack_scan_value(input, pos);
        zarn::rpc::Cursor cursor{input, pos};
        auto raw = zarn::rpc::read_raw_value(cursor);
        if (!end) {
            if (raw) std::abort();
            break;
        }
        if (*end <= pos) std::abort();
        if (*end > size) {
            if (raw || cursor.pos != pos) std::abort();
            break;
        }
        if (!raw || raw->data() != data + pos || raw->size() != *end - pos || cursor.pos != *end) std::abort();
        pos = static_cast<std::size_t>(*end);
    }
    return 0;
}
