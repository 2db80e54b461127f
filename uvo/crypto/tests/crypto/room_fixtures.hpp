// Rooms for the room-cipher tests: cipher states bound to a room, RPC frames built with the
// room protocol's writers, and a room registered in the sender registry whose refresh
// requests and RPC queue the test reads.
#pragma once

#include "uvo/crypto/room_cipher.hpp"
#include "uvo/crypto/rpc_filter.hpp"
#include "uvo/crypto/sender_registry.hpp"
#include "uvo/crypto/tests/crypto/fixtures.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace uvo::crypto::test {

namespace rp = zarn::room_protocol;
using zarn::client::FilterDrop;
using zarn::client::FilterPass;
using zarn::client::FilterReplace;
using zarn::client::FilterVerdict;

// A frame: a request with `id`, a notification without.
inline Bytes frame(std::optional<std::uint32_t> id, std::string_view method, const Bytes& params) {
    return zarn::rpc::encode_rpc_message(id, method, params).to_vector();
}
template <class Record, class Encode>
Bytes params_of(const Record& record, Encode encode) {
    Bytes out;
    encode(record, out);
    return out;
}

inline zarn::rpc::RpcMessage decoded(const Bytes& bytes) {
    auto m = zarn::rpc::decode_rpc_message(bytes);
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : zarn::rpc::RpcMessage{};
}

enum class Verdict { Pass, Drop, Replace };
inline Verdict verdict_of(const FilterVerdict& v) { return static_cast<Verdict>(v.index()); }

// The replacement frame of a verdict, or an empty vector (and a failed expectation).
inline Bytes replacement(const FilterVerdict& v) {
    const auto* r = std::get_if<FilterReplace>(&v);
    EXPECT_NE(r, nullptr) << "verdict " << v.index();
    return r ? r->frame.to_vector() : Bytes{};
}

// One client's side of a room: its cipher state bound to room `ref`, its filter and its room cipher.
struct Client {
    Client(MasterKeyRef master, std::uint64_t ref)
        : state(std::make_shared<CipherState>(std::move(master))), room_ref(ref), filter(make_rpc_filter(state, ref)) {
        EXPECT_TRUE(bind_room(*state).ok());
        auto made = uvo::crypto::room_cipher(*state, ref);
        EXPECT_TRUE(made.ok());
        if (made) room = *made;
    }

    FilterVerdict in(const Bytes& bytes) { return filter->filter_incoming(decoded(bytes)); }
    FilterVerdict out(const Bytes& bytes) { return filter->filter_outgoing(decoded(bytes)); }

    // The user data as this client sends it ("UpdatePeer"), sealed.
    Bytes sealed_user_data(const Bytes& plain) {
        auto r = rp::decode_update_peer(update_peer_params(out(update_peer_frame(plain))));
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->user_data : Bytes{};
    }
    Bytes sealed_message(const Bytes& plain) {
        auto sent = out(frame(std::nullopt, "SendMessage", params_of(rp::SendMessage{std::nullopt, plain},
                                                                      rp::encode_send_message)));
        auto r = rp::decode_send_message(params_in(replacement(sent)));
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->message : Bytes{};
    }

    static Bytes update_peer_frame(const Bytes& plain) {
        Bytes params;
        rp::encode_update_peer(rp::UpdatePeer{plain}, params, zarn::msgpack::RecordForm::Positional);
        return frame(std::nullopt, "UpdatePeer", params);
    }
    static Bytes params_in(const Bytes& frame_bytes) {
        auto m = decoded(frame_bytes);
        const auto* call = std::get_if<zarn::rpc::RpcCall>(&m);
        return call ? Bytes(call->params.begin(), call->params.end()) : Bytes{};
    }
    static Bytes update_peer_params(const FilterVerdict& v) { return params_in(replacement(v)); }

    VeskCryptoPeerStatus status(std::uint64_t peer) { return peer_status(*state, peer); }

    SharedCipherState state;
    std::uint64_t room_ref;
    zarn::client::SharedRpcFilter filter;
    SharedRoomCipher room;
};

// A "PeerUpdated" notification carrying `user_data` for `peer`.
inline Bytes peer_updated_frame(std::uint64_t peer, const Bytes& user_data) {
    rp::PeerUpdated record;
    record.peer_id = peer;
    record.update.v = rp::PeerUpdate::UserDataChanged{user_data};
    return frame(std::nullopt, "PeerUpdated", params_of(record, rp::encode_peer_updated));
}

// A room's RPC queue as the tests see it: what was pushed, in order, until it was ended.
class RecordedQueue final : public RpcQueueSender {
public:
    void push(zarn::SharedBytes message) const override {
        std::lock_guard lock(mutex_);
        if (!ended_) pushed_.push_back(message.to_vector());
    }
    std::vector<Bytes> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pushed_, {});
    }
    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<Bytes> pushed_;
    bool ended_ = false;
};

// A room in the sender registry: a room handle whose commands the test reads, and its RPC queue.
class RegisteredRoom {
public:
    explicit RegisteredRoom(std::uint64_t ref)
        : ref_(ref),
          commands_(zarn::runtime::make_queue<zarn::client::RoomCommand>()),
          queue_(std::make_shared<RecordedQueue>()) {
        auto handle = std::make_shared<zarn::client::RoomHandle>(zarn::client::RoomHandle{
            "room", std::move(commands_.first), std::make_shared<zarn::client::ConnectionCell>(), ref});
        record_ = std::make_shared<RoomSender>(RoomSender{std::move(handle), queue_});
        room_sender_registry_insert(ref_, record_);
    }
    ~RegisteredRoom() { room_sender_registry_remove(ref_); }
    RegisteredRoom(const RegisteredRoom&) = delete;
    RegisteredRoom& operator=(const RegisteredRoom&) = delete;

    // The `RefreshPeer` commands queued for the room so far; any other command fails the test.
    int refreshes() {
        while (auto command = next_command()) {
            EXPECT_TRUE(std::holds_alternative<zarn::client::RefreshPeer>(*command));
            ++refreshes_;
        }
        return refreshes_;
    }
    // The frames pushed onto the room's RPC queue since the last call.
    std::vector<Bytes> rpcs() { return queue_->take(); }
    SharedRoomSender record() const { return record_; }
    void close_queue() { queue_->end(); }

private:
    // Kept out of line: inlined, g++ 12 takes the command's buffer for uninitialised.
    [[gnu::noinline]] std::optional<zarn::client::RoomCommand> next_command() { return commands_.second.try_recv(); }

    std::uint64_t ref_;
    int refreshes_ = 0;
    std::pair<zarn::runtime::Sender<zarn::client::RoomCommand>, zarn::runtime::Receiver<zarn::client::RoomCommand>>
        commands_;
    std::shared_ptr<RecordedQueue> queue_;
    SharedRoomSender record_;
};

}  // namespace uvo::crypto::test
