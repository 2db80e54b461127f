// The encryption context of one room (`RoomCipher`) and the cipher state that binds a
// password to at most one room (`CipherState`), with the datagram hooks, the peer upkeep,
// the re-key request and the injection of "PeerUpdated" notifications.
//
// Lock order: the cipher lock, then the room-cipher lock, then the room sender registry's
// lock. Nothing takes them the other way round; no lock is held while waiting on anything
// else. No master key and no peer key is derived while any of them is held (peer keys are as
// many as the salts a server announces); only a new sender state's one key is
// (when a room cipher is made, and at a re-key).
#pragma once

#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"
#include "zarn/common/room_protocol/cipher_view.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace uvo::crypto {

// A value reached only through its lock: `lock()` gives a guard that dereferences to it.
template <class T>
class Locked {
public:
    Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    Locked(std::unique_lock<std::mutex> held, T& value) : lock_(std::move(held)), value_(&value) {}
    // None when `m` is held elsewhere at the moment.
    static std::optional<Locked> try_lock(std::mutex& m, T& value) {
        std::unique_lock<std::mutex> held(m, std::try_to_lock);
        if (!held) return std::nullopt;
        return Locked(std::move(held), value);
    }
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
};

// The encryption context of one room. Shared by the cipher state, the Python room object and
// the room's registry entry; every field is used under the room-cipher lock.
class RoomCipher {
public:
    struct Fields {
        DecryptionState receiver;
        // Makes new sender states; the same value as the receiver's master key.
        MasterKeyRef master;
        EncryptionState sender;
        std::uint64_t room_ref = 0;
        // A refresh has been asked for since the sender state was last replaced.
        bool rekey_requested = false;
    };

    RoomCipher(MasterKeyRef master, std::uint64_t room_ref);

    Locked<Fields> lock() { return Locked<Fields>(mutex_, fields_); }
    // None when the lock is held elsewhere at the moment.
    std::optional<Locked<Fields>> try_lock() { return Locked<Fields>::try_lock(mutex_, fields_); }
    // Fixed at creation; readable without the lock.
    std::uint64_t room_ref() const noexcept { return room_ref_; }

private:
    const std::uint64_t room_ref_;
    std::mutex mutex_;
    Fields fields_;
};

using SharedRoomCipher = std::shared_ptr<RoomCipher>;

// The state behind one `VeskCipher`: its master key and the room it serves. Unbound ->
// reserved (`bind_room`) -> bound with a room cipher (`room_cipher`), or back to unbound
// (`release_binding` after a failed join). Bound is final.
class CipherState {
public:
    struct Fields {
        std::optional<std::uint64_t> binding;
        MasterKeyRef master;
        SharedRoomCipher room_cipher;
        // A join has claimed the cipher and not yet bound it.
        bool reserved = false;
    };

    explicit CipherState(MasterKeyRef master) { fields_.master = std::move(master); }

    Locked<Fields> lock() { return Locked<Fields>(mutex_, fields_); }
    // None when the lock is held elsewhere at the moment.
    std::optional<Locked<Fields>> try_lock() { return Locked<Fields>::try_lock(mutex_, fields_); }

private:
    std::mutex mutex_;
    Fields fields_;
};

using SharedCipherState = std::shared_ptr<CipherState>;

// Claims the cipher for a join; `CipherAlreadyBound` when it is bound or reserved.
CryptoResult<void> bind_room(CipherState& cipher);
// The cipher's room cipher for room `room_ref`, made on first use (takes the cipher lock).
CryptoResult<SharedRoomCipher> room_cipher(CipherState& cipher, std::uint64_t room_ref);
// The same under the cipher lock, which the caller holds.
CryptoResult<SharedRoomCipher> make_room_cipher(CipherState::Fields& cipher, std::uint64_t room_ref);
// Gives up a claim whose join failed before a room cipher was made; otherwise nothing.
void release_binding(CipherState& cipher);
// Whether the cipher is free: claimed by no room, and its lock not held at the moment. Never
// waits. A cipher inherited through fork that is free there belongs to the child from then on
// (no thread of the parent is in the child to use it).
bool unclaimed(CipherState& cipher);

// Applies a master key derived beforehand (none: no password): renews the room's sender
// state, re-evaluates its peers (announcing each peer whose user data now opens), stores the
// key and asks the room to refresh its peer. Takes the cipher lock, then the room-cipher lock,
// and derives the keys of the re-evaluation on the calling thread while it holds neither.
void set_master_key(CipherState& cipher, MasterKeyRef master);
// What is known of a peer's encryption; `Unknown` before the cipher serves a room.
VeskCryptoPeerStatus peer_status(CipherState& cipher, std::uint64_t peer);

// The datagram hooks. The caller holds the room-cipher lock.
// Seals a whole voice datagram (session id included). A refused seal is an error: the caller
// never sends the datagram in its place.
CryptoResult<std::vector<std::uint8_t>> encrypt_datagram(RoomCipher::Fields& room,
                                                          std::span<const std::uint8_t> datagram);
CryptoResult<std::vector<std::uint8_t>> decrypt_datagram(RoomCipher::Fields& room, std::uint64_t peer,
                                                          std::span<const std::uint8_t> datagram);

// Peer upkeep from one delivered RPC frame: a "RoomStatusChanged" forgets every peer, the
// "PeerLeft" updates of a "RoomUpdated" forget those peers. The caller holds the room-cipher lock.
void apply_peer_events(RoomCipher::Fields& room, std::span<const std::uint8_t> frame);
// The same from the events read out of the frame beforehand (peer_events_from_rpc), so that
// the lock is not held while it is read.
void apply_peer_events(RoomCipher::Fields& room, std::span<const zarn::room_protocol::PeerEvent> events);

// After every seal: when the sender key has been used enough, asks the room once to refresh
// its peer, whose next "UpdatePeer" then carries a new sender salt.
void request_rekey_if_needed(RoomCipher::Fields& room);

// Pushes [2, "PeerUpdated", {"peer_id", "kind": "UserDataChanged", "user_data"}] onto the
// room's RPC queue; nothing when the room is not registered or its queue has ended.
void emit_peer_updated(std::uint64_t room_ref, std::uint64_t peer, std::span<const std::uint8_t> user_data);

}  // namespace uvo::crypto
