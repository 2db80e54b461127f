// The RPC peer of a stream: opening a stream with its "Hello", the dispatch task that routes
// answers to pending calls and refuses requests, and the calling side (RpcHandle).
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/msgpack/decode_error.hpp"
#include "zarn/common/quic/connection.hpp"
#include "zarn/common/room_protocol/session.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/rpc_stream/stream_io.hpp"
#include "zarn/common/runtime/event.hpp"
#include "zarn/common/runtime/oneshot.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace zarn::rpc {

inline constexpr std::uint32_t kHelloMsgid = room_protocol::kHelloMsgid;
inline constexpr std::uint32_t kFirstCallMsgid = 1;
inline constexpr const char* kMethodNotImplemented = "method not implemented";

// What the refusals of one stream may hold unsent: their bytes plus kRefusalOverhead each
// (their allocations and queue slot). A dispatch task that reaches it stops reading its
// stream until the writer has sent half of it, so a peer that sends requests and never
// reads the answers meets flow control instead of growing our memory.
inline constexpr std::size_t kMaxUnsentRefusalBytes = 4u << 20;
inline constexpr std::size_t kRefusalOverhead = 128;

// Why opening a stream or a call failed.
class RpcError {
public:
    struct Encode {
        std::string text;
    };
    struct Remote {
        std::string text;
    };
    using Value = std::variant<MsgpackDecodeError, Encode, IoError, Remote>;

    RpcError(MsgpackDecodeError e) : v_(std::move(e)) {}
    RpcError(IoError e) : v_(std::move(e)) {}
    RpcError(Encode e) : v_(std::move(e)) {}
    RpcError(Remote e) : v_(std::move(e)) {}

    const Value& value() const { return v_; }
    bool is_decode() const { return v_.index() == 0; }
    bool is_encode() const { return v_.index() == 1; }
    bool is_io() const { return v_.index() == 2; }
    bool is_remote() const { return v_.index() == 3; }
    std::string display() const;

private:
    Value v_;
};

// The pending calls of one stream: msgid to reply slot, absent once the dispatch task ended.
class PendingCalls {
public:
    struct Slot {
        std::uint64_t ticket = 0;  // tells a replaced entry from the one a call inserted
        runtime::OneshotSender<SharedBytes> reply;
    };

    // Inserts a slot (closing one already there for the msgid); false when absent.
    bool insert(std::uint32_t msgid, std::uint64_t ticket, runtime::OneshotSender<SharedBytes> reply);
    // Removes and returns the slot of a msgid.
    std::optional<runtime::OneshotSender<SharedBytes>> take(std::uint32_t msgid);
    // Removes the entry of a call that stopped waiting, if it is still its own.
    void forget(std::uint32_t msgid, std::uint64_t ticket);
    // Makes the map absent for good; every slot still in it closes, and `ended` is set.
    void end();
    std::size_t size() const;
    // Set once the dispatch task has ended: no call on the stream can be answered any more.
    runtime::Event& ended() noexcept { return ended_; }

private:
    mutable std::mutex mutex_;
    std::optional<std::map<std::uint32_t, Slot>> map_{std::in_place};
    runtime::Event ended_;
};

// The calling side of a stream run by start_rpc. Copies share one peer; when the last copy
// goes away the end marker is queued, which finishes the stream after what was queued.
class RpcHandle {
public:
    struct Shared {
        StreamWriter writer;
        std::shared_ptr<PendingCalls> pending;
        std::atomic<std::uint32_t> next_msgid{kFirstCallMsgid};
        std::atomic<std::uint64_t> next_ticket{0};
        ~Shared() { queue_stream_finish(writer); }
    };

    explicit RpcHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Sends the request [0, msgid, method, params] and waits for its answer, read with
    // `reader` (a callable taking the raw result bytes, returning a Result whose error is a
    // MsgpackDecodeError). The method is fixed by the params type. The params are taken
    // by value and the call holds its own reference to the peer: it may start after the
    // caller's params and this handle object are gone.
    template <class Params, class Reader>
    auto call(Params params, Reader reader)
        -> asio::awaitable<core::Result<typename std::invoke_result_t<Reader&, Bytes>::value_type, RpcError>> {
        return call_on(shared_, std::move(params), std::move(reader));
    }

    // The raw answer message to a request: msgid allocation, pending entry and queueing.
    // `encode` builds the request bytes for the msgid.
    template <class Encode>
    asio::awaitable<core::Result<SharedBytes, RpcError>> call_raw(Encode encode) {
        return call_raw_on(shared_, std::move(encode));
    }

    const StreamWriter& writer() const { return shared_->writer; }
    const std::shared_ptr<PendingCalls>& pending() const { return shared_->pending; }
    // Test seam: the msgid that the next call takes.
    void set_next_msgid(std::uint32_t msgid) { shared_->next_msgid.store(msgid); }

private:
    template <class Params, class Reader>
    static auto call_on(std::shared_ptr<Shared> shared, Params params, Reader reader)
        -> asio::awaitable<core::Result<typename std::invoke_result_t<Reader&, Bytes>::value_type, RpcError>>;
    template <class Encode>
    static asio::awaitable<core::Result<SharedBytes, RpcError>> call_raw_on(std::shared_ptr<Shared> shared,
                                                                            Encode encode);
    static asio::awaitable<core::Result<SharedBytes, RpcError>> await_answer(std::shared_ptr<Shared> shared,
                                                                             std::uint32_t msgid, SharedBytes request);
    std::shared_ptr<Shared> shared_;
};

// Opens a stream for the session, queues its header and the "Hello", and returns it once
// the server has answered nil. The params are taken by value: the task may start after the
// caller's copy is gone.
asio::awaitable<core::Result<RpcStream, RpcError>> open_rpc_stream(std::shared_ptr<quic::Connection> conn,
                                                                   std::uint64_t session_id,
                                                                   room_protocol::HelloParams hello);

// Starts the dispatch task for the stream on its connection's executor.
RpcHandle start_rpc(RpcStream stream, quic::Executor ex);

// ---------------------------------------------------------------------------------------

template <class Encode>
asio::awaitable<core::Result<SharedBytes, RpcError>> RpcHandle::call_raw_on(std::shared_ptr<Shared> shared,
                                                                           Encode encode) {
    const std::uint32_t msgid = shared->next_msgid.fetch_add(1);
    SharedBytes request = encode(msgid);
    co_return co_await await_answer(std::move(shared), msgid, std::move(request));
}

template <class Params, class Reader>
auto RpcHandle::call_on(std::shared_ptr<Shared> shared, Params params, Reader reader)
    -> asio::awaitable<core::Result<typename std::invoke_result_t<Reader&, Bytes>::value_type, RpcError>> {
    using T = typename std::invoke_result_t<Reader&, Bytes>::value_type;
    using Out = core::Result<T, RpcError>;
    auto answer = co_await call_raw_on(
        std::move(shared), [&](std::uint32_t msgid) { return room_protocol::encode_rpc_message(msgid, params); });
    if (!answer) co_return Out(core::Err{std::move(answer).error()});
    auto message = decode_rpc_message(answer->span());
    if (!message) co_return Out(core::Err{RpcError(std::move(message).error())});
    if (auto* e = std::get_if<RpcErrorResponse>(&*message)) {
        co_return Out(core::Err{RpcError(RpcError::Remote{e->text()})});
    }
    const auto& response = std::get<RpcResponse>(*message);
    auto result = reader(response.result);
    if (!result) co_return Out(core::Err{RpcError(std::move(result).error())});
    if constexpr (std::is_void_v<T>) {
        co_return Out();
    } else {
        co_return Out(std::move(result).value());
    }
}

}  // namespace zarn::rpc
