// decode_rpc_message and decode_request: results stay inside the input, a decoded call
// re-framed by our writer decodes to the same call, and every text made of the input is
// valid UTF-8 and cut to the error texts' bound.
#include "zarn/common/core/utf8.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <cstdlib>

namespace {
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zarn::rpc;
    std::span<const std::uint8_t> input(data, size);
    // Any bytes render as some text, however deep or cut short, and never a long one.
    const std::string rendered = render_msgpack_value(input);
    if (!zarn::core::is_utf8(rendered) || rendered.size() > kMaxErrorText + kCutMark.size()) std::abort();
    auto message = decode_rpc_message(input);
    if (!message) {
        if (!zarn::core::is_utf8(message.error().display())) std::abort();
    } else {
        if (rpc_message_len(*message) > size) std::abort();
        if (auto* call = std::get_if<RpcCall>(&*message)) {
            if (!inside(call->params, input)) std::abort();
            auto again = encode_rpc_message(call->id, call->method, call->params);
            auto back = decode_rpc_message(again.span());
            if (!back) std::abort();
            auto* call2 = std::get_if<RpcCall>(&*back);
            if (!call2 || call2->id != call->id || call2->method != call->method ||
                !std::ranges::equal(call2->params, call->params) || call2->len != again.size()) {
                std::abort();
            }
        } else if (auto* resp = std::get_if<RpcResponse>(&*message)) {
            if (!inside(resp->result, input)) std::abort();
        } else if (const std::string text = std::get<RpcErrorResponse>(*message).text();
                   !zarn::core::is_utf8(text) || text.size() > kMaxErrorText + kCutMark.size()) {
            std::abort();
        }
    }
    auto request = decode_request(input, "UpdatePeer", [&](Bytes params) -> DecodeResult<std::size_t> {
        if (!inside(params, input)) std::abort();
        return params.size();
    });
    if (request) {
        (void)request->params;
    } else {
        (void)request.error().display();
    }
    return 0;
}
