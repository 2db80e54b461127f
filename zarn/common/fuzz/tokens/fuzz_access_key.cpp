// Access-key parsing.
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/base64.hpp"

#include <cstdlib>
#include <string>

using namespace zarn::token;

// Copies the bytes into a string for the text parsers and aborts, so that the fuzzer records a
// crash, whenever a property fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_access_key(input);
    if (parsed) {
        // Only canonical 44-character texts of version 1 parse.
        if (input.size() != 44 || parsed->key_id.size() != 12 || parsed->key_id[0] != 'A') std::abort();
        if (!public_key_text(parsed->signer)) std::abort();
    } else if (parsed.error().display().empty()) {
        std::abort();
    }
    auto bytes = base64_decode(input, Base64Form::StandardCanonical);
    // A canonical decoder accepts only the text its encoder would produce, so any accepted input
    // must encode back to itself byte for byte.
    if (bytes && base64_encode(*bytes, Base64Form::StandardCanonical) != input) std::abort();
    return 0;
}
