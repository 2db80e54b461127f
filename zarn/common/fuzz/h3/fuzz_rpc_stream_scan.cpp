// The stream reader's incremental message scan, fed in chunks, against the one-shot scan.
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 9;
    std::span<const std::uint8_t> body(data + 1, size - 1);
    using Status = zarn::rpc::MessageScanner::Status;
    zarn::rpc::MessageScanner scanner;
    Status status = Status::NeedMore;
    std::size_t fed = 0;
    while (status == Status::NeedMore && fed < body.size()) {
        fed = std::min(body.size(), fed + piece);
        status = scanner.advance(body.first(fed));
    }
    auto reference = zarn::rpc::msgpack_scan_value(body);
    switch (status) {
        case Status::Complete:
            if (!reference || *reference != scanner.end() || scanner.end() > body.size()) std::abort();
            break;
        case Status::Invalid:
            if (reference) std::abort();
            break;
        case Status::NeedMore:
            // The one-shot scan finds no complete value either.
            if (reference && *reference <= body.size()) std::abort();
            break;
        case Status::TooLarge:
            // Only a value that ends past the limit is refused.
            if (reference && *reference <= zarn::rpc::kMaxRpcMessageSize) std::abort();
            break;
    }
    return 0;
}
