/*
 * Tests the core helpers: Result values and errors with ZARN_TRY_ASSIGN and ZARN_TRY propagation,
 * including conversion between error types. It also covers fill's placeholder substitution and its
 * handling of bad templates, lossy UTF-8 decoding against is_utf8, the exception thrown by fatal,
 * the event sink with and without a capture, and the display texts of MsgpackDecodeError.
 */
#include "zarn/common/core/capture_events.hpp"
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/core/result.hpp"
#include "zarn/common/core/text.hpp"
#include "zarn/common/core/utf8.hpp"
#include "zarn/common/msgpack/decode_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zarn::core;

namespace {

struct ParseError {
    std::string text;
};
struct OuterError {
    // The implicit conversion lets ZARN_TRY_ASSIGN turn a ParseError into the OuterError that
    // sum_two returns, adding the "outer: " prefix.
    OuterError(ParseError e) : text("outer: " + e.text) {}
    std::string text;
};

Result<int, ParseError> parse_digit(char c) {
    if (c < '0' || c > '9') return Err{ParseError{fill("not a digit: {}", c)}};
    return c - '0';
}

Result<int, OuterError> sum_two(const char* s) {
    // On an error this returns early. For example, "3x" stops at the second digit with "outer: not
    // a digit: x".
    ZARN_TRY_ASSIGN(int a, parse_digit(s[0]));
    ZARN_TRY_ASSIGN(int b, parse_digit(s[1]));
    return a + b;
}

Result<void, ParseError> check(char c) {
    // The error type is the same in and out, so the error passes unchanged, and a parsed value is
    // discarded.
    ZARN_TRY(parse_digit(c));
    return {};
}

}  // namespace

TEST(Result, ValuesErrorsAndPropagation) {
    EXPECT_EQ(*sum_two("34"), 7);
    auto bad = sum_two("3x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "outer: not a digit: x");
    EXPECT_TRUE(check('1'));
    EXPECT_EQ(check('y').error().text, "not a digit: y");

    // The same type for value and error stays unambiguous.
    Result<std::string, std::string> same_ok = std::string("v");
    // Err marks the string as the error; a bare string is taken as the value, as same_ok shows.
    Result<std::string, std::string> same_err = Err{std::string("e")};
    EXPECT_TRUE(same_ok.ok());
    EXPECT_EQ(same_err.error(), "e");

    // Move-only values pass through.
    Result<std::unique_ptr<int>, ParseError> owned = std::make_unique<int>(5);
    // Taking the value from an rvalue Result moves the unique_ptr out.
    auto p = std::move(owned).value();
    EXPECT_EQ(*p, 5);
}

TEST(Text, FillsPlaceholdersAndSurvivesBadTemplates) {
    EXPECT_EQ(fill("index {} out of bounds for {} (max: {})", 5, "pipeline", 3),
              "index 5 out of bounds for pipeline (max: 3)");
    // fill returns the template unchanged when a brace is unbalanced or there are fewer arguments
    // than placeholders.
    EXPECT_EQ(fill("unbalanced { brace", 1), "unbalanced { brace");
    EXPECT_EQ(fill("{} {}", 1), "{} {}");
}

TEST(Utf8, LossyTextReplacesEachBadSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"},
        {"\xFF", r},
        {"a\xFF\xFE" "b", "a" + r + r + "b"},
        {"\xC0\xAF", r + r},                // overlong: two lone bytes
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"x\xE2\x82y", "x" + r + "y"},        // cut short inside: one replacement
        {"tail \xF0\x9F\x8E", "tail " + r},  // cut short at the end
    };
    // Each case checks three things: the lossy text, that the output is valid UTF-8, and that
    // is_utf8 holds for the input exactly when nothing was replaced.
    for (const auto& c : cases) {
        const std::string got = utf8_lossy(c.bytes);
        EXPECT_EQ(got, c.text) << c.bytes;
        EXPECT_TRUE(is_utf8(got)) << c.bytes;
        EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

TEST(Fatal, CarriesItsText) {
    try {
        fatal("unable to source randomness: no device");
        // fatal must throw Fatal; reaching this line means it returned.
        FAIL() << "fatal returned";
    } catch (const Fatal& f) {
        EXPECT_STREQ(f.what(), "unable to source randomness: no device");
    }
}

TEST(Events, DiscardedWithoutSinkAndCapturedWithOne) {
    // No sink is installed at the start, so the WARN below is dropped and the capture later does
    // not count it.
    ASSERT_FALSE(events::enabled());
    ZARN_WARN("zarn_common::h3::frame", "dropped {}", 1);
    {
        // Events are enabled only while the capture lives, as the check after this block shows.
        events::CaptureEvents capture;
        ZARN_DEBUG("zarn_common::quic::connect", "connecting to sfu; attempt: {}", 3);
        ZARN_WARN("uvo::audio::opus", "x");
        auto all = capture.events();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0].level, events::Level::Debug);
        EXPECT_EQ(all[0].target, "zarn_common::quic::connect");
        EXPECT_EQ(all[0].message, "connecting to sfu; attempt: 3");
        // count filters by both level and target.
        EXPECT_EQ(capture.count(events::Level::Warn, "uvo::audio::opus"), 1u);
        EXPECT_EQ(events::level_name(all[1].level), "WARN");
    }
    EXPECT_FALSE(events::enabled());
}

TEST(MsgpackDecodeError, DisplayTexts) {
    using E = zarn::msgpack::MsgpackDecodeError;
    struct Case {
        E error;
        const char* text;
    } cases[] = {
        {E::marker_read(), "IO error while reading marker: failed to fill whole buffer"},
        {E::data_read(E::kUnexpectedEof), "IO error while reading data: unexpected end of file"},
        {E::wrong_marker("FixPos(1)"), "wrong msgpack marker FixPos(1)"},
        {E::out_of_range(), "numeric cast found out of range"},
        {E::wrong_length(2), "array had incorrect length, expected 2"},
        {E(E::Kind::Other, "x"), "uncategorized error: x"},
        {E::refused("empty struct"), "empty struct"},
        {E::invalid_utf8("incomplete utf-8 byte sequence from index 0"),
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
        {E::too_deep(), "depth limit exceeded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}
