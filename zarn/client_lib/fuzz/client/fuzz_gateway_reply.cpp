// The gateway's reply body: any bytes either fail to read as JSON or give a token or a
// refusal with a text, and render for the events without failing.
#include "zarn/client_lib/gateway.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarn;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    token::JsonCursor cursor(body);
    auto value = cursor.value();
    if (!value || !cursor.finish()) return 0;
    auto reply = client::parse_gateway_reply(*value);
    const std::string shown = client::redacted_json(*value);
    if (reply) {
        if (reply->size() > size) std::abort();
        if (shown.find(std::to_string(reply->size()) + " bytes") == std::string::npos) std::abort();
    } else if (reply.error().display().empty() && reply.error().kind != client::GatewayError::Kind::Remote) {
        std::abort();
    }
    return 0;
}
