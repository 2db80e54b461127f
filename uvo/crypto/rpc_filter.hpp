// The cipher as a room's RPC filter: decrypts the user data and messages of incoming
// "MessageReceived", "PeerUpdated" and "RoomUpdated", encrypts those of outgoing
// "UpdatePeer" and "SendMessage", and passes every other message untouched.
//
// Rewritten params are written back in map form and framed again as the same kind of call
// (a request keeps its message id). Every failure drops the frame; nothing is reported.
// Runs on the room task; takes the cipher lock only to fetch the room cipher, then the
// room-cipher lock for the rest. The user data of "PeerUpdated" and "RoomUpdated" is opened a
// few peers per hold of that lock, with the keys of new sender salts derived between two holds:
// on the calling thread by `decrypt_rpc`, on the key thread by `decrypt_rpc_async`, which the
// room task awaits without blocking the pool thread.
#pragma once

#include "uvo/crypto/room_cipher.hpp"
#include "zarn/client_lib/rpc_filter.hpp"

#include <cstdint>

namespace uvo::crypto {

zarn::client::FilterVerdict decrypt_rpc(CipherState& cipher, std::uint64_t room_ref,
                                        const zarn::rpc::RpcMessage& message);
zarn::client::FilterVerdict encrypt_rpc(CipherState& cipher, std::uint64_t room_ref,
                                        const zarn::rpc::RpcMessage& message);
// `message` outlives the wait.
asio::awaitable<zarn::client::FilterVerdict> decrypt_rpc_async(SharedCipherState cipher, std::uint64_t room_ref,
                                                               const zarn::rpc::RpcMessage& message);

// The filter installed in room `room_ref`, sharing the cipher state with its `VeskCipher`.
class CipherRpcFilter final : public zarn::client::RpcFilter {
public:
    CipherRpcFilter(SharedCipherState cipher, std::uint64_t room_ref)
        : cipher_(std::move(cipher)), room_ref_(room_ref) {}

    zarn::client::FilterVerdict filter_incoming(const zarn::rpc::RpcMessage& message) override {
        return decrypt_rpc(*cipher_, room_ref_, message);
    }
    asio::awaitable<zarn::client::FilterVerdict> filter_incoming_async(const zarn::rpc::RpcMessage& message) override {
        return decrypt_rpc_async(cipher_, room_ref_, message);
    }
    zarn::client::FilterVerdict filter_outgoing(const zarn::rpc::RpcMessage& message) override {
        return encrypt_rpc(*cipher_, room_ref_, message);
    }

private:
    SharedCipherState cipher_;
    std::uint64_t room_ref_;
};

zarn::client::SharedRpcFilter make_rpc_filter(SharedCipherState cipher, std::uint64_t room_ref);

}  // namespace uvo::crypto
