/*
 * Tests the media datagram writer and reader against hand-written MessagePack byte strings. hex
 * turns spaced text into bytes and to_hex does the reverse, so wire bytes are compared as readable
 * strings. write wraps write_media_datagram, trimming the buffer to what was written or returning
 * the error text. Tests cover exact writer output, the limits the writer shares with the reader,
 * the accepted reader forms, reader errors, round trips, and the environment switch for QoS
 * timestamps.
 */
#include "uvo/audio/datagram.hpp"
#include "uvo/audio/env.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace uvo::audio;
using namespace std::chrono_literals;

namespace {

// Spaces are skipped and each pair of digits is parsed as hex; an odd final digit is ignored.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower-case pairs joined by single spaces, matching the expected strings.
std::string to_hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

struct Written {
    std::vector<uint8_t> bytes;
    std::string error;
};

// Room defaults to 1500 bytes. The writer returns the bytes left over, so the result is trimmed to
// room minus that; on failure bytes are empty and error holds the display text.
Written write(std::vector<uint16_t> ids, uint32_t seq, uint32_t tp, bool eos, std::optional<std::vector<double>> qos,
              std::optional<std::chrono::nanoseconds> hint, std::vector<uint8_t> payload, size_t room = 1500) {
    std::vector<uint8_t> buf(room);
    std::optional<std::span<const double>> q;
    if (qos) q = std::span<const double>(*qos);
    auto r = write_media_datagram(buf, ids, seq, tp, eos, q, hint, payload);
    if (!r) return {{}, r.error().display()};
    buf.resize(room - *r);
    return {buf, ""};
}

}  // namespace

// Hints are written as whole 20 ms units rounded down: 159 ms becomes 7 and 1019 ms becomes 50.
TEST(VoiceDatagram, WriterGoldenBytes) {
    struct Case {
        const char* name;
        Written got;
        const char* bytes;
    } cases[] = {
        {"plain", write({7}, 5, 1800, false, std::nullopt, std::nullopt, {1, 2, 3}),
         "00 96 01 91 07 05 cd 07 08 00 c4 03 01 02 03"},
        {"end of spurt, wide counters, no ids", write({}, 0xffffffff, 0x10000, true, std::nullopt, std::nullopt, {}),
         "00 96 01 90 ce ff ff ff ff ce 00 01 00 00 01 c4 00"},
        {"four ids of each width", write({0, 127, 128, 65535}, 128, 255, false, std::nullopt, std::nullopt, {9}),
         "00 96 01 94 00 7f cc 80 cd ff ff cc 80 cc ff 00 c4 01 09"},
        {"qos", write({1}, 1, 2, false, std::vector<double>{1.5, -2.0}, std::nullopt, {}),
         "00 97 01 91 01 01 02 04 92 cb 3f f8 00 00 00 00 00 00 cb c0 00 00 00 00 00 00 00 c4 00"},
        {"hint and qos", write({1}, 1, 2, true, std::vector<double>{}, 159ms, {}),
         "00 98 01 91 01 01 02 07 07 90 c4 00"},
        {"hint of a second", write({1}, 1, 2, false, std::nullopt, 1s + 19ms, {}), "00 97 01 91 01 01 02 02 32 c4 00"},
    };
    // An empty error string means the write succeeded.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.error, "") << c.name;
        EXPECT_EQ(to_hex(c.got.bytes), c.bytes) << c.name;
    }
    // Payloads beyond 255 bytes take a bin 16 header.
    auto big = write({1}, 1, 2, false, std::nullopt, std::nullopt, std::vector<uint8_t>(300, 0xab));
    ASSERT_EQ(big.bytes.size(), 8u + 3 + 300);
    EXPECT_EQ(to_hex(std::span(big.bytes).subspan(8, 3)), "c5 01 2c");
}

TEST(VoiceDatagram, WriterRefusesWhatReadersRefuse) {
    struct Case {
        const char* name;
        Written got;
        const char* error;
    } cases[] = {
        {"five ids", write({1, 2, 3, 4, 5}, 1, 2, false, std::nullopt, std::nullopt, {}), "too many media ids"},
        {"21 stamps", write({1}, 1, 2, false, std::vector<double>(21, 1.0), std::nullopt, {}), "too many qos entries"},
        {"hint past 2^32 units", write({1}, 1, 2, false, std::nullopt, 20ms * (int64_t{1} << 32), {}),
         "out of range integral type conversion attempted"},
        {"negative hint", write({1}, 1, 2, false, std::nullopt, -20ms, {}),
         "out of range integral type conversion attempted"},
        {"no room for the payload", write({7}, 5, 1800, false, std::nullopt, std::nullopt, {1, 2, 3}, 14),
         "error while writing multi-byte MessagePack value"},
        {"no room at all", write({7}, 5, 1800, false, std::nullopt, std::nullopt, {}, 0),
         "error while writing multi-byte MessagePack value"},
    };
    // The writer refuses at the same limits the reader checks: four ids, twenty qos entries, and a
    // hint whose unit count fits 32 bits and is not negative.
    for (const auto& c : cases) EXPECT_EQ(c.got.error, c.error) << c.name;
    // The limits themselves are written and read back.
    auto at_limits = write({1, 2, 3, 4}, 1, 2, false, std::vector<double>(20, 0.25), 20ms * 0xffffffffll, {});
    ASSERT_EQ(at_limits.error, "");
    auto back = read_media_datagram(at_limits.bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(back->media_ids.size(), 4u);
    EXPECT_EQ(back->qos->size(), 20u);
    // A hint that is a whole number of 20 ms units reads back exactly.
    EXPECT_EQ(*back->full_rtt_hint, 20ms * 0xffffffffll);
    // Exactly fitting buffer leaves 0 bytes.
    std::vector<uint8_t> exact(15);
    std::vector<uint16_t> ids{7};
    std::vector<uint8_t> payload{1, 2, 3};
    auto left = write_media_datagram(exact, ids, 5, 1800, false, std::nullopt, std::nullopt, payload);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0u);
}

TEST(VoiceDatagram, ReadsEveryField) {
    struct Case {
        const char* bytes;
        MediaDatagram want;
    };
    // Builds the expected datagram in field order: ids, sequence, time point, end of spurt, hint,
    // qos, payload.
    auto d = [](MediaIds ids, uint32_t seq, uint32_t tp, bool eos, std::optional<std::chrono::nanoseconds> hint,
                std::optional<std::vector<double>> qos, std::vector<uint8_t> payload) {
        return MediaDatagram{ids, seq, tp, eos, hint, std::move(qos), std::move(payload)};
    };
    // Besides the compact forms, the reader accepts other session id forms, wider or signed
    // integer encodings, and larger array and bin headers whenever the values fit; a 7-unit hint
    // reads back as 140 ms.
    Case cases[] = {
        {"00 96 01 91 07 05 cd 07 08 00 c4 03 01 02 03", d({7}, 5, 1800, false, {}, {}, {1, 2, 3})},
        // Two-byte session id 0; array 16 header; zero media ids.
        {"40 00 dc 00 06 01 90 05 06 00 c4 00", d({}, 5, 6, false, {}, {}, {})},
        // Array 32 header; integers in signed and wide forms that fit.
        {"00 dd 00 00 00 06 d0 01 91 d1 00 07 cf 00 00 00 00 ff ff ff ff d3 00 00 00 00 00 00 00 02 00 c5 00 01 aa",
         d({7}, 0xffffffff, 2, false, {}, {}, {0xaa})},
        // Flags 0x09: end of spurt, higher bits ignored.
        {"00 96 01 91 01 01 02 09 c4 00", d({1}, 1, 2, true, {}, {}, {})},
        // Flags as uint 64 with every high bit set but bits 1 and 2.
        {"00 96 01 91 01 01 02 cf ff ff ff ff ff ff ff f9 c4 00", d({1}, 1, 2, true, {}, {}, {})},
        // Hints of 7 and 50 units.
        {"00 97 01 91 01 01 02 02 07 c4 00", d({1}, 1, 2, false, 140ms, {}, {})},
        {"00 97 01 91 01 01 02 02 32 c6 00 00 00 00", d({1}, 1, 2, false, 1s, {}, {})},
        {"00 98 01 91 01 01 02 06 00 91 cb 3f f8 00 00 00 00 00 00 c4 00",
         d({1}, 1, 2, false, 0ms, std::vector<double>{1.5}, {})},
    };
    // Comparing whole structs checks every field, including absent hints and qos.
    for (const auto& c : cases) {
        auto got = read_media_datagram(hex(c.bytes));
        ASSERT_TRUE(got) << c.bytes << ": " << got.error().display();
        EXPECT_EQ(*got, c.want) << c.bytes;
    }
}

TEST(VoiceDatagram, ReadErrors) {
    struct Case {
        const char* bytes;
        const char* error;
    } cases[] = {
        {"", "unexpected end of buffer"},
        {"40", "unexpected end of buffer"},
        {"c0 00 00 00 00 00 00", "unexpected end of buffer"},
        {"41 00", "unexpected session id; 256"},
        {"01 96", "unexpected session id; 1"},
        {"00", "failed to read MessagePack marker"},
        {"00 dc 00", "failed to read MessagePack data"},
        {"00 c0", "the type decoded isn't match with the expected one"},
        {"00 95 01 90 01 01 00", "datagram contains too few fields"},
        {"00 96 02 90 01 01 00 c4 00", "unknown kind"},
        {"00 96 41 90 01 01 00 c4 00", "unknown kind"},
        {"00 96 cd 01 01 90 01 01 00 c4 00", "out of range integral type conversion attempted"},
        {"00 96 01 95 01 02 03 04 05 01 01 00 c4 00", "too many media ids"},
        {"00 96 01 91 ce 00 01 00 00 01 01 00 c4 00", "out of range integral type conversion attempted"},
        {"00 96 01 90 ff 01 00 c4 00", "out of range integral type conversion attempted"},
        {"00 96 01 90 d0 ff 01 00 c4 00", "out of range integral type conversion attempted"},
        {"00 96 01 90 01 cf 00 00 00 01 00 00 00 00 00 c4 00", "out of range integral type conversion attempted"},
        {"00 96 01 90 01 cf 00 00 00 00 ff ff ff ff 00 c4 00", ""},  // a uint 64 below 2^32 is fine
        {"00 96 01 90 01 01 02 c4 00", "invalid datagram length"},
        {"00 97 01 90 01 01 00 07 c4 00", "invalid datagram length"},
        {"00 99 01 90 01 01 06 00 90 c4 00 c4 00", "invalid datagram length"},
        {"00 97 01 90 01 01 02 cf 00 00 00 01 00 00 00 00 c4 00", "out of range integral type conversion attempted"},
        {"00 97 01 90 01 01 04 dc 00 15", "too many qos entries"},
        {"00 97 01 90 01 01 04 91 ca 3f c0 00 00 c4 00", "the type decoded isn't match with the expected one"},
        {"00 97 01 90 01 01 04 91 cb 3f c0", "failed to read MessagePack data"},
        {"00 96 01 90 01 01 00 a1 61", "the type decoded isn't match with the expected one"},
        {"00 96 01 90 01 01 00 c4 03 01 02", "failed to read MessagePack data"},
        {"00 96 01 90 01 01 00 c6 ff ff ff ff", "failed to read MessagePack data"},
        {"00 96 01 90 01 01 00 c5 00", "failed to read MessagePack data"},
        {"00 96 01 90 01 01 00", "failed to read MessagePack marker"},
        {"00 96 01 90 01 01 00 c4 01 01 00", "trailing bytes"},
        {"00 96 01 90 01 01 00 c4 00 c4 00", "trailing bytes"},
        {"00 96 01 90 01 01", "failed to read MessagePack marker"},
        {"00 96 01 90 01 c0 00 c4 00", "the type decoded isn't match with the expected one"},
        {"00 96 01 80 01 01 00 c4 00", "the type decoded isn't match with the expected one"},
    };
    // An empty expected text marks input that must parse. Otherwise the displayed error must match
    // exactly, so the order of the reader's checks decides which error is reported when several
    // apply.
    for (const auto& c : cases) {
        auto got = read_media_datagram(hex(c.bytes));
        EXPECT_EQ(got ? std::string() : got.error().display(), c.error) << c.bytes;
    }
}

TEST(VoiceDatagram, RoundTripsWhatTheWriterAccepts) {
    // The values sit at MessagePack integer width boundaries, so every unsigned encoding width is
    // written and read back.
    for (uint32_t seq : {0u, 1u, 127u, 128u, 65535u, 65536u, 0xffffffffu}) {
        std::vector<double> qos{1765500000.123456, 0.5};
        // The payload length varies with seq; for example, 65536 gives 715 bytes and 0 gives none.
        std::vector<uint8_t> payload(seq % 1271, static_cast<uint8_t>(seq));
        // The time point ~seq runs through the range opposite to seq, and end of spurt follows
        // seq's low bit.
        auto w = write({3, 65535}, seq, ~seq, seq & 1, qos, std::nullopt, payload);
        ASSERT_EQ(w.error, "");
        auto r = read_media_datagram(w.bytes);
        ASSERT_TRUE(r) << r.error().display();
        // The double with many significant digits must come back unchanged, so qos values keep
        // full precision.
        EXPECT_EQ(*r, (MediaDatagram{{3, 65535}, seq, ~seq, bool(seq & 1), std::nullopt, qos, payload}));
    }
}

// Only the exact text "true" or no value at all turns the switch on; near matches are off.
TEST(QosSwitch, OnlyExactlyTrueOrUnsetTurnsItOn) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {
        {std::nullopt, true}, {"true", true}, {"false", false}, {"", false},
        {"1", false},         {"TRUE", false}, {"true ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qos_log_setting(c.value), c.on) << c.value.value_or("<unset>");
    // Values that are not UTF-8 read as unset.
    EXPECT_FALSE(is_utf8("\xff"));
    EXPECT_FALSE(is_utf8("\xc0\xaf"));        // overlong
    EXPECT_FALSE(is_utf8("\xed\xa0\x80"));    // surrogate
    EXPECT_FALSE(is_utf8("tru\xe2\x82"));     // cut short
    EXPECT_TRUE(is_utf8("caf\xc3\xa9 \xf0\x9f\x8e\xa4"));
    ::setenv("VESK_AUDIO_TEST_BYTES", "\xfe\xff", 1);
    EXPECT_EQ(env_text("VESK_AUDIO_TEST_BYTES"), std::nullopt);
    ::setenv("VESK_AUDIO_TEST_BYTES", "true", 1);
    EXPECT_EQ(env_text("VESK_AUDIO_TEST_BYTES"), "true");
}
