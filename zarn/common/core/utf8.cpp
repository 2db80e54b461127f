/*
 * Copies valid runs and replaces each fault with one U+FFFD, looping over find_utf8_fault.
 */
#include "zarn/common/core/utf8.hpp"

namespace zarn::core {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto fault = find_utf8_fault(bytes);
        const std::size_t good = fault ? fault->valid_up_to : bytes.size();
        out.append(reinterpret_cast<const char*>(bytes.data()), good);
        if (!fault) break;
        out += "\xEF\xBF\xBD";
        // A sequence cut short at the input's end takes all remaining bytes, ending the loop.
        const std::size_t bad = fault->error_len ? *fault->error_len : bytes.size() - good;
        bytes = bytes.subspan(good + bad);
    }
    return out;
}

}  // namespace zarn::core
