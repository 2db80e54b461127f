/*
 * Tests base64 encoding and decoding in two forms, and the Duration and Timestamp types.
 * UrlSafeNoPad uses '-' and '_' with no padding, while StandardCanonical uses '+' and '/' with '='
 * padding. Both decoders refuse non-canonical input with an error text that names the character
 * code and offset. Duration displays as ISO 8601 seconds. Timestamp is bounded to years -9999 to
 * 9999, and its arithmetic saturates at both ends.
 */
#include "zarn/common/token/base64.hpp"
#include "zarn/common/token/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace zarn::token;

namespace {

// Views decoded bytes as a string so they compare directly with a case's bytes.
std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

TEST(Base64, EncodesBothForms) {
    struct Case {
        std::string bytes, url, standard;
    };
    // Each case is encoded both ways and then decoded back to the same bytes. The last case
    // produces the symbols in which the two alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg", "Zg=="},
        {"fo", "Zm8", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg", "Zm9vYg=="},
        {"\xfb\xff\xbf", "-_-_", "+/+/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes, Base64Form::UrlSafeNoPad), c.url);
        EXPECT_EQ(base64_encode(c.bytes, Base64Form::StandardCanonical), c.standard);
        auto u = base64_decode(c.url, Base64Form::UrlSafeNoPad);
        ASSERT_TRUE(u) << c.url;
        EXPECT_EQ(str(*u), c.bytes);
        auto s = base64_decode(c.standard, Base64Form::StandardCanonical);
        ASSERT_TRUE(s) << c.standard;
        EXPECT_EQ(str(*s), c.bytes);
    }
}

TEST(Base64, RefusesMalformedInputWithItsText) {
    struct Case {
        const char* text;
        Base64Form form;
        const char* error;
    };
    const auto U = Base64Form::UrlSafeNoPad;
    const auto S = Base64Form::StandardCanonical;
    // Symbol numbers are character codes, and offsets count from zero. "Zh" fails because a
    // 2-symbol group uses only 2 bits of its last symbol, and 'h', value 33, has low bits 0001.
    // Likewise, '9', value 61, has low bits 01 where a 3-symbol group allows none. Five symbols
    // leave one over, which cannot form a byte.
    const Case cases[] = {
        {"Zm9v+g", U, "Invalid symbol 43, offset 4."},
        {"Zm/v", U, "Invalid symbol 47, offset 2."},
        {"Zm9 v", U, "Invalid symbol 32, offset 3."},
        {"Zm8=", U, "Invalid padding"},
        {"Zm=8", U, "Invalid symbol 61, offset 2."},
        {"Zm9vY", U, "Invalid input length: 5"},
        {"Zh", U, "Invalid last symbol 104, offset 1."},
        {"Zm9", U, "Invalid last symbol 57, offset 2."},
        {"Zm-v", S, "Invalid symbol 45, offset 2."},
        {"Zm_v", S, "Invalid symbol 95, offset 2."},
        {"Zm8", S, "Invalid padding"},
        {"Zg=", S, "Invalid padding"},
        {"Zm9v=", S, "Invalid padding"},
        {"Zg===", S, "Invalid padding"},
        {"Z===", S, "Invalid input length: 4"},
        {"Zh==", S, "Invalid last symbol 104, offset 1."},
        {"\n", S, "Invalid symbol 10, offset 0."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text, c.form);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display(), c.error) << c.text;
    }
}

TEST(Duration, DisplayInSecondsOnly) {
    struct Case {
        Duration d;
        const char* text;
    };
    // Fractions drop trailing zeros, so 1.5 prints, not 1.500000000. Zero prints as P0D, and
    // negatives take a leading '-'. from_parts carries excess nanoseconds into seconds, so (0,
    // -1'500'000'000) is -1.5 s. Results past the 64-bit seconds range clamp to its end.
    const Case cases[] = {
        {Duration::seconds(90), "PT90S"},
        {Duration::from_parts(1, 500'000'000), "PT1.5S"},
        {Duration::from_parts(0, 1'000), "PT0.000001S"},
        {Duration::seconds(3600), "PT3600S"},
        {Duration{}, "P0D"},
        {Duration::seconds(-1), "-PT1S"},
        {Duration::from_parts(0, -1'500'000'000), "-PT1.5S"},
        {Duration::from_parts(0, -1), "-PT0.000000001S"},
        {Duration::from_parts(0, 123'456'789'000), "PT123.456789S"},
        {Duration::seconds(std::numeric_limits<std::int64_t>::min()), "-PT9223372036854775808S"},
        {Duration::from_parts(std::numeric_limits<std::int64_t>::min(), -1), "-PT9223372036854775808S"},
        {Duration::from_parts(std::numeric_limits<std::int64_t>::max(), 2'000'000'000), "PT9223372036854775807.999999999S"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.display(), c.text);
}

TEST(Timestamp, RangeArithmeticAndDisplay) {
    EXPECT_EQ(Timestamp::from_unix(-1)->display(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Timestamp::from_unix(0, 5)->display(), "1970-01-01T00:00:00.000000005Z");
    EXPECT_EQ(Timestamp::min().display(), "-9999-01-01T00:00:00Z");
    EXPECT_EQ(Timestamp::max().display(), "9999-12-31T23:59:59.999999999Z");
    EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMaxSeconds + 1));
    EXPECT_FALSE(Timestamp::from_unix(Timestamp::kMinSeconds - 1));
    // Nanoseconds must be below one second.
    EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000));

    const Timestamp t = *Timestamp::from_unix(1000);
    EXPECT_EQ(t - Duration::seconds(60), *Timestamp::from_unix(940));
    EXPECT_EQ(t + Duration::from_parts(0, -1), *Timestamp::from_unix(999, 999'999'999));
    EXPECT_EQ(*Timestamp::from_unix(1000, 250'000'000) - t, Duration::from_parts(0, 250'000'000));
    // A negative difference keeps nanoseconds non-negative: -0.25 s is held as -1 s plus
    // 750,000,000 ns.
    EXPECT_EQ(t - *Timestamp::from_unix(1000, 250'000'000), Duration::from_parts(-1, 750'000'000));

    // Arithmetic near and beyond the ends saturates instead of overflowing.
    EXPECT_EQ(Timestamp::max() - Duration::seconds(60), *Timestamp::from_unix(Timestamp::kMaxSeconds - 60, 999'999'999));
    EXPECT_EQ(Timestamp::max() + Duration::seconds(10), Timestamp::max());
    EXPECT_EQ(Timestamp::min() - Duration::seconds(60), Timestamp::min());
    const auto huge = Duration::seconds(std::numeric_limits<std::int64_t>::max());
    const auto tiny = Duration::seconds(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(t + huge, Timestamp::max());
    EXPECT_EQ(t - huge, Timestamp::min());
    EXPECT_EQ(t + tiny, Timestamp::min());
    EXPECT_EQ(t - tiny, Timestamp::max());
    // The full span between the two ends fits a Duration without clamping.
    EXPECT_EQ(Timestamp::max() - Timestamp::min(),
              Duration::from_parts(Timestamp::kMaxSeconds - Timestamp::kMinSeconds, 999'999'999));

    // The clock reads a time inside the range, after this code was written.
    const Timestamp now = Timestamp::now();
    EXPECT_GT(now, *Timestamp::from_unix(1'700'000'000));
    EXPECT_LT(now, Timestamp::max());
}
