// URL text from any caller: parsing never fails hard, and a serialization parses to itself.
#include "src/native/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& input : {std::string(text), vesk::url::gateway_url_text(text)}) {
        auto first = vesk::url::parse(input);
        if (!first) continue;
        const std::string href = first->href();
        auto again = vesk::url::parse(href);
        if (!again || again->href() != href) std::abort();
    }
    return 0;
}
