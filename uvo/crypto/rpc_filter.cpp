/*
 * Lets a room's cipher rewrite the RPC frames it sends and receives: each rewritten call is
 * decoded, has its sealed or plain field swapped, is encoded again and is framed anew, and any
 * decode or crypto failure drops the frame. Incoming "MessageReceived" and outgoing "UpdatePeer"
 * and "SendMessage" are rewritten in one hold of the room-cipher lock, looked up by method in a
 * small table. "PeerUpdated" and "RoomUpdated" go instead through `UserDataOpening`, a resumable
 * job whose driver calls `step` until it yields a verdict. Between steps it derives missing peer
 * keys, or lets other work run, with no lock held.
 */
#include "uvo/crypto/rpc_filter.hpp"

#include "zarn/common/runtime/gcc_coroutine_warning.hpp"

#include "uvo/crypto/peer_keys.hpp"
#include "zarn/common/core/events.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/runtime/notifier.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

constexpr const char* kTarget = "uvo::crypto::rpc_filter";
// Peers whose user data one hold of the room-cipher lock opens (about a millisecond).
constexpr std::size_t kOpensPerTurn = 256;

using SealFn = CryptoResult<std::size_t> (*)(EncryptionState&, Input, std::span<std::uint8_t>);

// The same call with new params: a request keeps its message id.
FilterVerdict replace(const RpcCall& call, const ByteBuf& params) {
    // The id is passed through unchanged, so a notification, which has none, stays a notification.
    return FilterReplace{zarn::rpc::encode_rpc_message(call.id, call.method, params)};
}

// Seals with the room's sender state, then checks whether the sender key is due for renewal.
CryptoResult<ByteBuf> seal_payload(SealFn seal_fn, RoomCipher::Fields& room, Input input, std::size_t overhead) {
    // The output is sized for the input plus the envelope overhead, then shrunk to the length the
    // seal reports.
    ByteBuf out(input.size() + overhead);
    auto n = seal_fn(room.sender, input, out);
    // This runs before the error check, so the re-key check follows every seal attempt, failed
    // ones included.
    request_rekey_if_needed(room);
    if (!n) return zarn::core::Err{n.error()};
    out.resize(*n);
    return out;
}

FilterVerdict decrypt_message_received(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_message_received(call.params);
    if (!record) return FilterDrop{};
    // The opened text is written into a buffer the size of the sealed message, then cut to the
    // reported length.
    ByteBuf plain(record->message.size());
    auto n = open_message(room.receiver, record->sender_peer_id, record->message, plain);
    if (!n) return FilterDrop{};
    plain.resize(*n);
    record->message = std::move(plain);
    ByteBuf params;
    rp::encode_message_received(*record, params);
    return replace(call, params);
}

// An incoming "PeerUpdated" (user data changed) or "RoomUpdated": each announced peer's user data
// opened in order, a few peers per hold of the room-cipher lock, with the keys of new salts
// prepared beforehand by the driver (`step` says which it needs). A "RoomUpdated" peer whose user
// data does not open arrives with empty user data; a "PeerUpdated" whose user data does not open
// is dropped. Built in place: it points into its own records.
class UserDataOpening {
public:
    struct NeedKeys {
        MasterKeyRef master;
        std::vector<Salt> salts;
    };
    struct Yield {};
    using Step = std::variant<FilterVerdict, NeedKeys, Yield>;

    // When there is nothing to open, `early_` holds the verdict: a frame that does not decode is
    // dropped, while a "PeerUpdated" of another kind or a "RoomUpdated" with no joined peers
    // passes. `targets_` points into the records held by this object, which is why copying is
    // deleted; deleting the copy also leaves it without a move, which would leave those pointers
    // dangling.
    UserDataOpening(std::uint64_t room_ref, const RpcCall& call) : room_ref_(room_ref), call_(call) {
        if (call.method == "PeerUpdated") {
            auto record = rp::decode_peer_updated(call.params);
            if (!record) {
                early_ = FilterDrop{};
                return;
            }
            peer_record_ = std::move(*record);
            auto* changed = std::get_if<rp::PeerUpdate::UserDataChanged>(&peer_record_->update.v);
            if (!changed) {
                early_ = FilterPass{};
                return;
            }
            targets_.push_back({peer_record_->peer_id, &changed->user_data});
            return;
        }
        auto record = rp::decode_room_updated(call.params);
        if (!record) {
            early_ = FilterDrop{};
            return;
        }
        room_record_ = std::move(*record);
        for (rp::RoomUpdate& update : room_record_->updates) {
            if (auto* joined = std::get_if<rp::RoomUpdate::Joined>(&update.v)) {
                for (rp::Peer& peer : joined->room.peers) targets_.push_back({peer.id, &peer.user_data});
            } else if (auto* peer_joined = std::get_if<rp::RoomUpdate::PeerJoined>(&update.v)) {
                targets_.push_back({peer_joined->peer.id, &peer_joined->peer.user_data});
            }
        }
        if (targets_.empty()) early_ = FilterPass{};
    }
    UserDataOpening(const UserDataOpening&) = delete;
    UserDataOpening& operator=(const UserDataOpening&) = delete;

    // Each call takes the lock afresh and resumes at `next_`. Keys prepared under a different
    // master key, for instance after `set_master_key` ran between two steps, are thrown away
    // first.
    Step step(RoomCipher& room) {
        if (early_) return std::move(*early_);
        bool dropped = false;
        {
            auto fields = room.lock();
            DecryptionState& receiver = fields->receiver;
            if (keys_.master() != receiver.master_key()) keys_ = PreparedKeys(receiver.master_key());
            std::optional<Step> unfinished;
            // `next_` counts finished targets. A `break` skips the increment, so a target that
            // lacked a key is retried at the next step, and a yield does not consume the target it
            // stopped before. For example, 600 peers whose keys are all prepared take three steps:
            // peers 0 to 255, then 256 to 511, then 512 to 599 and the encoding.
            for (std::size_t turn = 0; next_ < targets_.size() && !dropped; ++turn, ++next_) {
                if (turn == kOpensPerTurn) {
                    unfinished = Yield{};
                    break;
                }
                const Target& t = targets_[next_];
                ByteBuf out(t.user_data->size());
                auto opened = open_user_data_with(receiver, t.peer, *t.user_data, out, keys_);
                // An error here means a key is missing; a success holding nothing means the user
                // data does not open with this room's key.
                if (!opened) {
                    unfinished = NeedKeys{receiver.master_key(), salts_to_derive(receiver)};
                    break;
                }
                if (*opened) {
                    out.resize(**opened);
                    *t.user_data = std::move(out);
                } else if (peer_record_) {
                    // One unreadable peer drops the whole "PeerUpdated" frame, whereas a
                    // "RoomUpdated" keeps the peer with its user data emptied.
                    dropped = true;
                } else {
                    t.user_data->clear();
                }
            }
            // The counts of forgotten peers and cut copies are collected on every hold, including
            // one that yields, but they are logged only once the lock is released.
            const auto [forgotten, cut] = receiver.take_dropped();
            forgotten_ += forgotten;
            cut_ += cut;
            if (unfinished) return std::move(*unfinished);
        }
        warn_dropped();
        if (dropped) return FilterDrop{};
        ByteBuf params;
        if (peer_record_) {
            rp::encode_peer_updated(*peer_record_, params);
        } else {
            rp::encode_room_updated(*room_record_, params);
        }
        return replace(call_, params);
    }

    // Keys derived for a `NeedKeys` step; dropped when the room's master key has changed since.
    void add_keys(const MasterKeyRef& master, std::vector<Salt> salts, std::vector<AeadKeyBytes> keys) {
        // Keys made for an outdated master key are discarded, and the next step then asks for keys
        // under the current one.
        if (keys_.master() == master) keys_.add(std::move(salts), std::move(keys));
    }

private:
    struct Target {
        std::uint64_t peer;
        ByteBuf* user_data;
    };

    // The salts the peers from `next_` on need keys for: the first of them surely.
    std::vector<Salt> salts_to_derive(const DecryptionState& receiver) const {
        std::vector<Salt> salts;
        for (std::size_t i = next_; i < targets_.size(); ++i) {
            auto salt = uvo::crypto::salt_to_derive(receiver, targets_[i].peer, *targets_[i].user_data);
            if (salt && !keys_.find(*salt)) salts.push_back(std::move(*salt));
        }
        unique_salts(salts);
        return salts;
    }

    void warn_dropped() const {
        if (forgotten_ > 0) {
            ZARN_WARN(kTarget, "room {} announced more than {} peers; forgot the {} seen first", room_ref_,
                      kMaxPeerEntries, forgotten_);
        }
        if (cut_ > 0) {
            ZARN_WARN(kTarget,
                      "room {} keeps at most {} bytes of its peers' user data; dropped {} stored copies, whose peers "
                      "keep their status",
                      room_ref_, kMaxStoredUserDataBytes, cut_);
        }
    }

    const std::uint64_t room_ref_;
    // Held by reference, so the caller's call must outlive the whole opening, across every
    // suspension of the async driver.
    const RpcCall& call_;
    std::optional<FilterVerdict> early_;
    std::optional<rp::PeerUpdated> peer_record_;
    std::optional<rp::RoomUpdated> room_record_;
    std::vector<Target> targets_;
    std::size_t next_ = 0;
    PreparedKeys keys_;
    std::size_t forgotten_ = 0;
    std::size_t cut_ = 0;
};

// These two methods bypass the `kIncoming` table and are handled by `UserDataOpening`.
bool opens_user_data(const RpcCall& call) { return call.method == "PeerUpdated" || call.method == "RoomUpdated"; }

// Opens the user data of `call` here, deriving the keys of new salts on this thread between
// two holds of the lock.
FilterVerdict open_user_data_here(RoomCipher& room, const RpcCall& call) {
    UserDataOpening opening(room.room_ref(), call);
    // Only a verdict ends the loop; after a yield the next step simply takes the lock again.
    for (;;) {
        UserDataOpening::Step step = opening.step(room);
        if (auto* verdict = std::get_if<FilterVerdict>(&step)) return std::move(*verdict);
        if (auto* need = std::get_if<UserDataOpening::NeedKeys>(&step)) {
            std::vector<AeadKeyBytes> keys = derive_peer_keys(*need->master, need->salts);
            opening.add_keys(need->master, std::move(need->salts), std::move(keys));
        }
    }
}

// The same, with the keys derived on the key thread; between two holds of the lock the pool
// thread serves whatever else is waiting.
asio::awaitable<FilterVerdict> open_user_data_elsewhere(SharedRoomCipher room, const RpcCall& call) {
    UserDataOpening opening(room->room_ref(), call);
    for (;;) {
        UserDataOpening::Step step = opening.step(*room);
        if (auto* verdict = std::get_if<FilterVerdict>(&step)) co_return std::move(*verdict);
        if (auto* need = std::get_if<UserDataOpening::NeedKeys>(&step)) {
            // No lock is held across this wait, because each step releases the room-cipher lock
            // before it returns.
            std::vector<AeadKeyBytes> keys = co_await derive_peer_keys_elsewhere(need->master, need->salts);
            opening.add_keys(need->master, std::move(need->salts), std::move(keys));
        } else {
            // Posting to its own executor requeues the coroutine behind other waiting work; a
            // cancelled room task then stops here by the throw.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_await zarn::runtime::throw_if_cancelled();
        }
    }
}

FilterVerdict encrypt_update_peer(RoomCipher::Fields& room, const RpcCall& call) {
    auto record = rp::decode_update_peer(call.params);
    if (!record) return FilterDrop{};
    // The sender state is replaced just before this seal, so the new user data already goes out
    // under the new sender salt.
    if (room.rekey_requested) {
        reset_encryption_state(room.sender, room.master);
        room.rekey_requested = false;
    }
    auto sealed = seal_payload(seal_user_data, room, record->user_data, kUserDataOverhead);
    if (!sealed) return FilterDrop{};
    record->user_data = std::move(*sealed);
    ByteBuf params;
    // The params are written back in map form.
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
    // The cipher lock is taken and released inside this call, before the room-cipher lock below,
    // which keeps the documented lock order. A failure, such as a cipher bound to another room,
    // drops the call.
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
    const auto* call = std::get_if<RpcCall>(&message);
    // Responses, and calls other than the two user-data methods, take the table path.
    if (!call || !opens_user_data(*call)) return filter(cipher, room_ref, message, kIncoming);
    auto shared = room_cipher(cipher, room_ref);
    if (!shared) return FilterDrop{};
    return open_user_data_here(**shared, *call);
}

asio::awaitable<FilterVerdict> decrypt_rpc_async(SharedCipherState cipher, std::uint64_t room_ref,
                                                 const zarn::rpc::RpcMessage& message) {
    const auto* call = std::get_if<RpcCall>(&message);
    if (!call || !opens_user_data(*call)) co_return filter(*cipher, room_ref, message, kIncoming);
    // Moving the shared room cipher into the coroutine keeps it alive across every suspension of
    // the opening.
    auto shared = room_cipher(*cipher, room_ref);
    if (!shared) co_return FilterDrop{};
    co_return co_await open_user_data_elsewhere(std::move(*shared), *call);
}

FilterVerdict encrypt_rpc(CipherState& cipher, std::uint64_t room_ref, const zarn::rpc::RpcMessage& message) {
    return filter(cipher, room_ref, message, kOutgoing);
}

zarn::client::SharedRpcFilter make_rpc_filter(SharedCipherState cipher, std::uint64_t room_ref) {
    return std::make_shared<CipherRpcFilter>(std::move(cipher), room_ref);
}

}  // namespace uvo::crypto
