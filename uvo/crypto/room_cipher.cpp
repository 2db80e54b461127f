/*
 * Binds a cipher state to one room and creates that room's cipher, which holds the sender and
 * receiver states, on first request. It also renews keys on a password change, seals and opens
 * datagrams, and forgets peers on room events. Where both locks are held, the cipher state's lock
 * is taken first and the room cipher's second. Peer keys are derived outside both locks.
 */
#include "uvo/crypto/room_cipher.hpp"

#include "uvo/crypto/sender_registry.hpp"
#include "zarn/common/room_protocol/cipher_view.hpp"
#include "zarn/common/room_protocol/notifications.hpp"
#include "zarn/common/rpc/envelope.hpp"

#include <utility>
#include <variant>

namespace uvo::crypto {

using zarn::core::Err;

namespace {

constexpr CryptoError kAlreadyBound{CryptoError::Kind::CipherAlreadyBound};

}  // namespace

// Both states are built from `master` before it is moved into the fields; moving it first would
// leave them built for a room without a password.
RoomCipher::RoomCipher(MasterKeyRef master, std::uint64_t room_ref) : room_ref_(room_ref) {
    fields_.receiver = new_decryption_state(master);
    fields_.sender = new_encryption_state(master);
    fields_.master = std::move(master);
    fields_.room_ref = room_ref;
}

// Only reserves the cipher and records no room; a second reservation, or one made after a room is
// bound, fails.
CryptoResult<void> bind_room(CipherState& cipher) {
    auto c = cipher.lock();
    if (c->binding || c->reserved) return Err{kAlreadyBound};
    c->reserved = true;
    return {};
}

// The caller holds the cipher state's lock. If the cipher is bound to room 5, a request for room 7
// fails and a request for room 5 returns the same shared cipher. An unbound cipher, reserved or
// not, gets a new room cipher and is bound to that room.
CryptoResult<SharedRoomCipher> make_room_cipher(CipherState::Fields& cipher, std::uint64_t room_ref) {
    if (cipher.binding && *cipher.binding != room_ref) return Err{kAlreadyBound};
    if (cipher.room_cipher) return cipher.room_cipher;
    cipher.room_cipher = std::make_shared<RoomCipher>(cipher.master, room_ref);
    cipher.binding = room_ref;
    cipher.reserved = false;
    return cipher.room_cipher;
}

CryptoResult<SharedRoomCipher> room_cipher(CipherState& cipher, std::uint64_t room_ref) {
    auto c = cipher.lock();
    return make_room_cipher(*c, room_ref);
}

// Undoes only a reservation that never became a room cipher; once a room cipher exists, the
// binding stays.
void release_binding(CipherState& cipher) {
    auto c = cipher.lock();
    if (c->reserved && !c->room_cipher) {
        c->reserved = false;
        c->binding.reset();
    }
}

// Uses try_lock, so a lock held elsewhere makes the cipher count as claimed.
bool unclaimed(CipherState& cipher) {
    auto c = cipher.try_lock();
    return c && !(*c)->binding && !(*c)->reserved && !(*c)->room_cipher;
}

void set_master_key(CipherState& cipher, MasterKeyRef master) {
    // Made before any lock is taken: a new sender state derives its key.
    EncryptionState sender = new_encryption_state(master);
    SharedRoomCipher room_cipher;
    Reevaluation sweep;
    {
        // The sweep picks its candidates under both locks, the keys are derived with no lock held,
        // and the results are applied under the room lock alone.
        auto c = cipher.lock();
        c->master = master;
        room_cipher = c->room_cipher;
        if (room_cipher) {
            auto room = room_cipher->lock();
            // Renewed on every call, also for an unchanged password.
            room->sender = std::move(sender);
            sweep = begin_reevaluation(room->receiver, master);
            room->master = std::move(master);
        }
    }
    if (!room_cipher) return;
    if (!sweep.candidates.empty()) {
        // One derivation per candidate, with no lock held; the room goes on meanwhile, and a peer
        // whose stored copy changes in between is left as the room's filter made it.
        std::vector<AeadKeyBytes> derived = derive_peer_keys(*sweep.master, sweep.salts);
        PreparedKeys keys(sweep.master);
        keys.add(std::move(sweep.salts), std::move(derived));
        auto room = room_cipher->lock();
        for (const ReopenedPeer& p : finish_reevaluation(room->receiver, sweep, keys)) {
            emit_peer_updated(room->room_ref, p.peer_id, p.user_data);
        }
    }
    if (auto sender_record = room_sender_registry_get(room_cipher->room_ref())) {
        zarn::client::room_refresh_peer(*sender_record->handle);
    }
}

VeskCryptoPeerStatus peer_status(CipherState& cipher, std::uint64_t peer) {
    auto c = cipher.lock();
    if (!c->room_cipher) return VeskCryptoPeerStatus::Unknown;
    auto room = c->room_cipher->lock();
    return peer_crypto_status(room->receiver, peer);
}

// The re-key check runs after the seal, which has updated the sealed totals, and it runs even when
// the seal fails.
CryptoResult<std::vector<std::uint8_t>> encrypt_datagram(RoomCipher::Fields& room,
                                                          std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> out(datagram.size() + kDatagramOverhead);
    auto sealed = seal_datagram(room.sender, datagram, out);
    request_rekey_if_needed(room);
    if (!sealed) return Err{sealed.error()};
    out.resize(*sealed);
    return out;
}

CryptoResult<std::vector<std::uint8_t>> decrypt_datagram(RoomCipher::Fields& room, std::uint64_t peer,
                                                          std::span<const std::uint8_t> datagram) {
    std::vector<std::uint8_t> out(datagram.size());
    auto opened = open_datagram(room.receiver, peer, datagram, out);
    if (!opened) return Err{opened.error()};
    out.resize(*opened);
    return out;
}

void apply_peer_events(RoomCipher::Fields& room, std::span<const std::uint8_t> frame) {
    auto events = zarn::room_protocol::peer_events_from_rpc(frame);
    if (events) apply_peer_events(room, *events);
}

// A PeerLeft event forgets one peer; any other event forgets every peer.
void apply_peer_events(RoomCipher::Fields& room, std::span<const zarn::room_protocol::PeerEvent> events) {
    using zarn::room_protocol::PeerEvent;
    for (const PeerEvent& e : events) {
        if (const auto* left = std::get_if<PeerEvent::PeerLeft>(&e.v)) {
            forget_peer(room.receiver, left->peer_id);
        } else {
            forget_all_peers(room.receiver);
        }
    }
}

// `rekey_requested` stays set, so the refresh is asked for once per due state and not on every
// later seal.
void request_rekey_if_needed(RoomCipher::Fields& room) {
    if (room.rekey_requested || !rekey_due(room.sender)) return;
    room.rekey_requested = true;
    if (auto sender = room_sender_registry_get(room.room_ref)) zarn::client::room_refresh_peer(*sender->handle);
}

// The update goes out as an RPC message with no id, carrying the peer's new user data. Nothing is
// sent when the room has no registered sender.
void emit_peer_updated(std::uint64_t room_ref, std::uint64_t peer, std::span<const std::uint8_t> user_data) {
    auto sender = room_sender_registry_get(room_ref);
    if (!sender) return;
    zarn::room_protocol::PeerUpdated record;
    record.peer_id = peer;
    record.update.v = zarn::room_protocol::PeerUpdate::UserDataChanged{{user_data.begin(), user_data.end()}};
    zarn::msgpack::ByteBuf params;
    zarn::room_protocol::encode_peer_updated(record, params);
    // Every password change injects one message per known peer: the queue's bounds apply, so a
    // caller that changes passwords without reading the room loses the oldest.
    sender->rpc_queue->push(zarn::rpc::encode_rpc_message(std::nullopt, "PeerUpdated", params));
}

}  // namespace uvo::crypto
