// The testbed's readers of client input: the first byte picks the reader, the rest is its input.
#include "testbed/wire.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the reader, so an empty input has nothing to run.
    if (size == 0) return 0;
    const testbed::ByteSpan in(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            auto ids = testbed::datagram_media_ids(in);
            // Each abort turns a result outside these bounds into a crash that the fuzzer reports:
            // more than 4 media ids, a path of 127 bytes or more, or a version not starting with
            // "HTTP/1.".
            if (ids && ids->size() > 4) std::abort();
            break;
        }
        case 1: (void)testbed::decode_join_params(in); break;
        case 2: (void)testbed::decode_reconnect_params(in); break;
        case 3: (void)testbed::hello_stream_kind(in); break;
        case 4: {
            auto path = testbed::connect_request_path(in);
            if (path && path->size() >= 127) std::abort();
            break;
        }
        default: {
            auto head = testbed::parse_http_head(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
            if (head && head->version.rfind("HTTP/1.", 0) != 0) std::abort();
            break;
        }
    }
    return 0;
}
