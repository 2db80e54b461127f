// The per-room RPC filter: a hook that sees every message of a room stream, both ways,
// and the user data of every join. The room's cipher implements it; a room without a
// cipher has none.
//
// A filter cannot fail: each problem is expressed as Pass, Drop or Replace. Filters are
// shared between the room task (pool thread) and their owner, so implementations must be
// safe to call from any thread.
#pragma once

#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/shared_bytes.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <variant>

namespace zarn::client {

// Use the message unchanged.
struct FilterPass {};
// Discard the message.
struct FilterDrop {};
// Use `frame` instead: one complete MessagePack-RPC message.
struct FilterReplace {
    SharedBytes frame;
};
using FilterVerdict = std::variant<FilterPass, FilterDrop, FilterReplace>;

class RpcFilter {
public:
    virtual ~RpcFilter() = default;
    // One decoded message received on the room stream.
    virtual FilterVerdict filter_incoming(const rpc::RpcMessage& message) = 0;
    // The same for the room task, which awaits it: a filter with work that must not hold up the
    // pool thread (a cipher's key derivations) has it done elsewhere meanwhile. `message` outlives
    // the wait. By default the verdict of `filter_incoming`, at once.
    virtual asio::awaitable<FilterVerdict> filter_incoming_async(const rpc::RpcMessage& message) {
        co_return filter_incoming(message);
    }
    // One decoded message about to be sent, or the join's user data dressed as an
    // "UpdatePeer" notification.
    virtual FilterVerdict filter_outgoing(const rpc::RpcMessage& message) = 0;
};

using SharedRpcFilter = std::shared_ptr<RpcFilter>;

}  // namespace zarn::client
