// Replay windows, the peer table and its statuses, and the password sweep.
#include "uvo/crypto/anti_replay.hpp"
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/tests/crypto/fixtures.hpp"
#include "uvo/crypto/tests/crypto/hex.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace uvo::crypto;
using namespace uvo::crypto::test;
using EK = CryptoError::Kind;
using Status = VeskCryptoPeerStatus;

namespace {

// A datagram plaintext that the receiver accepts both sent plain and sealed. The tests below reuse
// it whenever only the envelope matters.
const Bytes kPlainDatagram = from_hex("00 96 01 91 07 05 cd 07 08 00 c4 03 aa bb cc");

struct Step {
    std::uint32_t counter;
    bool accepted;
};

// Feeds the counters in order; a failed expectation names the counter that broke it.
void run_steps(ReplayWindow& w, std::initializer_list<Step> steps) {
    for (const auto& s : steps) EXPECT_EQ(w.check(s.counter), s.accepted) << "counter " << s.counter;
}

}  // namespace

// Each case starts a fresh 32-slot window, feeds it `accepted_before` (each must pass), then the
// steps, then checks `base`. Tracing "31 below the highest": from base 1, counter 40 moves the
// base to 9, so 8 is refused and 9 passes. With 9 filled, the base becomes 10.
TEST(ReplayWindow, DatagramWindowCases) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> accepted_before;
        std::vector<Step> steps;
        std::uint64_t base_after;
    };
    std::vector<std::uint32_t> one_to_forty;
    for (std::uint32_t c = 1; c <= 40; ++c) one_to_forty.push_back(c);
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> last_32;
    // The loop stops when `c` wraps from kMax to 0, so it collects exactly the 32 counters kMax -
    // 31 through kMax.
    for (std::uint32_t c = kMax - 31; c != 0; ++c) last_32.push_back(c);
    const Case cases[] = {
        {"out of order once each", {}, {{1, true}, {3, true}, {2, true}, {2, false}, {3, false}}, 4},
        {"zero is below the first base", {}, {{0, false}}, 1},
        {"below the base after 1..40", one_to_forty, {{5, false}, {40, false}, {41, true}}, 42},
        {"a far counter resets the window", {}, {{100, true}, {100, false}, {69, true}, {68, false}}, 70},
        {"31 below the highest still fits", {}, {{40, true}, {8, false}, {9, true}}, 10},
        // From base 10, counter 50 lies 40 ahead: the window slides by 9.
        {"slide by offset minus size", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {{50, true}, {18, false}, {19, true}}, 20},
        // A base kept in 32 bits would wrap to 0 here and open the window to every counter again.
        {"the last 32-bit counters close the window", last_32, {{kMax, false}, {1, false}, {0, false}},
         std::uint64_t{1} << 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayWindow w(32);
        // These counters are setup, so a refusal stops the case instead of testing on from a wrong
        // state.
        for (auto a : c.accepted_before) ASSERT_TRUE(w.check(a));
        for (const auto& s : c.steps) EXPECT_EQ(w.check(s.counter), s.accepted) << "counter " << s.counter;
        // `base` is 64-bit: after the last 32-bit counter it reaches 2^32 instead of wrapping.
        EXPECT_EQ(w.base(), c.base_after);
    }
}

// After 1, 2 and 4, the base is 3 and its ring slot is 2. Counter 100 then moves the base to 100 -
// 31 = 69 and `head` back to 0. Only slot 31, holding 100, is set, and slots 0 to 30 are cleared.
TEST(ReplayWindow, FarCounterResetsBaseAndHead) {
    ReplayWindow w(32);
    run_steps(w, {{1, true}, {2, true}, {4, true}});
    ASSERT_EQ(w.base(), 3u);
    ASSERT_EQ(w.head(), 2u);
    ASSERT_TRUE(w.check(100));
    EXPECT_EQ(w.base(), 69u);
    EXPECT_EQ(w.head(), 0u);
    EXPECT_TRUE(w.slot(31));
    for (std::size_t i = 0; i < 31; ++i) EXPECT_FALSE(w.slot(i)) << i;
}

// With no slots, a counter passes only if it is above the last accepted one. After kMax, nothing
// passes, 1 included, because the counter does not wrap.
TEST(ReplayWindow, ZeroSlotWindowsAcceptOnlyRisingCounters) {
    ReplayWindow w(0);
    run_steps(w, {{5, true}, {5, false}, {4, false}, {7, true}, {6, false}, {8, true}});
    ReplayWindow last(0);
    run_steps(last, {{std::numeric_limits<std::uint32_t>::max(), true}, {std::numeric_limits<std::uint32_t>::max(), false}, {1, false}});
}

// For each kind, a first user data keys peer 1. `at` then seals the next payload of that kind with
// counter `c` and receives it. A repeated 5 is refused as Replayed for both kinds. Only for
// messages is a lower 4 refused while the key is kept.
TEST(Receiver, UserDataAndMessageCountersMustRise) {
    for (PayloadKind kind : {PayloadKind::UserData, PayloadKind::Message}) {
        Sender s(room_key());
        DecryptionState r(room_key());
        ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("start"))).ok());
        auto at = [&](std::uint32_t c) {
            // `next_counter` stores c - 1 because the seal increments before use, so this seal
            // carries exactly `c`.
            s.next_counter(kind, c);
            const Bytes env = kind == PayloadKind::UserData ? s.user_data(bytes_of("u")) : s.message(bytes_of("m"));
            return kind == PayloadKind::UserData ? recv_user_data(r, 1, env) : recv_message(r, 1, env);
        };
        EXPECT_TRUE(at(5).ok());
        EXPECT_EQ(kind_of(at(5)), EK::Replayed);
        if (kind == PayloadKind::UserData) {
            // A replayed user data left the peer without a key; the next one starts afresh.
            EXPECT_EQ(peer_crypto_status(r, 1), Status::PasswordMismatch);
            EXPECT_TRUE(at(5).ok());
            EXPECT_EQ(peer_crypto_status(r, 1), Status::Encrypted);
        } else {
            EXPECT_EQ(kind_of(at(4)), EK::Replayed);
        }
        EXPECT_TRUE(at(7).ok());
    }
}

// Datagrams sealed with counters 1, 2 and 3 are received as 1, 3, 2: the window takes the late one
// once and refuses it the second time.
TEST(Receiver, DatagramCountersThroughTheEnvelope) {
    Sender s(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 9, s.user_data(bytes_of("hi"))).ok());
    const Bytes d1 = s.datagram(kPlainDatagram);
    const Bytes d2 = s.datagram(kPlainDatagram);
    const Bytes d3 = s.datagram(kPlainDatagram);
    EXPECT_TRUE(recv_datagram(r, 9, d1).ok());
    EXPECT_TRUE(recv_datagram(r, 9, d3).ok());
    EXPECT_TRUE(recv_datagram(r, 9, d2).ok());
    EXPECT_EQ(kind_of(recv_datagram(r, 9, d2)), EK::Replayed);
    // Another peer id holds no key for it.
    EXPECT_EQ(kind_of(recv_datagram(r, 10, d1)), EK::MissingPeerKey);
}

// A message replay is refused without harm, and a user data from the same salt keeps the key and
// windows. Replaying a user data itself drops the key. Messages then find no key until a new user
// data rekeys the peer with empty windows.
TEST(Receiver, ReplayedUserDataDropsTheKeyAndFreshDataStartsNewWindows) {
    Sender s(room_key());
    DecryptionState r(room_key());
    const Bytes first = s.user_data(bytes_of("one"));
    ASSERT_TRUE(recv_user_data(r, 1, first).ok());
    const Bytes msg = s.message(bytes_of("seen once"));
    ASSERT_TRUE(recv_message(r, 1, msg).ok());
    ASSERT_EQ(kind_of(recv_message(r, 1, msg)), EK::Replayed);

    // The same salt keeps the key and its windows.
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("two"))).ok());
    EXPECT_EQ(kind_of(recv_message(r, 1, msg)), EK::Replayed);

    // `first` carries the oldest user data counter, already seen, so it is refused and costs the
    // peer its key.
    EXPECT_EQ(kind_of(recv_user_data(r, 1, first)), EK::Replayed);
    EXPECT_EQ(peer_crypto_status(r, 1), Status::PasswordMismatch);
    EXPECT_EQ(kind_of(recv_message(r, 1, msg)), EK::MissingPeerKey);

    const auto fresh = recv_user_data(r, 1, s.user_data(bytes_of("three")));
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*fresh, bytes_of("three"));
    EXPECT_EQ(peer_crypto_status(r, 1), Status::Encrypted);
    // Fresh windows: the old message counter is acceptable again.
    EXPECT_TRUE(recv_message(r, 1, msg).ok());
}

// `reset_encryption_state` gives the sender a new salt, and the receiver derives a new key from
// it. A message sealed under the old salt then fails authentication; it is not reported as a
// replay or a missing key.
TEST(Receiver, NewSaltFromTheSamePeerDerivesANewKey) {
    Sender s(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("a"))).ok());
    const Bytes old_msg = s.message(bytes_of("old"));
    reset_encryption_state(s.state, room_key());
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("b"))).ok());
    EXPECT_EQ(kind_of(recv_message(r, 1, old_msg)), EK::AuthenticationFailed);
    EXPECT_TRUE(recv_message(r, 1, s.message(bytes_of("new"))).ok());
}

// Each case uses a fresh receiver and peer 5, which must start as Unknown. A sender built with
// `nullptr` sends plain user data. Peer 6 must stay Unknown, so a status is recorded only for the
// sender.
TEST(Receiver, StatusTransitions) {
    Sender keyed(room_key());
    Sender wrong(other_key());
    Sender plain(nullptr);
    struct Case {
        const char* name;
        MasterKeyRef receiver_key;
        Sender* sender;
        EK error;  // InvalidFormat stands for success here
        Status status;
    };
    // No case expects InvalidFormat, so that value can stand for success here.
    const EK ok = EK::InvalidFormat;
    const Case cases[] = {
        {"same password", room_key(), &keyed, ok, Status::Encrypted},
        {"other password", room_key(), &wrong, EK::AuthenticationFailed, Status::PasswordMismatch},
        {"plain in an encrypted room", room_key(), &plain, EK::UnencryptedDataInEncryptedRoom, Status::PasswordMismatch},
        {"encrypted in a plain room", nullptr, &keyed, EK::EncryptedDataInUnencryptedRoom, Status::PasswordMismatch},
        {"plain in a plain room", nullptr, &plain, ok, Status::Unencrypted},
    };
    for (const auto& c : cases) {
        DecryptionState r(c.receiver_key);
        EXPECT_EQ(peer_crypto_status(r, 5), Status::Unknown) << c.name;
        const auto got = recv_user_data(r, 5, c.sender->user_data(bytes_of("data")));
        if (c.error == ok) {
            ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
            EXPECT_EQ(*got, bytes_of("data")) << c.name;
        } else {
            EXPECT_EQ(kind_of(got), c.error) << c.name;
        }
        EXPECT_EQ(peer_crypto_status(r, 5), c.status) << c.name;
        EXPECT_EQ(peer_crypto_status(r, 6), Status::Unknown) << c.name;
    }
}

// `bad_salt` carries the same three header bytes `unopenable_user_data` writes before its 32-byte
// salt, followed by one byte, so reading runs out. Malformed input leaves keyed peer 1 as it was.
// An unknown peer 2 is still entered as Plain, which in a keyed room shows as PasswordMismatch.
TEST(Receiver, MalformedUserDataKeepsTheEntryButEntersNewPeersAsPlain) {
    Sender s(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("a"))).ok());
    Bytes bad_count(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    bad_count.push_back(0x94);
    Bytes bad_salt(kEnvelopeMagic.begin(), kEnvelopeMagic.end());
    for (auto b : from_hex("93 c4 20 01")) bad_salt.push_back(b);
    EXPECT_EQ(kind_of(recv_user_data(r, 1, bad_count)), EK::InvalidFormat);
    EXPECT_EQ(kind_of(recv_user_data(r, 1, bad_salt)), EK::UnexpectedEnd);
    EXPECT_EQ(peer_crypto_status(r, 1), Status::Encrypted);
    EXPECT_TRUE(recv_message(r, 1, s.message(bytes_of("still keyed"))).ok());

    EXPECT_EQ(kind_of(recv_user_data(r, 2, bad_count)), EK::InvalidFormat);
    ASSERT_NE(r.find(2), nullptr);
    EXPECT_EQ(r.find(2)->kind, PeerState::Kind::Plain);
    EXPECT_EQ(peer_crypto_status(r, 2), Status::PasswordMismatch);
}

TEST(Receiver, MessagesFollowThePeerTable) {
    Sender plain(nullptr);
    Sender keyed(room_key());
    const Bytes text = bytes_of("text");
    DecryptionState r(nullptr);
    // Sender 0 is the server: always passed unchanged, even an envelope.
    const Bytes env = keyed.message(text);
    EXPECT_EQ(*recv_message(r, 0, env), env);
    // A peer without a table entry gets MissingPeerKey even for plain text. A plain user data then
    // enters it as plain, after which plain messages pass and envelopes do not.
    EXPECT_EQ(kind_of(recv_message(r, 3, text)), EK::MissingPeerKey);
    ASSERT_TRUE(recv_user_data(r, 3, plain.user_data(bytes_of("me"))).ok());
    EXPECT_EQ(*recv_message(r, 3, text), text);
    EXPECT_EQ(kind_of(recv_message(r, 3, env)), EK::MissingPeerKey);

    // In a keyed room the roles swap: a keyed peer's plain text is refused and its envelope opens.
    // `env` was sealed before this user data, but under the same sender salt, so the derived key
    // matches.
    DecryptionState e(room_key());
    ASSERT_TRUE(recv_user_data(e, 4, keyed.user_data(bytes_of("me"))).ok());
    EXPECT_EQ(kind_of(recv_message(e, 4, text)), EK::MissingPeerKey);
    EXPECT_EQ(*recv_message(e, 4, env), text);
}

// In a plain room, plain datagrams pass without any entry, while sealed ones need a key no one
// gave. In a keyed room, plain datagrams are refused, and sealed ones lack a key until a user data
// is received. Input that does not parse is InvalidFormat. None of these calls enters a peer, so
// the table stays empty.
TEST(Receiver, DatagramsInPlainAndEncryptedRooms) {
    Sender keyed(room_key());
    DecryptionState plain_room(nullptr);
    // A plain datagram needs no peer entry in a room without a password.
    EXPECT_EQ(*recv_datagram(plain_room, 77, kPlainDatagram), kPlainDatagram);
    EXPECT_EQ(kind_of(recv_datagram(plain_room, 77, keyed.datagram(kPlainDatagram))), EK::MissingPeerKey);

    DecryptionState room(room_key());
    EXPECT_EQ(kind_of(recv_datagram(room, 77, kPlainDatagram)), EK::UnencryptedDataInEncryptedRoom);
    EXPECT_EQ(kind_of(recv_datagram(room, 77, keyed.datagram(kPlainDatagram))), EK::MissingPeerKey);
    EXPECT_EQ(kind_of(recv_datagram(room, 77, from_hex("40"))), EK::InvalidFormat);
    EXPECT_EQ(kind_of(recv_datagram(room, 77, from_hex("00 94 41 91 c0"))), EK::InvalidFormat);
    EXPECT_EQ(room.size(), 0u);
}

TEST(Receiver, OpenedDatagramWithUnreadablePlaintextIsInvalid) {
    Sender s(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("x"))).ok());
    // After the media ids: a valid integer, then a str 8 header announcing more than follows.
    const Bytes plain = from_hex("00 96 01 91 07 05 d9 09 61");
    EXPECT_EQ(kind_of(recv_datagram(r, 1, s.datagram(plain))), EK::InvalidFormat);
    // A map holding an array counts as one value.
    const Bytes nested = from_hex("00 93 01 91 07 82 01 92 02 03 04 c0");
    const auto opened = recv_datagram(r, 1, s.datagram(nested));
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    // The output is compared with a re-encoded form, not with the sealed bytes, so opening a
    // datagram rewrites the plaintext's header.
    EXPECT_EQ(*opened, from_hex("00 dc 00 03 01 91 07 82 01 92 02 03 04 c0"));
}

// `forget_peer` removes only its own peer. Messages and datagrams from it then lack a key, while
// peer 2 stays keyed. `forget_all_peers` empties the table. A later user data from the same sender
// rekeys from its salt.
TEST(Receiver, ForgettingPeers) {
    Sender a(room_key());
    Sender b(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, a.user_data(bytes_of("a"))).ok());
    ASSERT_TRUE(recv_user_data(r, 2, b.user_data(bytes_of("b"))).ok());
    forget_peer(r, 1);
    EXPECT_EQ(peer_crypto_status(r, 1), Status::Unknown);
    EXPECT_EQ(kind_of(recv_message(r, 1, a.message(bytes_of("m")))), EK::MissingPeerKey);
    EXPECT_EQ(kind_of(recv_datagram(r, 1, a.datagram(kPlainDatagram))), EK::MissingPeerKey);
    EXPECT_EQ(peer_crypto_status(r, 2), Status::Encrypted);
    forget_all_peers(r);
    EXPECT_EQ(peer_crypto_status(r, 2), Status::Unknown);
    EXPECT_EQ(r.size(), 0u);
    // Seen again, the peer is keyed again.
    ASSERT_TRUE(recv_user_data(r, 2, b.user_data(bytes_of("b"))).ok());
    EXPECT_EQ(peer_crypto_status(r, 2), Status::Encrypted);
}

// Peers 40 and 10 hold user data sealed under `other_key`, 30 under the room key, and 20 plain. A
// sweep to a new key reopens the stored copies that now authenticate. It reports them in table
// entry order and leaves the other keyed peers PasswordMismatch.
TEST(Receiver, PasswordSweep) {
    Sender on_room(room_key());
    Sender on_other(other_key());
    Sender on_other2(other_key());
    Sender plain(nullptr);

    DecryptionState r(room_key());
    // Entered in the order 40, 10, 30, 20; 10 is forgotten and re-entered last.
    ASSERT_TRUE(recv_user_data(r, 40, on_other.user_data(bytes_of("forty"))).error().kind() == EK::AuthenticationFailed);
    ASSERT_TRUE(recv_user_data(r, 10, on_other2.user_data(bytes_of("ten"))).error().kind() == EK::AuthenticationFailed);
    ASSERT_TRUE(recv_user_data(r, 30, on_room.user_data(bytes_of("thirty"))).ok());
    ASSERT_EQ(kind_of(recv_user_data(r, 20, plain.user_data(bytes_of("twenty")))), EK::UnencryptedDataInEncryptedRoom);
    forget_peer(r, 10);
    ASSERT_EQ(kind_of(recv_user_data(r, 10, on_other2.user_data(bytes_of("ten again")))), EK::AuthenticationFailed);

    // The same key changes nothing.
    EXPECT_TRUE(reevaluate_peers(r, std::make_shared<const MasterKey>(*room_key())).empty());
    EXPECT_EQ(peer_crypto_status(r, 30), Status::Encrypted);

    const auto reopened = reevaluate_peers(r, other_key());
    // Peer 10 follows 40 because it was re-entered after its `forget_peer`. Its reopened data is
    // the copy from its latest user data.
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened[0].peer_id, 40u);
    EXPECT_EQ(reopened[0].user_data, bytes_of("forty"));
    EXPECT_EQ(reopened[1].peer_id, 10u);
    EXPECT_EQ(reopened[1].user_data, bytes_of("ten again"));
    EXPECT_EQ(peer_crypto_status(r, 40), Status::Encrypted);
    EXPECT_EQ(peer_crypto_status(r, 10), Status::Encrypted);
    EXPECT_EQ(peer_crypto_status(r, 30), Status::PasswordMismatch);
    EXPECT_EQ(peer_crypto_status(r, 20), Status::PasswordMismatch);
    // The reopened key works for what the peer sends next.
    EXPECT_TRUE(recv_message(r, 40, on_other.message(bytes_of("now readable"))).ok());

    // Removing the password: keyed peers become mismatched and nothing reopens.
    EXPECT_TRUE(reevaluate_peers(r, nullptr).empty());
    EXPECT_EQ(peer_crypto_status(r, 40), Status::PasswordMismatch);
    // Without a password, plain peer 20 becomes Unencrypted, while keyed peers cannot be read.
    EXPECT_EQ(peer_crypto_status(r, 20), Status::Unencrypted);
    EXPECT_TRUE(reevaluate_peers(r, nullptr).empty());

    // Back to the first password: peer 30's stored data opens again.
    const auto back = reevaluate_peers(r, room_key());
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].peer_id, 30u);
    EXPECT_EQ(back[0].user_data, bytes_of("thirty"));
}

// `reopen_stored_user_data` works on a stored copy alone. Without a master key it fails with
// MissingMasterKey, and with the wrong key it fails authentication. The same copy opens twice, so
// no replay window is consulted.
TEST(Receiver, ReopenNeedsAMasterKeyAndSkipsTheReplayCheck) {
    Sender s(room_key());
    DecryptionState r(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("stored"))).ok());
    const PeerState* entry = r.find(1);
    ASSERT_TRUE(entry && entry->stored);
    // The error is wrapped in a `CryptoResult<Bytes>` only so that `kind_of` can read its kind.
    EXPECT_EQ(kind_of(CryptoResult<Bytes>(zarn::core::Err{reopen_stored_user_data(*entry->stored, nullptr).error()})),
              EK::MissingMasterKey);
    for (int i = 0; i < 2; ++i) {
        const auto again = reopen_stored_user_data(*entry->stored, room_key());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->plaintext, bytes_of("stored"));
    }
    EXPECT_EQ(reopen_stored_user_data(*entry->stored, other_key()).error().kind(), EK::AuthenticationFailed);
}

// Past its count bound the table forgets the peers entered first; the rest keep their status.
TEST(PeerTableBounds, ThePeersEnteredFirstGoPastTheCountBound) {
    DecryptionState r(nullptr);
    const Bytes plain = bytes_of("plain");
    // Each plain user data enters a new peer, three more than `kMaxPeerEntries` allows, so the
    // three entered first are dropped. `take_dropped` reports dropped entries first and cut copies
    // second; no copy was cut here.
    for (std::uint64_t p = 1; p <= kMaxPeerEntries + 3; ++p) ASSERT_TRUE(recv_user_data(r, p, plain).ok());
    EXPECT_EQ(r.size(), kMaxPeerEntries);
    EXPECT_EQ(r.take_dropped(), std::make_pair(std::size_t{3}, std::size_t{0}));
    for (std::uint64_t p : {1, 2, 3}) EXPECT_EQ(peer_crypto_status(r, p), Status::Unknown) << p;
    for (std::uint64_t p : {std::uint64_t{4}, std::uint64_t{kMaxPeerEntries + 3}})
        EXPECT_EQ(peer_crypto_status(r, p), Status::Unencrypted) << p;
    // A peer seen again is not entered twice.
    ASSERT_TRUE(recv_user_data(r, 4, plain).ok());
    // Zero means no drop since the last `take_dropped`: peer 4 was found in the table, not entered
    // again.
    EXPECT_EQ(r.take_dropped().first, 0u);
}

// Past the byte bound the largest stored copies are cut back to their salt: their peers keep
// status, key, windows and salt, but a password change can no longer re-open them.
TEST(PeerTableBounds, TheLargestCopiesAreCutPastTheByteBound) {
    // `kBigPeers` is enough 1 MiB copies to pass `kMaxStoredUserDataBytes` by four, and each round
    // stores two of them. Peer 100 + i opens and is keyed. Peer 1000 + i sends an envelope with
    // its own random salt that never authenticates, so its copy is kept for a later sweep.
    constexpr std::size_t kBig = 1u << 20;
    constexpr std::size_t kBigPeers = kMaxStoredUserDataBytes / kBig + 4;
    DecryptionState r(room_key());
    Sender small_sender(room_key());
    ASSERT_TRUE(recv_user_data(r, 1, small_sender.user_data(bytes_of("small"))).ok());
    std::vector<Sender> big;
    big.reserve(kBigPeers);
    std::vector<Bytes> first_sent;
    for (std::size_t i = 0; i < kBigPeers; ++i) {
        big.emplace_back(room_key());
        // Each sender's plaintext is filled with its own index, so the copies differ.
        first_sent.push_back(big[i].user_data(Bytes(kBig, static_cast<std::uint8_t>(i))));
        ASSERT_TRUE(recv_user_data(r, 100 + i, first_sent.back()).ok());
        ASSERT_TRUE(recv_user_data(r, 1000 + i, unopenable_user_data(kBig)).error().kind() ==
                    EK::AuthenticationFailed);
    }
    // The cuts keep the total within the bound, and at least `kBigPeers` copies were cut on the
    // way. Peer 1's small copy was left whole.
    EXPECT_LE(r.stored_bytes(), kMaxStoredUserDataBytes);
    EXPECT_GE(r.take_dropped().second, kBigPeers);
    EXPECT_TRUE(r.find(1)->stored->whole);
    for (std::size_t i = 0; i < kBigPeers; ++i) {
        EXPECT_EQ(peer_crypto_status(r, 100 + i), Status::Encrypted) << i;
        EXPECT_EQ(peer_crypto_status(r, 1000 + i), Status::PasswordMismatch) << i;
    }
    const std::uint64_t cut = 100;
    ASSERT_FALSE(r.find(cut)->stored->whole);
    // The cut peer keeps its key and, its salt being known, its windows: a replay is refused.
    EXPECT_TRUE(recv_datagram(r, cut, big[0].datagram(kPlainDatagram)).ok());
    EXPECT_EQ(kind_of(recv_user_data(r, cut, first_sent[0])), EK::Replayed);

    // Another password and back: only whole copies open again.
    EXPECT_TRUE(reevaluate_peers(r, other_key()).empty());
    const auto back = reevaluate_peers(r, room_key());
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front().peer_id, 1u);
    // Only whole copies can be reopened, so cut peer 100 stays PasswordMismatch.
    for (const ReopenedPeer& p : back) EXPECT_TRUE(r.find(p.peer_id)->stored->whole) << p.peer_id;
    EXPECT_EQ(peer_crypto_status(r, cut), Status::PasswordMismatch);

    forget_all_peers(r);
    EXPECT_EQ(r.stored_bytes(), 0u);
}

// With prepared keys nothing is derived: a salt without a key changes nothing and is named.
TEST(PreparedPeerKeys, OpenOnlyWithAKeyAtHand) {
    Sender s(room_key());
    const Bytes first = s.user_data(bytes_of("first"));
    DecryptionState r(room_key());
    Bytes out(first.size());

    PreparedKeys none(room_key());
    EXPECT_FALSE(open_user_data_with(r, 1, first, out, none).has_value());
    EXPECT_EQ(r.find(1), nullptr);
    const auto salt = salt_to_derive(r, 1, first);
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(*salt, Salt(s.state.salt->begin(), s.state.salt->end()));

    // Keys made under another master key (even one of the same bytes) are not used.
    PreparedKeys other(std::make_shared<const MasterKey>(*room_key()));
    other.add({*salt}, derive_peer_keys(*room_key(), std::vector<Salt>{*salt}));
    EXPECT_FALSE(open_user_data_with(r, 1, first, out, other).has_value());

    PreparedKeys ready(room_key());
    ready.add({*salt}, derive_peer_keys(*room_key(), std::vector<Salt>{*salt}));
    const auto opened = open_user_data_with(r, 1, first, out, ready);
    ASSERT_TRUE(opened && opened->ok());
    // `**opened` unwraps the optional and then the result, giving the number of plaintext bytes
    // written into `out`.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**opened)), bytes_of("first"));
    // Keyed with that salt, the peer needs no key for its next user data.
    const Bytes second = s.user_data(bytes_of("second"));
    EXPECT_FALSE(salt_to_derive(r, 1, second).has_value());
    EXPECT_TRUE(open_user_data_with(r, 1, second, out, none).has_value());
    // Plain or malformed input needs none either.
    EXPECT_FALSE(salt_to_derive(r, 2, bytes_of("plain")).has_value());
    EXPECT_TRUE(open_user_data_with(r, 2, bytes_of("plain"), out, none).has_value());
}

// The sweep in two steps leaves alone a peer whose copy changed in between, and everything
// when the password changed again.
TEST(PreparedPeerKeys, TwoStepSweepKeepsWhatChangedMeanwhile) {
    // Both peers fail under the room key. `begin_reevaluation` switches the receiver to
    // `other_key` and returns the candidates, their salts and the master key. Keys are derived
    // from that snapshot, and `finish_reevaluation` applies them.
    Sender a(other_key()), b(other_key());
    DecryptionState r(room_key());
    ASSERT_EQ(kind_of(recv_user_data(r, 1, a.user_data(bytes_of("a")))), EK::AuthenticationFailed);
    ASSERT_EQ(kind_of(recv_user_data(r, 2, b.user_data(bytes_of("b")))), EK::AuthenticationFailed);

    Reevaluation sweep = begin_reevaluation(r, other_key());
    ASSERT_EQ(sweep.candidates.size(), 2u);
    PreparedKeys keys(sweep.master);
    keys.add(sweep.salts, derive_peer_keys(*sweep.master, sweep.salts));
    // Meanwhile peer 2 sends again, opened under the new key.
    ASSERT_TRUE(recv_user_data(r, 2, b.user_data(bytes_of("b again"))).ok());
    const auto reopened = finish_reevaluation(r, sweep, keys);
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0].peer_id, 1u);
    EXPECT_EQ(reopened[0].user_data, bytes_of("a"));

    EXPECT_TRUE(begin_reevaluation(r, room_key()).candidates.empty());  // both were keyed
    // A sweep whose password was replaced by a later `begin_reevaluation` reopens nothing when
    // finished. Peer 1 stays PasswordMismatch under the room key.
    Reevaluation stale = begin_reevaluation(r, other_key());
    ASSERT_EQ(stale.candidates.size(), 2u);
    PreparedKeys stale_keys(stale.master);
    stale_keys.add(stale.salts, derive_peer_keys(*stale.master, stale.salts));
    (void)begin_reevaluation(r, room_key());
    EXPECT_TRUE(finish_reevaluation(r, stale, stale_keys).empty());
    EXPECT_EQ(peer_crypto_status(r, 1), Status::PasswordMismatch);
}
