/*
 * Checks the random helpers: the float made from 32 random bits, the layout and uniqueness of UUID
 * texts, how a failing byte source is reported, and the OS source on large buffers. FixedSource
 * and the failing lambda replace the process-wide source through detail::set_random_source. While
 * one is installed, random_f32, random_uuid and fill_random read its bytes. Passing an empty
 * function brings the OS source back.
 */
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/token/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace zarn::token;

namespace {

// Installs a source that repeats the given bytes; restores the OS source on exit.
class FixedSource {
public:
    explicit FixedSource(std::vector<std::uint8_t> bytes) {
        detail::set_random_source([bytes](std::span<std::uint8_t> out, std::string&) {
            // Byte i of each request is bytes[i % size], so a four-byte pattern feeds one
            // random_f32 exactly and sixteen bytes feed one UUID.
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes[i % bytes.size()];
            return true;
        });
    }
    ~FixedSource() { detail::set_random_source({}); }
};

}  // namespace

TEST(RandomF32, ConversionOfBitPatterns) {
    struct Case {
        std::uint32_t r;
        float expected;
    };
    // The cases pin the result to r / 2^32 rounded to the nearest float. Floats just below one are
    // 2^-24 apart, which is 256 steps of r. So 0xFFFFFF80 = 2^32 - 128 lies exactly halfway and
    // rounds up to 1.0, while 0xFFFFFF7F rounds down.
    const Case cases[] = {
        {0u, 0.0f},
        {1u, 0x1p-32f},
        {0x80000000u, 0.5f},
        {0xFFFFFF7Fu, 1.0f - 0x1p-24f},  // the largest value below one
        {0xFFFFFF80u, 1.0f},             // 2^32 - 128: rounds up to 2^32
        {0xFFFFFFFFu, 1.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::unit_f32_from_bits(c.r), c.expected) << std::hex << c.r;
}

TEST(RandomF32, ReadsFourBytesLittleEndian) {
    {
        // Each FixedSource lives in its own block, so its destructor restores the OS source before
        // the next block runs.
        FixedSource src({0x80, 0xFF, 0xFF, 0xFF});  // 0xFFFFFF80
        EXPECT_EQ(random_f32(), 1.0f);
    }
    {
        FixedSource src({0x00, 0x00, 0x00, 0x80});  // 0x80000000
        EXPECT_EQ(random_f32(), 0.5f);
    }
    // These values come from the OS source, and the upper bound is inclusive because 1.0 is a
    // possible result.
    for (int i = 0; i < 10000; ++i) {
        float v = random_f32();
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
}

TEST(RandomUuid, TextOfFixedBytes) {
    struct Case {
        std::array<std::uint8_t, 16> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "03020100-0504-0740-0980-0B0A-0F0E0D0C"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF"},
        {{}, "00000000-0000-0040-0080-0000-00000000"},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0xAB, 0xCD, 0x3F, 0x12, 0x7F, 0x34, 0x00, 0x01, 0xA0, 0xB1, 0xC2, 0xD3},
         "EFBEADDE-CDAB-1270-34C0-0100-D3C2B1A0"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::uuid_text(c.bytes), c.text);

    // The same sixteen bytes fed through FixedSource must give the same text from random_uuid as
    // from uuid_text.
    FixedSource src({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_EQ(random_uuid(), "03020100-0504-0740-0980-0B0A-0F0E0D0C");
}

TEST(RandomUuid, EveryTextHasTheFixedLayout) {
    // Besides hex digits, the third group must end in 0 after one of 4567CDEF and the fourth must
    // end in 0 after 8 or C. The 37 characters are 8+4+4+4+4+8 digits plus five dashes.
    const std::regex layout("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{2}[4567CDEF]0-[0-9A-F]{2}[8C]0-[0-9A-F]{4}-[0-9A-F]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = random_uuid();
        ASSERT_EQ(id.size(), 37u);
        ASSERT_TRUE(std::regex_match(id, layout)) << id;
        seen.insert(id);
    }
    // Every one of the 2000 draws must be distinct, so a single repeat fails.
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomSource, FailureIsFatalWithTheSourcesText) {
    // The failing source writes its reason into error, and fill_random turns the false return into
    // Fatal with that reason after a fixed prefix.
    detail::set_random_source([](std::span<std::uint8_t>, std::string& error) {
        error = "device unplugged";
        return false;
    });
    std::array<std::uint8_t, 8> buf{};
    std::string what;
    try {
        fill_random(buf);
    } catch (const zarn::core::Fatal& f) {
        what = f.message();
    }
    EXPECT_EQ(what, "unable to source randomness: device unplugged");
    // random_uuid and random_f32 draw through the same source, so they stop with Fatal too.
    EXPECT_THROW(random_uuid(), zarn::core::Fatal);
    EXPECT_THROW(random_f32(), zarn::core::Fatal);
    // Nothing in this test restores the source on scope exit, so it is put back here, and the next
    // fill succeeds from the OS source.
    detail::set_random_source({});
    EXPECT_NO_THROW(fill_random(buf));
}

TEST(RandomSource, OsSourceFillsLargeBuffers) {
    // These call detail::os_random directly with two 1 MiB buffers, bypassing whatever source is
    // installed.
    std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
    std::string error;
    ASSERT_TRUE(detail::os_random(a, error)) << error;
    ASSERT_TRUE(detail::os_random(b, error)) << error;
    EXPECT_NE(a, b);
    // The last bytes are filled as well as the first.
    std::vector<std::uint8_t> tail(a.end() - 64, a.end());
    // Sixty-four zero bytes from a working source are vanishingly unlikely, so an all-zero tail
    // would point to a fill that stopped early.
    EXPECT_NE(tail, std::vector<std::uint8_t>(64, 0));
}
