// Sender state and the byte layout, sealing and opening of the three envelopes.
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/tests/crypto/fixtures.hpp"
#include "uvo/crypto/tests/crypto/hex.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>

using namespace uvo::crypto;
using namespace uvo::crypto::test;
using EK = CryptoError::Kind;

namespace {

// The voice datagram of media id 7, sequence number 5, time point 1800, payload aa bb cc.
const Bytes kPlainDatagram = from_hex("00 96 01 91 07 05 cd 07 08 00 c4 03 aa bb cc");

// Returns the envelope magic as a byte vector so it can be joined with other parts by concat; the
// tests treat it as the first 8 bytes of every message and user-data envelope.
Bytes magic() { return Bytes(kEnvelopeMagic.begin(), kEnvelopeMagic.end()); }

// Runs a Python program with /usr/bin/python3; false when it fails. Output in `output`.
bool run_python(const std::string& program, const std::string& args, std::string& output) {
    // The program is passed in single quotes and stderr is merged into the captured text, so a
    // Python traceback appears in the assertion message when the run fails.
    const std::string cmd = "/usr/bin/python3 -c '" + program + "' " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return false;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) output += buf;
    // A nonzero exit status from the child, such as a failed decryption that raises, makes this
    // return false.
    return pclose(pipe) == 0;
}

// A Python prelude that turns the password into a master key and then, with the sender salt given
// as argv[1] in hex, into the per-sender AES-GCM key. The cross-implementation tests pass only if
// this derivation yields the same key the C++ side uses for room_key() and that salt.
const char* kPythonKeys =
    "import sys, hashlib\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "master = hashlib.pbkdf2_hmac(\"sha256\", b\"correct horse\", b\"tolar_mesh_pin_deriver\", 600000, 32)\n"
    "key = hashlib.pbkdf2_hmac(\"sha256\", master, bytes.fromhex(sys.argv[1]), 600, 32)\n";

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A receiver that knows `sender`'s key under peer id 1.
DecryptionState keyed_receiver(Sender& sender) {
    // Opening one user-data envelope is how a receiver learns the sender's salt and so its key. It
    // also uses up user-data counter 1 for peer 1 and leaves the message and datagram windows
    // untouched.
    DecryptionState state(room_key());
    EXPECT_TRUE(recv_user_data(state, 1, sender.user_data(bytes_of("hello"))).ok());
    return state;
}

}  // namespace

TEST(MasterKey, SamePasswordSameKeyTextOrBytes) {
    const Bytes pw = bytes_of("correct horse");
    EXPECT_EQ(derive_master_key(pw), *room_key());
    EXPECT_NE(*other_key(), *room_key());
}

TEST(EncryptionState, NewStatesDrawDifferentSaltsAndKeys) {
    const auto a = new_encryption_state(room_key());
    const auto b = new_encryption_state(room_key());
    ASSERT_TRUE(a.salt && a.key && b.salt && b.key);
    EXPECT_NE(*a.salt, *b.salt);
    EXPECT_NE(a.key->bytes(), b.key->bytes());
    // The sender key depends only on the master key and the salt, so a receiver that reads the
    // salt from a user-data envelope can rebuild it.
    EXPECT_EQ(a.key->bytes(), derive_peer_key(*room_key(), *a.salt).bytes());

    // A null master key stands for an unencrypted room, which has neither salt nor key.
    const auto plain = new_encryption_state(nullptr);
    EXPECT_FALSE(plain.salt || plain.key);
}

TEST(EncryptionState, ResetReplacesSaltCountersAndStatistics) {
    Sender s(room_key());
    s.message(bytes_of("x"));
    // The salt is copied before the reset so the new salt can be compared against it.
    const SenderSalt old_salt = *s.state.salt;
    reset_encryption_state(s.state, room_key());
    ASSERT_TRUE(s.state.salt);
    EXPECT_NE(*s.state.salt, old_salt);
    EXPECT_EQ(s.state.counters, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(s.state.sealed_count, 0u);
    EXPECT_EQ(s.state.sealed_bytes, 0u);
    reset_encryption_state(s.state, nullptr);
    EXPECT_FALSE(s.state.salt || s.state.key);
}

TEST(EncryptionState, EachKindCountsFromOneAndAllAddToTheStatistics) {
    Sender s(room_key());
    const Bytes m = s.message(Bytes(10, 1));
    const Bytes u = s.user_data(Bytes(20, 2));
    const Bytes d = s.datagram(kPlainDatagram);
    // Each envelope starts with its counter as a positive fixint of 1. In a message it sits at
    // index 9, after the 8 magic bytes and the 0x92 array header. In user data it sits at 43,
    // after the 34-byte salt bin. In a datagram it sits at 5, after the session id, array, kind
    // and media id bytes.
    EXPECT_EQ(m[9], 0x01);       // after magic and 0x92
    EXPECT_EQ(u[9 + 34], 0x01);  // after magic, 0x93 and the salt
    EXPECT_EQ(d[5], 0x01);       // after 00 94 41 91 07
    EXPECT_EQ(s.state.counters, (std::array<std::uint32_t, 3>{1, 1, 1}));
    EXPECT_EQ(s.state.sealed_count, 3u);
    // Datagram plaintext: everything after the media ids, 10 bytes.
    EXPECT_EQ(s.state.sealed_bytes, (10u + 16) + (20 + 16) + (10 + 16));
    s.message(Bytes(10, 1));
    // Counters are kept per kind, so a second message reaches 2 while the other two stay at 1.
    EXPECT_EQ(s.state.counters[static_cast<std::size_t>(PayloadKind::Message)], 2u);
}

TEST(EncryptionState, RekeyIsDueAfterAMillionSealsOrTwoGigabytes) {
    struct Case {
        std::uint64_t count, bytes;
        bool due;
    };
    // The cases sit on both sides of each limit: 999,999 seals is not due and 1,000,000 is.
    // Likewise 2^31 - 1 bytes is not due and 2^31 is.
    const Case cases[] = {
        {999'999, 0, false},
        {1'000'000, 0, true},
        {0, (std::uint64_t{1} << 31) - 1, false},
        {1, std::uint64_t{1} << 31, true},
    };
    for (const auto& c : cases) {
        EncryptionState s = new_encryption_state(room_key());
        s.sealed_count = c.count;
        s.sealed_bytes = c.bytes;
        EXPECT_EQ(rekey_due(s), c.due) << c.count << " " << c.bytes;
        // Without a salt nothing is ever due.
        EncryptionState plain = new_encryption_state(nullptr);
        plain.sealed_count = c.count;
        plain.sealed_bytes = c.bytes;
        EXPECT_FALSE(rekey_due(plain));
    }
    // The seal that brings the bytes to 2^31 makes it due at once.
    Sender s(room_key());
    // Starting at 2^31 - 26, a 9-byte message adds 25 bytes and reaches 2^31 - 1, which is not
    // due. A 10-byte message then adds 26 and passes 2^31, which is due.
    s.state.sealed_bytes = (std::uint64_t{1} << 31) - 26;
    s.message(Bytes(9, 0));
    EXPECT_FALSE(rekey_due(s.state));
    s.message(Bytes(10, 0));
    EXPECT_TRUE(rekey_due(s.state));
}

TEST(EncryptionState, WithoutPasswordSealsCopyTheirInput) {
    Sender s(nullptr);
    const Bytes text = bytes_of("plain text");
    EXPECT_EQ(s.message(text), text);
    EXPECT_EQ(s.user_data(text), text);
    EXPECT_EQ(s.datagram(kPlainDatagram), kPlainDatagram);
    // Not even a datagram check: the input travels as it is.
    EXPECT_EQ(s.datagram(text), text);
    // A passthrough seal neither advances a counter nor counts toward the statistics, so an
    // unencrypted sender never becomes due for a rekey.
    EXPECT_EQ(s.state.counters, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(s.state.sealed_count, 0u);
    EXPECT_FALSE(rekey_due(s.state));
}

TEST(Envelope, MessageAndUserDataLayouts) {
    Sender s(room_key());
    const Bytes empty = s.message({});
    // An empty message is 28 bytes: 8 of magic, 0x92, counter 01, the bin header c4 10 and the
    // 16-byte tag alone.
    ASSERT_EQ(empty.size(), 28u);
    EXPECT_EQ(Bytes(empty.begin(), empty.begin() + 12), concat({magic(), from_hex("92 01 c4 10")}));

    const Bytes u = s.user_data(bytes_of("abc"));
    Bytes head = concat({magic(), from_hex("93 c4 20"), Bytes(s.state.salt->begin(), s.state.salt->end())});
    ASSERT_EQ(head.size(), 8u + 1 + 34);
    // The first 43 bytes are magic, the 0x93 array of three, and the salt as c4 20 followed by 32
    // bytes. Next come counter 01 and the bin header c4 13, which is 3 plaintext bytes plus 16.
    EXPECT_EQ(Bytes(u.begin(), u.begin() + 43), head);
    EXPECT_EQ(Bytes(u.begin() + 43, u.begin() + 46), from_hex("01 c4 13"));
    EXPECT_EQ(u.size(), 46u + 3 + 16);
}

TEST(Envelope, CounterAndBinHeadersAreCompact) {
    struct Case {
        std::uint32_t counter;
        std::size_t plain_len;
        const char* counter_and_header;
    };
    const Case cases[] = {
        {0x7f, 0, "7f c4 10"},
        {0x80, 239, "cc 80 c4 ff"},
        {0x10000, 240, "ce 00 01 00 00 c5 01 00"},
        {0xffff, 70000, "cd ff ff c6 00 01 11 80"},
    };
    for (const auto& c : cases) {
        Sender s(room_key());
        // next_counter sets the counter value the following seal of that kind will use.
        s.next_counter(PayloadKind::Message, c.counter);
        const Bytes env = s.message(Bytes(c.plain_len, 7));
        const Bytes want = from_hex(c.counter_and_header);
        ASSERT_GE(env.size(), 9 + want.size());
        EXPECT_EQ(Bytes(env.begin() + 9, env.begin() + 9 + static_cast<long>(want.size())), want) << c.counter;
        EXPECT_EQ(env.size(), 9 + want.size() + c.plain_len + 16);
        // The buffer size callers allocate is always enough.
        EXPECT_LE(env.size(), c.plain_len + kMessageOverhead);
    }
}

TEST(Envelope, DatagramSealAndOpenLayout) {
    Sender s(room_key());
    const Bytes sealed = s.datagram(kPlainDatagram);
    // 00 94 41 91 07, counter 1, a bin of the 10 plaintext bytes + 16.
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8), from_hex("00 94 41 91 07 01 c4 1a"));
    EXPECT_EQ(sealed.size(), 8u + 26);

    DecryptionState r = keyed_receiver(s);
    const auto opened = recv_datagram(r, 1, sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    // Opening does not restore the original header byte for byte. The array comes back as array 16
    // of 6 (dc 00 06) in front of the same elements.
    EXPECT_EQ(*opened, from_hex("00 dc 00 06 01 91 07 05 cd 07 08 00 c4 03 aa bb cc"));
}

TEST(Envelope, DatagramIdsAreRewrittenCompactlyAndOtherHeadersBecomeArray16) {
    // Session id in its two-byte form, array 16 of 6 elements, kind 1, ids 7 (as uint 16) and 300 (as int 32).
    const Bytes plain = from_hex("40 00 dc 00 06 01 92 cd 00 07 d2 00 00 01 2c 05 cd 07 08 00 c4 01 99");
    Sender s(room_key());
    const Bytes sealed = s.datagram(plain);
    // The media ids are re-encoded in their shortest form: cd 00 07 becomes 07, and d2 00 00 01 2c
    // becomes cd 01 2c. The two-byte session id 40 00 is carried through unchanged.
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 9), from_hex("40 00 94 41 92 07 cd 01 2c"));
    DecryptionState r = keyed_receiver(s);
    const auto opened = recv_datagram(r, 1, sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(*opened, from_hex("40 00 dc 00 06 01 92 07 cd 01 2c 05 cd 07 08 00 c4 01 99"));
}

TEST(Envelope, RoundTripsOfEveryKindAndSize) {
    // The lengths straddle the bin-header limits once the 16-byte tag is added. For example, 239 +
    // 16 = 255 still fits bin 8 but 240 does not, and 65519 + 16 fits bin 16 while 65520 does not.
    for (std::size_t len : {0u, 1u, 100u, 239u, 240u, 65519u, 65520u, 70000u}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
        Sender s(room_key());
        DecryptionState r(room_key());

        const auto u = recv_user_data(r, 1, s.user_data(plain));
        ASSERT_TRUE(u.ok()) << u.error().display();
        EXPECT_EQ(*u, plain);
        const auto m = recv_message(r, 1, s.message(plain));
        ASSERT_TRUE(m.ok()) << m.error().display();
        EXPECT_EQ(*m, plain);

        // A datagram of the same payload: fixarray 6, kind 1, no ids, counters, flags, bin.
        Bytes dg = from_hex("00 96 01 90 01 02 00");

        {
            // Picks the bin 8, 16 or 32 header for the datagram payload, so the datagram's own
            // payload field grows with len as well.
            Bytes header = len <= 0xff ? Bytes{0xc4, static_cast<std::uint8_t>(len)}
                           : len <= 0xffff
                               ? Bytes{0xc5, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)}
                               : Bytes{0xc6, 0, static_cast<std::uint8_t>(len >> 16),
                                       static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
            dg = concat({dg, header, plain});
        }
        // The same receiver opens all three kinds in turn; each has its own window starting at 1.
        const auto d = recv_datagram(r, 1, s.datagram(dg));
        ASSERT_TRUE(d.ok()) << d.error().display();
        Bytes want = dg;
        // The expected output swaps the fixarray byte 0x96 at index 1 for the three-byte array 16
        // header that opening produces.
        want.erase(want.begin() + 1);  // fixarray 6 becomes array 16 of 6
        want.insert(want.begin() + 1, {0xdc, 0x00, 0x06});
        EXPECT_EQ(*d, want);
    }
}

TEST(Envelope, SealDatagramRefusesWhatIsNotAPlainDatagram) {
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", ""},
        {"varint cut short", "40"},
        {"eight-byte varint cut short", "c0 00 00"},
        {"no array", "00 01"},
        {"array of one", "00 91 01"},
        {"kind not a positive fixint", "00 96 cc 01 91 07"},
        {"already encrypted", "00 94 41 91 07 01 c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"media ids not an array", "00 96 01 07 05"},
        {"media id not an integer", "00 96 01 91 c0 05"},
        {"negative media id", "00 96 01 91 ff 05"},
        {"media ids cut short", "00 96 01 92 07"},
    };
    for (const auto& c : cases) {
        Sender s(room_key());
        const Bytes in = from_hex(c.hex);
        // The output buffer is large enough that only the input's format can cause the refusal.
        Bytes out(in.size() + kDatagramOverhead);
        const auto r = seal_datagram(s.state, in, out);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), EK::InvalidFormat) << c.name;
        // A refused seal must not consume a datagram counter or count toward the statistics.
        EXPECT_EQ(s.state.counters[0], 0u) << c.name;
        EXPECT_EQ(s.state.sealed_count, 0u) << c.name;
    }
}

TEST(Envelope, ShortOutputBuffers) {
    Sender s(room_key());
    Bytes tiny(7);
    // A 7-byte output cannot hold even the magic, which is reported as InvalidFormat.
    EXPECT_EQ(seal_message(s.state, Bytes(4), tiny).error().kind(), EK::InvalidFormat);
    EXPECT_EQ(seal_user_data(s.state, Bytes(4), tiny).error().kind(), EK::InvalidFormat);
    Bytes short_out(4 + kMessageOverhead - 20);
    // A buffer that holds the header but not the whole envelope is reported as UnexpectedEnd
    // instead.
    EXPECT_EQ(seal_message(s.state, Bytes(4), short_out).error().kind(), EK::UnexpectedEnd);
    Bytes short_dg(kPlainDatagram.size());
    // A datagram output the size of its input lacks room for the 16-byte tag.
    EXPECT_EQ(seal_datagram(s.state, kPlainDatagram, short_dg).error().kind(), EK::UnexpectedEnd);
}

TEST(Envelope, ExhaustedCounterRefusesToSeal) {
    Sender s(room_key());
    DecryptionState r = keyed_receiver(s);
    for (PayloadKind kind : {PayloadKind::Datagram, PayloadKind::Message}) {
        // Datagram is tried first and Message second against the same sender and receiver, so each
        // kind's exhaustion is checked with the other already used.
        s.next_counter(kind, std::numeric_limits<std::uint32_t>::max());
        const Bytes last = kind == PayloadKind::Message ? s.message(bytes_of("m")) : s.datagram(kPlainDatagram);
        ASSERT_FALSE(last.empty());
        // The last counter is sealed and opened once.
        EXPECT_TRUE((kind == PayloadKind::Message ? recv_message(r, 1, last) : recv_datagram(r, 1, last)).ok());

        const std::uint64_t count = s.state.sealed_count;
        Bytes out(kPlainDatagram.size() + kMessageOverhead);
        const auto refused = kind == PayloadKind::Message ? seal_message(s.state, bytes_of("m"), out)
                                                          : seal_datagram(s.state, kPlainDatagram, out);
        ASSERT_FALSE(refused.ok());
        // Once the counter sits at its maximum, a further seal is refused with
        // AuthenticationFailed. Neither the counter nor sealed_count moves.
        EXPECT_EQ(refused.error().kind(), EK::AuthenticationFailed);
        EXPECT_EQ(s.state.counters[static_cast<std::size_t>(kind)], std::numeric_limits<std::uint32_t>::max());
        EXPECT_EQ(s.state.sealed_count, count);
    }
    // User data still has its own counter.
    EXPECT_TRUE(recv_user_data(r, 1, s.user_data(bytes_of("u"))).ok());
}

TEST(Envelope, ParseTellsEnvelopesFromPlainPayloads) {
    struct Case {
        const char* name;
        Bytes input;
        bool with_salt;
        // The expect field takes three values: 0 means parse returns an empty optional (a plain
        // payload), 1 means a reader, and 2 means an InvalidFormat error.
        int expect;  // 0 plain, 1 envelope, 2 InvalidFormat
    };
    Bytes seven = magic();
    seven.pop_back();
    const Case cases[] = {
        {"seven bytes of the magic", seven, false, 0},
        {"valid MessagePack", from_hex("92 01 c4 00"), false, 0},
        {"magic with a changed byte", concat({from_hex("56 45 53 4b 02 51 65 76"), from_hex("92")}), false, 0},
        {"message header", concat({magic(), from_hex("92")}), false, 1},
        {"user-data header", concat({magic(), from_hex("93")}), true, 1},
        {"array 16 of 2", concat({magic(), from_hex("dc 00 02")}), false, 1},
        {"array of 4", concat({magic(), from_hex("94")}), false, 2},
        {"message count for user data", concat({magic(), from_hex("92")}), true, 2},
        {"magic alone", magic(), false, 2},
        {"not an array", concat({magic(), from_hex("c4 00")}), false, 2},
    };
    for (const auto& c : cases) {
        const auto r = parse_envelope(c.input, c.with_salt);
        if (c.expect == 2) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind(), EK::InvalidFormat) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r->has_value(), c.expect == 1) << c.name;
        }
    }
}

TEST(Envelope, SenderSaltMustBeACompleteBin) {
    struct Case {
        const char* after_header;
        EK expect;
    };
    // A nil where the salt bin belongs is InvalidFormat. A bin that claims more bytes than remain,
    // or whose length field is cut off, is UnexpectedEnd.
    const Case cases[] = {{"c0", EK::InvalidFormat}, {"c4 20 01 02", EK::UnexpectedEnd}, {"c5 00", EK::UnexpectedEnd}};
    for (const auto& c : cases) {
        const Bytes in = concat({magic(), from_hex("93"), from_hex(c.after_header)});
        auto parsed = parse_envelope(in, true);
        ASSERT_TRUE(parsed.ok() && parsed->has_value());
        EnvelopeReader reader = **parsed;
        const auto salt = read_sender_salt(reader);
        ASSERT_FALSE(salt.ok()) << c.after_header;
        EXPECT_EQ(salt.error().kind(), c.expect) << c.after_header;
    }
    // Any salt length is accepted.
    const Bytes short_salt = concat({magic(), from_hex("93 c4 02 aa bb 01")});
    EnvelopeReader reader = **parse_envelope(short_salt, true);
    const auto salt = read_sender_salt(reader);
    ASSERT_TRUE(salt.ok());
    EXPECT_EQ(Bytes(salt->begin(), salt->end()), from_hex("aa bb"));
    // After the salt, the reader stands at 8 + 1 + 2 + 2 = 13, the start of the counter byte 01.
    EXPECT_EQ(reader.pos, 13u);
}

TEST(Envelope, ShortCiphertextFieldIsInvalidAndMovesNoWindow) {
    Sender s(room_key());
    DecryptionState r = keyed_receiver(s);
    for (std::size_t len = 0; len < 16; ++len) {
        // Ciphertext fields of 0 to 15 bytes cannot even hold the tag and are rejected as
        // malformed.
        Bytes env = concat({magic(), from_hex("92 01"), Bytes{0xc4, static_cast<std::uint8_t>(len)}, Bytes(len, 0)});
        EXPECT_EQ(kind_of(recv_message(r, 1, env)), EK::InvalidFormat) << len;
    }
    struct Case {
        const char* name;
        const char* after_header;
    };
    const Case malformed[] = {
        {"counter beyond 32 bits", "cf 00 00 00 01 00 00 00 00 c4 10"},
        {"negative counter", "ff c4 10"},
        {"counter not an integer", "c0 c4 10"},
        {"field not a bin", "01 a1 41"},
        {"field past the end", "01 c4 20 00 00"},
    };
    for (const auto& c : malformed) {
        Bytes env = concat({magic(), from_hex("92"), from_hex(c.after_header), Bytes(16, 0)});
        EXPECT_EQ(kind_of(recv_message(r, 1, env)), EK::InvalidFormat) << c.name;
    }
    // The message window still starts at 1.
    EXPECT_TRUE(recv_message(r, 1, s.message(bytes_of("first"))).ok());
}

TEST(Envelope, EveryFlippedByteFailsCleanly) {
    Sender s(room_key());
    const Bytes user = s.user_data(bytes_of("user data of the sender"));
    const Bytes msg = s.message(bytes_of("a message"));
    const Bytes dg = s.datagram(kPlainDatagram);

    for (std::uint8_t mask : {0x01, 0x80, 0xff}) {
        for (std::size_t i = 0; i < user.size(); ++i) {
            Bytes bad = user;
            bad[i] ^= mask;
            DecryptionState r(room_key());
            const auto got = recv_user_data(r, 1, bad);
            ASSERT_FALSE(got.ok()) << i;
            const EK k = got.error().kind();
            // Breaking any magic byte makes the input look plain, which a keyed room reports as
            // unencrypted data.
            if (i < 8) {
                EXPECT_EQ(k, EK::UnencryptedDataInEncryptedRoom) << i;  // no magic: plain
            } else if (i == 9 || i == 10) {
                // The salt's bin header: not a bin, or a bin past the end.
                EXPECT_TRUE(k == EK::InvalidFormat || k == EK::UnexpectedEnd || k == EK::AuthenticationFailed) << i;
            } else {
                EXPECT_TRUE(k == EK::InvalidFormat || k == EK::AuthenticationFailed) << i << " " << got.error().display();
            }
        }
        DecryptionState r(room_key());
        // This receiver now holds peer 1's key for the message and datagram loops. Every corrupted
        // input in those loops fails without moving a window.
        ASSERT_TRUE(recv_user_data(r, 1, user).ok());
        for (std::size_t i = 0; i < msg.size(); ++i) {
            Bytes bad = msg;
            bad[i] ^= mask;
            const auto got = recv_message(r, 1, bad);
            ASSERT_FALSE(got.ok()) << i;
            const EK k = got.error().kind();
            if (i < 8) {
                // With a broken magic the message reads as plain, and since peer 1 is keyed this
                // is reported as MissingPeerKey.
                EXPECT_EQ(k, EK::MissingPeerKey) << i;  // plain message from a keyed peer
            } else {
                EXPECT_TRUE(k == EK::InvalidFormat || k == EK::AuthenticationFailed) << i << " " << got.error().display();
            }
        }
        for (std::size_t i = 0; i < dg.size(); ++i) {
            Bytes bad = dg;
            bad[i] ^= mask;
            const auto got = recv_datagram(r, 1, bad);
            if (i == 0) {
                // The session id is outside the associated data. A longer varint swallows the bytes
                // after it, and what is left may then read as anything from a plain datagram to garbage.
                if (got.ok()) {
                    // If the mutated datagram still opens, the session id byte comes back as it
                    // was received.
                    EXPECT_EQ((*got)[0], bad[0]);
                } else {
                    const EK k = got.error().kind();
                    EXPECT_TRUE(k == EK::InvalidFormat || k == EK::Replayed || k == EK::UnencryptedDataInEncryptedRoom)
                        << int(mask) << " " << got.error().display();
                }
                continue;
            }
            ASSERT_FALSE(got.ok()) << i;
            const EK k = got.error().kind();
            // Byte 2 is the kind 0x41. A flip that clears bit 0x40 and leaves a positive fixint
            // makes the datagram read as plain.
            if (i == 2 && !(bad[2] & 0x40) && bad[2] < 0x80) {
                EXPECT_EQ(k, EK::UnencryptedDataInEncryptedRoom) << i;  // the kind now says plain
            } else {
                EXPECT_TRUE(k == EK::InvalidFormat || k == EK::AuthenticationFailed) << i << " " << got.error().display();
            }
        }
    }
}

TEST(Envelope, DatagramAssociatedDataCoversKindIdsAndCounter) {
    Sender s(room_key());
    const Bytes dg = s.datagram(kPlainDatagram);  // 00 94 41 91 07 01 c4 1a ...
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        EK expect;
    };
    const Case cases[] = {
        {"kind with bit 0x40 still set", 2, 0x42, EK::AuthenticationFailed},
        {"media id", 4, 0x08, EK::AuthenticationFailed},
        {"counter", 5, 0x02, EK::AuthenticationFailed},
    };
    for (const auto& c : cases) {
        DecryptionState r = keyed_receiver(s);
        Bytes bad = dg;
        bad[c.at] = c.value;
        // A fresh receiver each time lets the check below show that the failed attempt left the
        // datagram window where it was.
        EXPECT_EQ(kind_of(recv_datagram(r, 1, bad)), c.expect) << c.name;
        // The window did not move: the genuine datagram still opens.
        EXPECT_TRUE(recv_datagram(r, 1, dg).ok()) << c.name;
    }
    // The session id is not authenticated: its two-byte form opens and is kept.
    DecryptionState r = keyed_receiver(s);
    Bytes two_byte = dg;
    two_byte[0] = 0x40;
    // Rewrites session id 00 as the two-byte varint 40 00. The tag still verifies, because the
    // session id is not part of the associated data.
    two_byte.insert(two_byte.begin() + 1, 0x00);
    const auto opened = recv_datagram(r, 1, two_byte);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(Bytes(opened->begin(), opened->begin() + 5), from_hex("40 00 dc 00 06"));
}

TEST(Envelope, ErrorTexts) {
    struct Case {
        CryptoError error;
        const char* text;
    };
    const Case cases[] = {
        {CryptoError(EK::InvalidFormat), "invalid format"},
        {CryptoError(EK::UnexpectedEnd), "unexpected end of data"},
        {CryptoError::api_failed(-42), "vesk api failed with -42"},
        {CryptoError(EK::RandomFailed), "failed to get randomized value"},
        {CryptoError(EK::AuthenticationFailed), "data authentication failed"},
        {CryptoError(EK::Replayed), "data has been replayed, or is outside of the replay window"},
        {CryptoError(EK::UnencryptedDataInEncryptedRoom), "received unecrypted data in an encrypted room"},
        {CryptoError(EK::EncryptedDataInUnencryptedRoom), "received encrypted data in an unencrypted room"},
        {CryptoError(EK::MissingMasterKey), "missing master key to decrypt data"},
        {CryptoError(EK::MissingPeerKey), "missing peer key to decrypt data"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
    // Pins the numeric value of MissingPeerKey at 9, checked on the converted integer rather than
    // the enum.
    EXPECT_EQ(static_cast<std::uint32_t>(EK::MissingPeerKey), 9u);
}

// Python's `cryptography` opens what we seal, given only the password, the envelope bytes and
// the nonce and associated data built here from the documented layout.
TEST(Envelope, IndependentImplementationOpensOurEnvelopes) {
    Sender s(room_key());
    const Bytes plain = bytes_of("checked by another implementation");
    const Bytes user = s.user_data(plain);
    const Bytes msg = s.message(plain);
    Bytes dg = concat({from_hex("00 96 01 92 07 cd 01 2c 05 cd 07 08 00"), Bytes{0xc4, static_cast<std::uint8_t>(plain.size())}, plain});
    const Bytes sealed_dg = s.datagram(dg);
    // The datagram plaintext is everything after the session id, array header, kind and media ids,
    // which is the first 8 bytes of dg.
    const Bytes dg_plain(dg.begin() + 8, dg.end());

    // The 12-byte nonce holds the counter as 4 little-endian bytes, then a zero byte, then kind +
    // 1, then six zeros. Kind is 0 for datagrams, 1 for user data and 2 for messages.
    auto nonce = [](std::uint32_t c, std::uint8_t kind) {
        Bytes n(12, 0);
        n[0] = c & 0xff;
        n[1] = (c >> 8) & 0xff;
        n[2] = (c >> 16) & 0xff;
        n[3] = c >> 24;
        n[5] = kind + 1;
        return n;
    };
    struct Sealed {
        Bytes aad, nonce, field, expect;
    };
    // AAD: everything before the ciphertext field's payload (a bin 8 header here).
    const std::size_t user_aad = 8 + 1 + 34 + 1 + 2;
    const std::size_t msg_aad = 8 + 1 + 1 + 2;
    // The datagram's associated data starts at the array header after the one-byte session id. It
    // covers the array header, the kind, the ids array header, 4 bytes of compact ids (07 and cd
    // 01 2c), the counter and the bin header: 10 bytes.
    const std::size_t dg_aad = 1 + 1 + 1 + 4 + 1 + 2;  // from the array header; the session id is outside
    const Sealed sealed[] = {
        {Bytes(user.begin(), user.begin() + user_aad), nonce(1, 1), Bytes(user.begin() + user_aad, user.end()), plain},
        {Bytes(msg.begin(), msg.begin() + msg_aad), nonce(1, 2), Bytes(msg.begin() + msg_aad, msg.end()), plain},
        {Bytes(sealed_dg.begin() + 1, sealed_dg.begin() + 1 + dg_aad), nonce(1, 0),
         Bytes(sealed_dg.begin() + 1 + dg_aad, sealed_dg.end()), dg_plain},
    };

    // The script reads (aad, nonce, field) triples starting at argv[2] and decrypts each field,
    // ciphertext plus tag, printing the plaintext in hex on its own line.
    std::string program = std::string(kPythonKeys) +
                          "for i in range(2, len(sys.argv), 3):\n"
                          "    print(AESGCM(key).decrypt(bytes.fromhex(sys.argv[i+1]), bytes.fromhex(sys.argv[i+2]), "
                          "bytes.fromhex(sys.argv[i])).hex())\n";
    // argv[1] carries the sender salt, from which the prelude derives the key.
    std::string args = to_hex(*s.state.salt);
    for (const auto& p : sealed) args += " " + to_hex(p.aad) + " " + to_hex(p.nonce) + " " + to_hex(p.field);
    std::string output;
    ASSERT_TRUE(run_python(program, args, output)) << output;
    std::string want;
    for (const auto& p : sealed) want += to_hex(p.expect) + "\n";
    // The plaintexts must come back exactly, in the order the triples were passed.
    EXPECT_EQ(output, want);
}

// And we open envelopes that Python's `cryptography` builds from the documented layout.
TEST(Envelope, WeOpenEnvelopesOfAnIndependentImplementation) {
    // The script uses a bin 8 header, so each plaintext must stay at or below 239 bytes. The
    // message uses counter 0x80 encoded as cc 80. The datagram uses counter 2 with kind 0x41, and
    // its session id 00 is prepended outside the associated data.
    const std::string program = std::string(kPythonKeys) +
        "salt = bytes.fromhex(sys.argv[1])\n"
        "magic = b\"VESK\\x01Qev\"\n"
        "def nonce(c, k): return c.to_bytes(4, \"little\") + bytes([0, k + 1]) + bytes(6)\n"
        "def field(head, c, k, plain):\n"
        "    head = head + bytes([0xc4, len(plain) + 16])\n"
        "    return head + AESGCM(key).encrypt(nonce(c, k), plain, head)\n"
        "print(field(magic + b\"\\x93\\xc4\\x20\" + salt + b\"\\x01\", 1, 1, b\"python user data\").hex())\n"
        "print(field(magic + b\"\\x92\\xcc\\x80\", 0x80, 2, b\"python message\").hex())\n"
        "body = bytes.fromhex(\"05cd070800c403aabbcc\")\n"
        "print((b\"\\x00\" + field(b\"\\x94\\x41\\x91\\x07\\x02\", 2, 0, body)).hex())\n";
    // A fixed 32-byte salt, so the user data carries a full-length salt bin.
    const std::string salt = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string output;
    ASSERT_TRUE(run_python(program, salt, output)) << output;
    std::istringstream lines(output);
    std::string user, msg, dg;
    ASSERT_TRUE(lines >> user >> msg >> dg) << output;

    DecryptionState r(room_key());
    // The user data must be opened first, because it gives the receiver peer 1's key for the
    // message and datagram that follow.
    const auto u = recv_user_data(r, 1, from_hex(user));
    ASSERT_TRUE(u.ok()) << u.error().display();
    EXPECT_EQ(*u, bytes_of("python user data"));
    const auto m = recv_message(r, 1, from_hex(msg));
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(*m, bytes_of("python message"));
    // The message at counter 0x80 and the datagram at counter 2 open even though no earlier
    // counters of their kinds were seen.
    const auto d = recv_datagram(r, 1, from_hex(dg));
    ASSERT_TRUE(d.ok()) << d.error().display();
    EXPECT_EQ(*d, from_hex("00 dc 00 06 01 91 07 05 cd 07 08 00 c4 03 aa bb cc"));
}
