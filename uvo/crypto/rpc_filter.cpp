#include "uvo/crypto/rpc_filter.hpp"

#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <span>
#include <string_view>
#include <variant>

namespace uvo::crypto {

namespace {

namespace rp = zarn::room_protocol;
using zarn::client::FilterDrop;
using zarn::client::FilterPass;
using zarn::client::FilterReplace;
using zarn::client::FilterVerdict;
using zarn::msgpack::ByteBuf;
using zarn::rpc::RpcCall;
using Input = std::span<const std::uint8_t>;

using OpenFn = CryptoResult<std::size_t> (*)(DecryptionState&, std::uint64_t, Input, std::span<std::uint8_t>);
using SealFn = CryptoResult<std::size_t> (*)(EncryptionState&, Input, std::span<std::uint8_t>);

// The same call with new params: a request keeps its message id.
FilterVerdict replace(const RpcCall& call, const ByteBuf& params) {
    return FilterReplace{zarn::rpc::encode_rpc_message(call.id, call.method, params)};
}

CryptoResult<ByteBuf> open_payload(OpenFn open_fn, RoomCipher::Fields& room, std::uint64_t peer, Input input) {
    ByteBuf out(input.size());
    auto n = open_fn(room.receiver, peer, input, out);
    if (!n) return zarn::core::Err{n.error()};
    out.resize(*n);
    return out;
}

// Seals with the room's sender state, then checks whether the sender key is due for renewal.
CryptoResult<ByteBuf> seal_payload(SealFn seal_fn, RoomCipher::Fields& room, Input input, std::size_t overhead) {
    ByteBuf out(input.size() + overhead);
    auto n = seal_fn(room.sender, input, out);
    request_rekey_if_needed(room);
    if (!n) return zarn::core::Err{n.error()};
    out.resize(*n);
    return out;
}

FilterVerdict decrypt_message_received(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_message_received(call.params);
    if (!record) return FilterDrop{};
    auto plain = open_payload(open_message, room, record->sender_peer_id, record->message);
    if (!plain) return FilterDrop{};
    record->message = std::move(*plain);
    ByteBuf params;
    rp::encode_message_received(*record, params);
    return replace(call, params);
}

FilterVerdict decrypt_peer_updated(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_peer_updated(call.params);
    if (!record) return FilterDrop{};
    auto* changed = std::get_if<rp::PeerUpdate::UserDataChanged>(&record->update.v);
    if (!changed) return FilterPass{};
    auto plain = open_payload(open_user_data, room, record->peer_id, changed->user_data);
    if (!plain) return FilterDrop{};
    changed->user_data = std::move(*plain);
    ByteBuf params;
    rp::encode_peer_updated(*record, params);
    return replace(call, params);
}

FilterVerdict decrypt_room_updated(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_room_updated(call.params);
    if (!record) return FilterDrop{};
    bool touched = false;
    // A peer whose user data does not open arrives with empty user data.
    auto open_peer = [&](rp::Peer& peer) {
        touched = true;
        auto plain = open_payload(open_user_data, room, peer.id, peer.user_data);
        if (plain) {
            peer.user_data = std::move(*plain);
        } else {
            peer.user_data.clear();
        }
    };
    for (rp::RoomUpdate& update : record->updates) {
        if (auto* joined = std::get_if<rp::RoomUpdate::Joined>(&update.v)) {
            for (rp::Peer& peer : joined->room.peers) open_peer(peer);
        } else if (auto* peer_joined = std::get_if<rp::RoomUpdate::PeerJoined>(&update.v)) {
            open_peer(peer_joined->peer);
        }
    }
    if (!touched) return FilterPass{};
    ByteBuf params;
    rp::encode_room_updated(*record, params);
    return replace(call, params);
}

FilterVerdict encrypt_update_peer(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_update_peer(call.params);
    if (!record) return FilterDrop{};
    if (room.rekey_requested) {
        reset_encryption_state(room.sender, room.master);
        room.rekey_requested = false;
    }
    auto sealed = seal_payload(seal_user_data, room, record->user_data, kUserDataOverhead);
    if (!sealed) return FilterDrop{};
    record->user_data = std::move(*sealed);
    ByteBuf params;
    rp::encode_update_peer(*record, params, zarn::msgpack::RecordForm::Map);
    return replace(call, params);
}

FilterVerdict encrypt_send_message(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_send_message(call.params);
    if (!record) return FilterDrop{};
    auto sealed = seal_payload(seal_message, room, record->message, kMessageOverhead);
    if (!sealed) return FilterDrop{};
    record->message = std::move(*sealed);
    ByteBuf params;
    rp::encode_send_message(*record, params);
    return replace(call, params);
}

using Rewrite = FilterVerdict (*)(RoomCipher::Fields&, const RpcCall&);
struct MethodRewrite {
    std::string_view method;
    Rewrite rewrite;
};

constexpr MethodRewrite kIncoming[] = {
    {"MessageReceived", decrypt_message_received},
    {"PeerUpdated", decrypt_peer_updated},
    {"RoomUpdated", decrypt_room_updated},
};
constexpr MethodRewrite kOutgoing[] = {
    {"UpdatePeer", encrypt_update_peer},
    {"SendMessage", encrypt_send_message},
};

// Responses pass; a call is rewritten under the room-cipher lock when its method is one of
// `rewrites`. A filter whose cipher serves another room drops every call.
FilterVerdict filter(CipherState& cipher, std::uint64_t room_ref, const zarn::rpc::RpcMessage& message,
                     std::span<const MethodRewrite> rewrites) {
    const auto* call = std::get_if<RpcCall>(&message);
    if (!call) return FilterPass{};
    auto shared = room_cipher(cipher, room_ref);
    if (!shared) return FilterDrop{};
    auto room = (*shared)->lock();
    for (const MethodRewrite& r : rewrites) {
        if (call->method == r.method) return r.rewrite(*room, *call);
    }
    return FilterPass{};
}

}  // namespace

FilterVerdict decrypt_rpc(CipherState& cipher, std::uint64_t room_ref, const zarn::rpc::RpcMessage& message) {
    return filter(cipher, room_ref, message, kIncoming);
}

FilterVerdict encrypt_rpc(CipherState& cipher, std::uint64_t room_ref, const zarn::rpc::RpcMessage& message) {
    return filter(cipher, room_ref, message, kOutgoing);
}

zarn::client::SharedRpcFilter make_rpc_filter(SharedCipherState cipher, std::uint64_t room_ref) {
    return std::make_shared<CipherRpcFilter>(std::move(cipher), room_ref);
}

}  // namespace uvo::crypto
