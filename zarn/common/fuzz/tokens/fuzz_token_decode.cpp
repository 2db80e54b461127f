// Token decoding in every mode, and the header and claims readers on raw input.
#include "zarn/common/token/access_key.hpp"
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/claims.hpp"
#include "zarn/common/token/jwt.hpp"

#include <cstdlib>
#include <string>

using namespace zarn::token;

namespace {

// Built once on first use: a key map holding the key id and signer parsed from a fixed 33-byte
// key, plus a "none" entry. Bytes 1 to 31 hold their own index and byte 32 is the crc8 of those 31
// bytes, so it encodes to a 44-character text that the dereference assumes parses.
const KeyMap& keys() {
    static const KeyMap k = [] {
        std::array<std::uint8_t, 33> raw{};
        raw[0] = 1;
        for (int i = 1; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(i);
        raw[32] = crc8(std::span(raw).subspan(1, 31));
        auto parsed = *parse_access_key(base64_encode(raw, Base64Form::StandardCanonical));
        return KeyMap{{parsed.key_id, parsed.signer}, {"none", SigningKey::none()}};
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // A fixed time makes the result for a given input repeat from run to run.
    const auto now = Timestamp::from_unix(1'800'000'000);

    // Without checks, a successful decode must keep the whole input as its text, and a failure
    // must carry a message.
    auto plain = token_decode_verify(input, NoChecks{}, now);
    if (plain && plain->text != input) std::abort();
    if (!plain && plain.error().display().empty()) std::abort();
    auto strict = token_decode_verify(input, AllChecks{Audience::Sfu, true, Duration::seconds(5), keys()}, now);
    // Every check can only narrow what decodes without checks.
    if (strict && !plain) std::abort();
    (void)token_decode_verify(input, ClaimChecks{Audience::Gateway, Duration::from_parts(-3, 7)}, now);
    (void)token_decode_verify(input, SignatureCheck{false, keys()}, now);

    auto header = read_header(input);
    // A reader that refuses raw input must say where, so each error text must contain " at line ".
    if (!header && header.error().display().find(" at line ") == std::string::npos) std::abort();

    auto claims = read_claims(input);
    if (claims) {
        (void)claims->find_room_id(std::nullopt);
        (void)claims->find_room_id("room");
        (void)claims->server_uri();
        // Any claims set that is read must compare as similar to itself.
        if (!claims->is_similar(*claims)) std::abort();
    } else if (claims.error().display().find(" at line ") == std::string::npos) {
        std::abort();
    }

    // Strict Base64: whatever decodes encodes back to the same text.
    auto bytes = base64_decode(input, Base64Form::UrlSafeNoPad);
    if (bytes && base64_encode(*bytes, Base64Form::UrlSafeNoPad) != input) std::abort();
    return 0;
}
