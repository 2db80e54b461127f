// The gateway's reply body, read in one pass: any bytes are refused as JSON exactly when the
// tree reader refuses them, and otherwise give what the reply's tree says (the last "error"
// wins over "result"; a "message" or "token" must be a string of an object), and a compact
// rendering that holds no token.
#include "zarn/client_lib/gateway.hpp"
#include "zarn/common/token/json_reader.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using zarn::token::JsonValue;

const JsonValue* last_member(const JsonValue& v, std::string_view key) {
    const JsonValue* found = nullptr;
    if (v.type == JsonValue::Type::Object)
        for (const auto& m : v.members)
            if (m.key == key) found = &m.value;
    return found;
}

// The expected outcome from the tree: "token:..." or the error's text.
std::string expected(const JsonValue& reply) {
    if (reply.type != JsonValue::Type::Object) return "response is not valid";
    if (const JsonValue* error = last_member(reply, "error")) {
        const JsonValue* message = last_member(*error, "message");
        if (message && message->type == JsonValue::Type::String) return message->text;
        return "response is not valid";
    }
    const JsonValue* result = last_member(reply, "result");
    const JsonValue* token = result ? last_member(*result, "token") : nullptr;
    if (token && token->type == JsonValue::Type::String) return "token:" + token->text;
    return "response is not valid";
}

// Whether `shown` is `v` again, but for the string of every "token" member, which shows
// only its length.
bool same_but_tokens(const JsonValue& v, const JsonValue& shown, bool token = false) {
    if (v.type != shown.type || v.boolean != shown.boolean) return false;
    if (token && v.type == JsonValue::Type::String) {
        return shown.text == "(" + std::to_string(v.text.size()) + " bytes)";
    }
    if (v.text != shown.text || v.items.size() != shown.items.size() || v.members.size() != shown.members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < v.items.size(); ++i)
        if (!same_but_tokens(v.items[i], shown.items[i])) return false;
    for (std::size_t i = 0; i < v.members.size(); ++i) {
        const auto& m = v.members[i];
        if (m.key != shown.members[i].key || !same_but_tokens(m.value, shown.members[i].value, m.key == "token")) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarn;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::string shown;
    auto reply = client::parse_gateway_reply(body, &shown);

    token::JsonCursor cursor(body);
    auto tree = cursor.value();
    const bool json = tree && cursor.finish();
    if (!json) {
        if (reply || reply.error().display() != "gateway returned invalid json" || !shown.empty()) std::abort();
        return 0;
    }
    const std::string got = reply ? "token:" + *reply : reply.error().display();
    if (got != expected(*tree)) std::abort();
    // The rendering is the same JSON with the tokens left out.
    token::JsonCursor again(shown);
    auto rendered = again.value();
    if (!rendered || !again.finish() || !same_but_tokens(*tree, *rendered)) std::abort();
    return 0;
}
