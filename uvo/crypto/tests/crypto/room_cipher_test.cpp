// The room cipher apart from its RPC filter: binding, datagram hooks, peer upkeep, re-keying,
// password changes and the room sender registry.
#include "uvo/crypto/tests/crypto/hex.hpp"
#include "uvo/crypto/tests/crypto/room_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace uvo::crypto;
using namespace uvo::crypto::test;
using EK = CryptoError::Kind;
using Status = VeskCryptoPeerStatus;

namespace {

const Bytes kVoice = from_hex("00 96 01 91 07 05 cd 07 08 00 c4 03 aa bb cc");

// Bob learns Alice's sender key from her user data, as peer `alice_peer`.
void introduce(Client& alice, Client& bob, std::uint64_t alice_peer) {
    ASSERT_EQ(verdict_of(bob.in(peer_updated_frame(alice_peer, alice.sealed_user_data(bytes_of("ud"))))),
              Verdict::Replace);
}

Bytes encrypt(Client& c, const Bytes& datagram) {
    auto r = encrypt_datagram(*c.room->lock(), datagram);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : Bytes{};
}

CryptoResult<Bytes> decrypt(Client& c, std::uint64_t peer, const Bytes& datagram) {
    return decrypt_datagram(*c.room->lock(), peer, datagram);
}

std::uint64_t sealed_count(Client& c) { return c.room->lock()->sender.sealed_count; }

}  // namespace

TEST(CipherBinding, UnboundReservedBoundIsFinal) {
    auto cipher = std::make_shared<CipherState>(room_key());
    ASSERT_TRUE(bind_room(*cipher).ok());
    EXPECT_EQ(bind_room(*cipher).error().kind(), EK::CipherAlreadyBound);  // reserved
    release_binding(*cipher);                                               // the join failed
    ASSERT_TRUE(bind_room(*cipher).ok());

    auto made = room_cipher(*cipher, 7);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->room_ref(), 7u);
    EXPECT_EQ(room_cipher(*cipher, 7).value(), *made);  // made once
    release_binding(*cipher);                            // bound: nothing to release
    EXPECT_EQ(bind_room(*cipher).error().kind(), EK::CipherAlreadyBound);
    EXPECT_EQ(room_cipher(*cipher, 8).error().kind(), EK::CipherAlreadyBound);
    EXPECT_EQ(CryptoError(EK::CipherAlreadyBound).display(), "cipher is already bound to another room");

    // The room cipher starts from the cipher's master key.
    auto room = (*made)->lock();
    EXPECT_EQ(room->master, room_key());
    EXPECT_EQ(room->receiver.master_key(), room_key());
    EXPECT_TRUE(room->sender.salt.has_value());
    EXPECT_FALSE(room->rekey_requested);
}

TEST(RoomCipherDatagrams, SealedOnceOpenedOnce) {
    Client alice(room_key(), 201), bob(room_key(), 202);
    const Bytes sealed = encrypt(alice, kVoice);
    EXPECT_EQ(decrypt(bob, 1, sealed).error().kind(), EK::MissingPeerKey);  // no user data seen yet
    introduce(alice, bob, 1);

    auto opened = decrypt(bob, 1, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(to_hex(*opened), "00dc0006019107" + to_hex(Bytes(kVoice.begin() + 5, kVoice.end())));
    EXPECT_EQ(decrypt(bob, 1, sealed).error().kind(), EK::Replayed);

    Bytes tampered = encrypt(alice, kVoice);
    tampered.back() ^= 1;
    EXPECT_EQ(decrypt(bob, 1, tampered).error().kind(), EK::AuthenticationFailed);
    EXPECT_EQ(decrypt(bob, 1, kVoice).error().kind(), EK::UnencryptedDataInEncryptedRoom);
    EXPECT_EQ(decrypt(bob, 2, encrypt(alice, kVoice)).error().kind(), EK::MissingPeerKey);

    // An already-encrypted datagram is refused, never sent as it is.
    EXPECT_EQ(encrypt_datagram(*alice.room->lock(), sealed).error().kind(), EK::InvalidFormat);

    // Without a password datagrams pass both ways unchanged.
    Client plain(nullptr, 203);
    EXPECT_EQ(encrypt(plain, kVoice), kVoice);
    EXPECT_EQ(decrypt(plain, 1, kVoice).value(), kVoice);
}

TEST(RoomCipherPeerEvents, StatusChangesAndDeparturesForgetPeers) {
    Client alice(room_key(), 211), carol(room_key(), 212), bob(room_key(), 213);
    introduce(alice, bob, 1);
    introduce(carol, bob, 2);
    rp::RoomUpdate left_alice, joined_dave;
    left_alice.v = rp::RoomUpdate::PeerLeft{1};
    joined_dave.v = rp::RoomUpdate::PeerJoined{rp::Peer{4, "dave", {}, {}, {}}};
    auto room_updated = [](std::vector<rp::RoomUpdate> u) {
        return frame(std::nullopt, "RoomUpdated", params_of(rp::RoomUpdated{std::move(u)}, rp::encode_room_updated));
    };
    auto apply = [&](const Bytes& f) { apply_peer_events(*bob.room->lock(), f); };

    apply(frame(std::nullopt, "PeerUpdated", from_hex("80")));  // no events
    EXPECT_EQ(bob.status(1), Status::Encrypted);
    // A departure reported together with another kind of update still forgets the peer.
    apply(room_updated({joined_dave, left_alice}));
    EXPECT_EQ(bob.status(1), Status::Unknown);
    EXPECT_EQ(bob.status(2), Status::Encrypted);
    EXPECT_EQ(decrypt(bob, 1, encrypt(alice, kVoice)).error().kind(), EK::MissingPeerKey);

    introduce(alice, bob, 1);
    apply(frame(std::nullopt, "RoomStatusChanged",
                params_of(rp::RoomStatusChanged{rp::RoomStatus::Joined, std::nullopt}, rp::encode_room_status_changed)));
    EXPECT_EQ(bob.status(1), Status::Unknown);
    EXPECT_EQ(bob.status(2), Status::Unknown);
}

// The re-key request: one refresh once the sender key is due, a new sender salt with the next
// "UpdatePeer", and the peer keeps decrypting.
TEST(RoomCipherRekey, ThresholdRefreshesOnceAndRenewsTheKey) {
    Client alice(room_key(), 221), bob(room_key(), 222);
    RegisteredRoom registered(221);
    introduce(alice, bob, 1);
    const SenderSalt first_salt = *alice.room->lock()->sender.salt;

    alice.room->lock()->sender.sealed_count = kRekeySealedCount - 1;
    encrypt(alice, kVoice);  // the 999,999th seal: not yet due
    EXPECT_EQ(registered.refreshes(), 0);
    encrypt(alice, kVoice);  // the 1,000,000th
    EXPECT_EQ(registered.refreshes(), 1);
    alice.sealed_message(bytes_of("more"));
    encrypt(alice, kVoice);
    EXPECT_EQ(registered.refreshes(), 1);
    EXPECT_TRUE(alice.room->lock()->rekey_requested);

    // The room's refresh sends its user data again: under a new salt, counters from 1.
    introduce(alice, bob, 1);
    {
        auto room = alice.room->lock();
        EXPECT_FALSE(room->rekey_requested);
        EXPECT_NE(*room->sender.salt, first_salt);
        EXPECT_EQ(room->sender.counters, (std::array<std::uint32_t, 3>{0, 1, 0}));
        EXPECT_EQ(room->sender.sealed_count, 1u);
    }
    EXPECT_TRUE(decrypt(bob, 1, encrypt(alice, kVoice)).ok());
    EXPECT_EQ(registered.refreshes(), 1);
}

TEST(RoomCipherRekey, UnregisteredRoomStillRenewsOnItsNextUserData) {
    Client alice(room_key(), 231);
    alice.room->lock()->sender.sealed_bytes = kRekeySealedBytes;
    encrypt(alice, kVoice);
    EXPECT_TRUE(alice.room->lock()->rekey_requested);
    alice.sealed_user_data(bytes_of("ud"));
    EXPECT_FALSE(alice.room->lock()->rekey_requested);
    EXPECT_EQ(sealed_count(alice), 1u);
}

// A sender whose counter is spent refuses to seal: the datagram is an error and the message is
// dropped; neither leaves in plain or under a used nonce.
TEST(RoomCipherRekey, SpentCounterRefusesInsteadOfReusingANonce) {
    Client alice(room_key(), 241);
    {
        auto room = alice.room->lock();
        room->sender.counters.fill(std::numeric_limits<std::uint32_t>::max());
    }
    EXPECT_FALSE(encrypt_datagram(*alice.room->lock(), kVoice).ok());
    const Bytes msg = frame(std::nullopt, "SendMessage",
                            params_of(rp::SendMessage{std::nullopt, bytes_of("hi")}, rp::encode_send_message));
    EXPECT_EQ(verdict_of(alice.out(msg)), Verdict::Drop);
    // Its user data renews the state only after a re-key request; refused too until then.
    EXPECT_EQ(verdict_of(alice.out(Client::update_peer_frame(bytes_of("ud")))), Verdict::Drop);
    alice.room->lock()->rekey_requested = true;
    EXPECT_EQ(verdict_of(alice.out(Client::update_peer_frame(bytes_of("ud")))), Verdict::Replace);
    EXPECT_TRUE(encrypt_datagram(*alice.room->lock(), kVoice).ok());
}

TEST(CipherPassword, SamePasswordRenewsSenderAndRefreshes) {
    Client alice(room_key(), 251), bob(room_key(), 252);
    RegisteredRoom registered(252);
    introduce(alice, bob, 1);
    const SenderSalt salt = *bob.room->lock()->sender.salt;
    set_master_key(*bob.state, room_key());
    EXPECT_EQ(bob.status(1), Status::Encrypted);
    EXPECT_NE(*bob.room->lock()->sender.salt, salt);
    EXPECT_EQ(registered.refreshes(), 1);
    EXPECT_TRUE(registered.rpcs().empty());
}

TEST(CipherPassword, SweepAnnouncesPeersThatNowOpen) {
    Client alice(room_key(), 261), bob(other_key(), 263);
    RegisteredRoom registered(263);
    EXPECT_EQ(verdict_of(bob.in(peer_updated_frame(1, alice.sealed_user_data(bytes_of("alice ud"))))),
              Verdict::Drop);
    EXPECT_EQ(verdict_of(bob.in(peer_updated_frame(2, bytes_of("carol ud")))), Verdict::Drop);
    EXPECT_EQ(bob.status(1), Status::PasswordMismatch);

    set_master_key(*bob.state, room_key());
    EXPECT_EQ(bob.status(1), Status::Encrypted);
    EXPECT_EQ(bob.status(2), Status::PasswordMismatch);
    EXPECT_EQ(registered.rpcs(),
              std::vector<Bytes>{from_hex("93 02 ab 50656572557064617465 64 83 a7 706565725f6964 01"
                                          " a4 6b696e64 af 55736572446174614368616e676564"
                                          " a9 757365725f64617461 c4 08 616c696365207564")});
    EXPECT_EQ(registered.refreshes(), 1);
    EXPECT_TRUE(decrypt(bob, 1, encrypt(alice, kVoice)).ok());

    // Without a password: encrypted peers mismatch, plain ones are unencrypted, own payloads go plain.
    set_master_key(*bob.state, nullptr);
    EXPECT_EQ(bob.status(1), Status::PasswordMismatch);
    EXPECT_EQ(bob.status(2), Status::Unencrypted);
    EXPECT_EQ(encrypt(bob, kVoice), kVoice);
    EXPECT_EQ(decrypt(bob, 1, encrypt(alice, kVoice)).error().kind(), EK::MissingPeerKey);
    // A room cipher made later would start from the cipher's current key.
    EXPECT_EQ(bob.state->lock()->master, nullptr);
}

TEST(CipherPassword, UnboundCipherKeepsTheKeyForLater) {
    auto cipher = std::make_shared<CipherState>(nullptr);
    EXPECT_EQ(peer_status(*cipher, 1), Status::Unknown);
    set_master_key(*cipher, room_key());
    auto made = room_cipher(*cipher, 271);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->lock()->master, room_key());
}

TEST(RoomSenderRegistry, InsertReplaceGetRemove) {
    constexpr std::uint64_t kRef = 281;
    EXPECT_EQ(room_sender_registry_get(kRef), nullptr);
    {
        RegisteredRoom first(kRef);
        EXPECT_EQ(room_sender_registry_get(kRef), first.record());
        RegisteredRoom second(kRef);  // replaces
        EXPECT_EQ(room_sender_registry_get(kRef), second.record());
    }
    EXPECT_EQ(room_sender_registry_get(kRef), nullptr);

    // The registry holds records weakly: a released room gives none.
    auto record = RegisteredRoom(kRef).record();
    room_sender_registry_insert(kRef, record);
    record.reset();
    EXPECT_EQ(room_sender_registry_get(kRef), nullptr);

    // An injection into an unregistered room, or one whose queue has ended, does nothing.
    emit_peer_updated(kRef, 1, bytes_of("x"));
    RegisteredRoom ended(kRef);
    ended.close_queue();
    emit_peer_updated(kRef, 1, bytes_of("x"));
    EXPECT_TRUE(ended.rpcs().empty());
    RegisteredRoom open(kRef);
    emit_peer_updated(kRef, 1, bytes_of("x"));
    EXPECT_EQ(open.rpcs().size(), 1u);
}

// The room task's filters, the router's datagram hook and upkeep, and a Python thread's
// password changes, status reads and datagram sends, all at once on one cipher.
TEST(RoomCipherThreads, FiltersHooksAndPasswordChangesTogether) {
    Client alice(room_key(), 291), bob(room_key(), 292);
    RegisteredRoom registered(292);
    introduce(alice, bob, 1);
    constexpr int kRounds = 200;
    constexpr int kChanges = 20;

    std::thread room_task([&] {
        for (int i = 0; i < kRounds; ++i) {
            bob.in(peer_updated_frame(1, alice.sealed_user_data(bytes_of("ud"))));
            bob.out(Client::update_peer_frame(bytes_of("mine")));
        }
    });
    std::thread router([&] {
        for (int i = 0; i < kRounds; ++i) {
            const Bytes sealed = encrypt(alice, kVoice);
            auto room = bob.room->lock();
            (void)decrypt_datagram(*room, 1, sealed);
            if (i % 50 == 0) apply_peer_events(*room, peer_updated_frame(1, {}));
        }
    });
    std::thread python([&] {
        for (int i = 0; i < kChanges; ++i) {
            set_master_key(*bob.state, i % 2 ? nullptr : room_key());
            (void)bob.status(1);
            (void)encrypt_datagram(*bob.room->lock(), kVoice);
        }
        set_master_key(*bob.state, room_key());
    });
    room_task.join();
    router.join();
    python.join();

    EXPECT_EQ(registered.refreshes(), kChanges + 1);
    introduce(alice, bob, 1);
    EXPECT_TRUE(decrypt(bob, 1, encrypt(alice, kVoice)).ok());
}
