/*
 * Tests the RPC layer built on MessagePack. It covers the writers that build call and response
 * arrays, decode_rpc_message, which sorts a buffer into a call, a response or an error response,
 * the scanner that finds where a value ends, and the exact error texts for bad input. Decoded
 * method, params and result are views that borrow from the input vector, so each case keeps its
 * input alive while the checks compare pointers into it. The interop tests check both encoding and
 * scanning against the msgpack-c library. Error texts are matched exactly, so rewording a decode
 * error breaks these tests.
 */
#include "zarn/common/rpc/envelope.hpp"
#include "zarn/common/core/utf8.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

#include <cstdint>
#include <string>
#include <vector>

using namespace zarn::rpc;
using zarn::msgpack::MsgpackDecodeError;
using K = MsgpackDecodeError::Kind;
using V = std::vector<std::uint8_t>;

namespace {

// Lets tables mix hex and character literals; the cast keeps only the low 8 bits of each value.
V bytes(std::initializer_list<int> list) {
    V v;
    for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}
// Takes a by value and appends b to it, so literal headers can be joined to long payloads without
// changing either input.
V cat(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The raw bytes of the string, with no length prefix.
V str_bytes(const std::string& s) { return V(s.begin(), s.end()); }
// Copies a borrowed view into an owning vector so EXPECT_EQ can compare contents and print them.
V to_v(Bytes b) { return V(b.begin(), b.end()); }

}  // namespace

// Each case pairs an encoder's output with the exact bytes expected. For example, request 5
// "Hello" {} is 0x94 (array of four), 0x00 (kind request), 0x05 (msgid as a positive fixint), 0xA5
// and five characters (fixstr), and then the params copied verbatim.
TEST(RpcWriters, EnvelopeBytes) {
    struct Case {
        const char* name;
        zarn::SharedBytes got;
        V want;
    };
    // The params are passed already encoded and are appended as they are; 0x80 is an empty map.
    const V empty_map = {0x80};
    // 32 bytes is one past the fixstr limit of 31, so the method must switch to str8 (0xD9 0x20).
    const std::string m32(32, 'm');
    // The msgid rows check that the smallest integer form is chosen: 127 still fits a fixint, 200
    // needs uint8, 256 needs uint16 and 65536 needs uint32. A notification has no msgid and is a
    // three-element array of kind 2. An error response puts its text third and nil last, while a
    // plain response puts nil third and its result bytes last.
    const Case cases[] = {
        {"request", encode_rpc_message(5, "Hello", empty_map),
         bytes({0x94, 0x00, 0x05, 0xA5, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x80})},
        {"notification", encode_rpc_message(std::nullopt, "Hello", empty_map),
         bytes({0x93, 0x02, 0xA5, 0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x80})},
        {"msgid uint8", encode_rpc_message(200, "", empty_map), bytes({0x94, 0x00, 0xCC, 0xC8, 0xA0, 0x80})},
        {"msgid uint16", encode_rpc_message(256, "", empty_map), bytes({0x94, 0x00, 0xCD, 0x01, 0x00, 0xA0, 0x80})},
        {"msgid uint32", encode_rpc_message(65536, "", empty_map),
         bytes({0x94, 0x00, 0xCE, 0x00, 0x01, 0x00, 0x00, 0xA0, 0x80})},
        {"msgid 127 fixint", encode_rpc_message(127, "", empty_map), bytes({0x94, 0x00, 0x7F, 0xA0, 0x80})},
        {"method of 32 bytes", encode_rpc_message(1, m32, empty_map),
         cat(cat(bytes({0x94, 0x00, 0x01, 0xD9, 0x20}), str_bytes(m32)), empty_map)},
        {"error response", encode_error_response(3, "method not implemented"),
         cat(cat(bytes({0x94, 0x01, 0x03, 0xB6}), str_bytes("method not implemented")), bytes({0xC0}))},
        {"response", encode_response(300, bytes({0xA2, 0x6F, 0x6B})),
         bytes({0x94, 0x01, 0xCD, 0x01, 0x2C, 0xC0, 0xA2, 0x6F, 0x6B})},
    };
    // The case name is streamed so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(c.got.to_vector(), c.want) << c.name;

    // Long texts switch to str16 and str32.
    const std::string m256(256, 'x'), m65536(65536, 'y');
    // 256 bytes is over str8's limit of 255, so the header becomes 0xDA with a two-byte length;
    // only the first six bytes are compared.
    auto e16 = encode_error_response(0, m256).to_vector();
    EXPECT_EQ(V(e16.begin(), e16.begin() + 6), bytes({0x94, 0x01, 0x00, 0xDA, 0x01, 0x00}));
    // 65536 bytes is over str16's limit, so the header becomes 0xDB with a four-byte big-endian
    // length.
    auto e32 = encode_error_response(0, m65536).to_vector();
    EXPECT_EQ(V(e32.begin(), e32.begin() + 8), bytes({0x94, 0x01, 0x00, 0xDB, 0x00, 0x01, 0x00, 0x00}));
    // The size is 8 header bytes (array, kind, id, and the str32 marker with its length), then the
    // text, then one nil byte.
    EXPECT_EQ(e32.size(), 8u + 65536u + 1u);
}

// Decodes valid messages of each kind. len counts only the message's own bytes, so input after it
// is left alone: the notification row has a trailing 0xFF and len 9. Wider integer forms such as
// uint64, int8 and int16 are accepted for the msgid as long as the value is not negative and fits
// in 32 bits.
TEST(RpcDecode, Messages) {
    struct Case {
        const char* name;
        V input;
        // The params and result of want are left empty; the loop checks them against the input
        // instead.
        RpcMessage want;
    };
    const std::vector<Case> cases = {
        {"notification", bytes({0x93, 0x02, 0xA5, 'H', 'e', 'l', 'l', 'o', 0x80, 0xFF}), RpcCall{{}, "Hello", {}, 9}},
        {"request with uint64 msgid", bytes({0x94, 0x00, 0xCF, 0, 0, 0, 0, 0, 0, 0, 7, 0xA1, 'X', 0xC0}),
         RpcCall{7, "X", {}, 14}},
        {"request with int8 msgid", bytes({0x94, 0x00, 0xD0, 0x07, 0xA1, 'X', 0xC0}), RpcCall{7, "X", {}, 7}},
        {"request with int16 msgid", bytes({0x94, 0x00, 0xD1, 0x01, 0x00, 0xA1, 'X', 0xC0}), RpcCall{256, "X", {}, 8}},
        {"largest msgid", bytes({0x94, 0x00, 0xCE, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 'X', 0xC0}),
         RpcCall{0xFFFFFFFFu, "X", {}, 10}},
        {"array16 envelope, str8 method", bytes({0xDC, 0x00, 0x03, 0x02, 0xD9, 0x01, 'M', 0x90}), RpcCall{{}, "M", {}, 8}},
        {"response", bytes({0x94, 0x01, 0x09, 0xC0, 0xA2, 0x6F, 0x6B}), RpcResponse{9, {}, 7}},
    };
    for (const auto& c : cases) {
        auto got = decode_rpc_message(c.input);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        // The variant index must match before the std::get calls below can be used safely.
        ASSERT_EQ(got->index(), c.want.index()) << c.name;
        // rpc_message_len reads len from whichever alternative the variant holds.
        EXPECT_EQ(rpc_message_len(*got), rpc_message_len(c.want)) << c.name;
        if (auto* call = std::get_if<RpcCall>(&*got)) {
            const auto& w = std::get<RpcCall>(c.want);
            EXPECT_EQ(call->id, w.id) << c.name;
            EXPECT_EQ(call->method, w.method) << c.name;
            // The params are the bytes between the method and `len`, borrowed from the input.
            EXPECT_EQ(call->params.data() + call->params.size(), c.input.data() + call->len) << c.name;
        } else if (auto* resp = std::get_if<RpcResponse>(&*got)) {
            EXPECT_EQ(resp->id, std::get<RpcResponse>(c.want).id) << c.name;
            // Every response row in the table carries the same "ok" string as its result.
            EXPECT_EQ(to_v(resp->result), bytes({0xA2, 0x6F, 0x6B})) << c.name;
        }
    }
    // This decodes again because the loop's results are gone; the new views point into
    // cases[0].input, which is still alive.
    auto hello = decode_rpc_message(cases[0].input);
    // The params view holds exactly the empty map, without the trailing 0xFF.
    EXPECT_EQ(to_v(std::get<RpcCall>(*hello).params), bytes({0x80}));
    // The method view starts at offset 3, just past the array, kind and fixstr header bytes, so it
    // points into the input rather than into a copy.
    EXPECT_EQ(std::get<RpcCall>(*hello).method.data(), reinterpret_cast<const char*>(cases[0].input.data() + 3));
}

// text() returns a string error as it is and renders any other value in a JSON-like form. Maps
// become {"k": v}, strings are quoted with inner quotes escaped, bin becomes a list of byte
// numbers, nil becomes null, and ext becomes ext(type, [bytes]). The result element after the
// error is skipped whatever its type, as the map row shows, and it counts toward len.
TEST(RpcDecode, ErrorResponses) {
    struct Case {
        const char* name;
        V input;
        std::uint32_t id;
        std::string text;
        // len spans the whole four-element array, result included.
        std::size_t len;
    };
    const std::vector<Case> cases = {
        {"error response with empty text", bytes({0x94, 0x01, 0x09, 0xA0, 0xC0}), 9, "", 5},
        {"error response passes over a map result", bytes({0x94, 0x01, 0x02, 0xA1, 'e', 0x81, 0x01, 0x02}), 2, "e", 8},
        // Error values that are not strings are rendered readably.
        {"error value integer", bytes({0x94, 0x01, 0x01, 0x01, 0xC0}), 1, "1", 5},
        {"error value map", bytes({0x94, 0x01, 0x03, 0x82, 0xA4, 'c', 'o', 'd', 'e', 0xD0, 0xF6, 0xA1, 'm', 0xA2, 'n', '"', 0xC0}),
         3, R"({"code": -10, "m": "n\""})", 17},
        {"error value list with bytes and bool", bytes({0x94, 0x01, 0x04, 0x93, 0xC3, 0xC4, 0x02, 0x01, 0xFF, 0xC0, 0xC0}),
         4, "[true, [1, 255], null]", 11},
        {"error value ext", bytes({0x94, 0x01, 0x05, 0xD4, 0x07, 0x2A, 0xC0}), 5, "ext(7, [42])", 7},
    };
    for (const auto& c : cases) {
        auto got = decode_rpc_message(c.input);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        const auto* e = std::get_if<RpcErrorResponse>(&*got);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->id, c.id) << c.name;
        EXPECT_EQ(e->len, c.len) << c.name;
        EXPECT_EQ(e->text(), c.text) << c.name;
    }
}

// Error texts made from huge values: the first kMaxErrorText bytes, cut where a UTF-8 sequence
// starts, and the mark; the rendering reads no more of the value than it shows.
TEST(RpcDecode, ErrorTextsAreCut) {
    // Builds a bin32: 0xC6, then n as four big-endian bytes, then n fill bytes. Only the low 32
    // bits of n reach the header, so callers keep n below 2^32.
    auto bin32 = [](std::size_t n, std::uint8_t fill) {
        V v{0xC6, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        v.resize(v.size() + n, fill);
        return v;
    };
    // The same header layout with the str32 marker 0xDB, followed by the characters of s.
    auto str32 = [](const std::string& s) {
        const std::size_t n = s.size();
        V v{0xDB, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        v.insert(v.end(), s.begin(), s.end());
        return v;
    };
    // array32 of n copies of a one-byte value, for example nil (0xC0).
    auto array32 = [](std::size_t n, std::uint8_t item) {
        V v{0xDD, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        v.resize(v.size() + n, item);
        return v;
    };
    // 'é' is two bytes: after the opening quote, the 4096th byte falls inside one.
    std::string accents;
    // 200000 bytes of two-byte sequences, so any byte offset may fall in the middle of a
    // character.
    for (int i = 0; i < 100000; ++i) accents += "\xC3\xA9";
    struct Case {
        const char* name;
        V error;
        std::string head;  // what the text starts with
    };
    // Each value is far larger than kMaxErrorText, so the renderer has to stop early; head checks
    // the start of the rendered form.
    const std::vector<Case> cases = {
        {"13 MiB bin", bin32(13u << 20, 0xFF), "[255, 255, "},
        {"a million nils", array32(1u << 20, 0xC0), "[null, null, "},
        {"a long string", str32(std::string(1u << 20, 's')), "sss"},
        {"a long string of two-byte characters", str32(accents), "\xC3\xA9\xC3\xA9"},
        {"a quoted string inside an array", [&] { V v{0x91}; auto s = str32(accents); v.insert(v.end(), s.begin(), s.end()); return v; }(),
         "[\"\xC3\xA9"},
    };
    // The text may be no longer than the bound plus the mark. It must also be longer than
    // kMaxErrorText - 4, so the cut backs off at most three bytes to reach the start of a
    // sequence. The result must still be valid UTF-8.
    auto check = [](const std::string& text, const std::string& head, const char* name) {
        EXPECT_LE(text.size(), kMaxErrorText + kCutMark.size()) << name;
        EXPECT_GT(text.size(), kMaxErrorText - 4) << name;
        EXPECT_TRUE(text.ends_with(kCutMark)) << name;
        EXPECT_TRUE(text.starts_with(head)) << name;
        EXPECT_TRUE(zarn::core::is_utf8(text)) << name;
    };
    for (const auto& c : cases) {
        // Wraps each error value in an error response with id 7 and a nil result.
        V message{0x94, 0x01, 0x07};
        message.insert(message.end(), c.error.begin(), c.error.end());
        message.push_back(0xC0);
        auto got = decode_rpc_message(message);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        check(std::get<RpcErrorResponse>(*got).text(), c.head, c.name);
    }
    // A value that does not read shows as its bytes in hexadecimal, cut as well.
    V short_bin = bin32(1u << 20, 0xAB);
    short_bin.pop_back();
    check(render_msgpack_value(short_bin), "c600100000abab", "a value cut short");
    // A text of exactly the bound is whole.
    const std::string whole(kMaxErrorText, 'w');
    V message{0x94, 0x01, 0x07};
    const V s = str32(whole);
    message.insert(message.end(), s.begin(), s.end());
    message.push_back(0xC0);
    EXPECT_EQ(std::get<RpcErrorResponse>(*decode_rpc_message(message)).text(), whole);
}

// Each bad input maps to one error kind and one exact display text. MarkerRead: the input ended
// where the next value's marker should be. DataRead: a length or payload is missing, or the
// reserved marker 0xC1 appeared. WrongMarker: a value has the wrong type. Refused: the array's
// shape or kind code is wrong. NumberOutOfRange: an integer does not fit its target. A missing
// fixed-size field reads "failed to fill whole buffer", while a payload that runs past the end
// reads "unexpected end of file".
TEST(RpcDecode, Errors) {
    struct Case {
        const char* name;
        V input;
        K kind;
        std::string text;
    };
    // Kind 2 requires three elements and kinds 0 and 1 require four; any other pairing is refused
    // with both the code and the count in the text. A negative msgid is refused however small it
    // is.
    const std::vector<Case> cases = {
        {"empty input", {}, K::MarkerRead, "IO error while reading marker: failed to fill whole buffer"},
        {"not an array", bytes({0x81}), K::WrongMarker, "wrong msgpack marker FixMap(1)"},
        {"array16 count cut short", bytes({0xDC, 0x00}), K::DataRead,
         "IO error while reading data: failed to fill whole buffer"},
        {"empty array", bytes({0x90}), K::Refused, "empty struct"},
        {"kind 0 with three elements", bytes({0x93, 0x00, 0x01, 0xA1, 'X'}), K::Refused,
         "invalid code 0, expected 0-2, length: 3"},
        {"kind 3", bytes({0x94, 0x03, 0x01, 0xC0, 0xC0}), K::Refused, "invalid code 3, expected 0-2, length: 4"},
        {"kind 2 with four elements", bytes({0x94, 0x02, 0xA1, 'X', 0xC0, 0xC0}), K::Refused,
         "invalid code 2, expected 0-2, length: 4"},
        {"kind out of u8", bytes({0x94, 0xCD, 0x01, 0x00}), K::NumberOutOfRange, "numeric cast found out of range"},
        {"kind is a string", bytes({0x94, 0xA1, 'a'}), K::WrongMarker, "wrong msgpack marker FixStr(1)"},
        {"negative msgid int8", bytes({0x94, 0x00, 0xD0, 0xFF, 0xA1, 'X', 0xC0}), K::NumberOutOfRange,
         "numeric cast found out of range"},
        {"negative fixint msgid", bytes({0x94, 0x00, 0xFF, 0xA1, 'X', 0xC0}), K::NumberOutOfRange,
         "numeric cast found out of range"},
        {"msgid above u32", bytes({0x94, 0x00, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0xA1, 'X', 0xC0}), K::NumberOutOfRange,
         "numeric cast found out of range"},
        {"msgid cut short", bytes({0x94, 0x00, 0xCE, 0x00}), K::DataRead,
         "IO error while reading data: failed to fill whole buffer"},
        {"msgid missing", bytes({0x94, 0x00}), K::MarkerRead,
         "IO error while reading marker: failed to fill whole buffer"},
        {"msgid float", bytes({0x94, 0x00, 0xCA, 0, 0, 0, 0}), K::WrongMarker, "wrong msgpack marker F32"},
        {"nil method", bytes({0x93, 0x02, 0xC0, 0x80}), K::WrongMarker, "wrong msgpack marker Null"},
        {"method as bin", bytes({0x93, 0x02, 0xC4, 0x01, 'X', 0x80}), K::WrongMarker, "wrong msgpack marker Bin8"},
        {"method runs past the end", bytes({0x93, 0x02, 0xA5, 'H', 'e'}), K::DataRead,
         "IO error while reading data: unexpected end of file"},
        {"method not utf8", bytes({0x93, 0x02, 0xA2, 'a', 0xFF, 0x80}), K::InvalidUtf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"method with cut sequence", bytes({0x93, 0x02, 0xA2, 'a', 0xE2, 0x80}), K::InvalidUtf8,
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        // An error answer's error element is read as a string like the method.
        {"error text not utf8", bytes({0x94, 0x01, 0x05, 0xA3, 'n', 0xFF, 'o', 0xC0}), K::InvalidUtf8,
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"error text str8 cut inside a sequence", bytes({0x94, 0x01, 0x06, 0xD9, 0x02, 'x', 0xE2, 0xC0}), K::InvalidUtf8,
         "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
        {"error value cut short", bytes({0x94, 0x01, 0x01, 0x92, 0x01}), K::MarkerRead,
         "IO error while reading marker: failed to fill whole buffer"},
        {"params str8 cut short", bytes({0x93, 0x02, 0xA1, 'X', 0xD9, 0x0A, 'a', 'b', 'c'}), K::DataRead,
         "IO error while reading data: unexpected end of file"},
        {"params missing", bytes({0x93, 0x02, 0xA1, 'X'}), K::MarkerRead,
         "IO error while reading marker: failed to fill whole buffer"},
        {"params reserved marker", bytes({0x93, 0x02, 0xA1, 'X', 0xC1}), K::DataRead,
         "IO error while reading data: invalid data"},
        {"error response result cut short", bytes({0x94, 0x01, 0x01, 0xA1, 'e', 0xC4, 0x05, 0x00}), K::DataRead,
         "IO error while reading data: unexpected end of file"},
    };
    for (const auto& c : cases) {
        auto got = decode_rpc_message(c.input);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name;
        EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
}

// msgpack_scan_value returns the offset just past the value that begins at start. It skips
// payloads by arithmetic instead of reading them, so the end may lie beyond the input: a str8 of
// 10 with 5 bytes present ends at 12, and a lone float64 marker ends at 9. Containers are walked
// element by element, so the marker of every element must be present.
TEST(RpcScan, ValueEnds) {
    struct Case {
        const char* name;
        V input;
        std::uint64_t start;
        std::uint64_t end;
    };
    const std::vector<Case> cases = {
        {"fixint", bytes({0x05}), 0, 1},
        {"nested containers", bytes({0x82, 0xA1, 'a', 0x92, 0x01, 0xC3, 0xA1, 'b', 0x80, 0xFF}), 0, 9},
        {"start offset", bytes({0xFF, 0xFF, 0xCD, 0x01, 0x02}), 2, 5},
        {"str8 ends beyond the input", bytes({0xD9, 0x0A, 'a', 'b', 'c'}), 0, 12},
        {"ext8", bytes({0xC7, 0x02, 0x01, 0xAA, 0xBB}), 0, 5},
        {"ext16 of 3 bytes", bytes({0xC8, 0x00, 0x03, 0x01, 1, 2, 3}), 0, 7},
        {"ext32 of 3 bytes", bytes({0xC9, 0x00, 0x00, 0x00, 0x03, 0x01, 1, 2, 3}), 0, 9},
        {"fixext16", cat(bytes({0xD8}), V(17, 0)), 0, 18},
        {"fixext1", bytes({0xD4, 0x01, 0x02}), 0, 3},
        {"float64 skipped unseen", bytes({0xCB}), 0, 9},
        {"array16 of bins", bytes({0xDC, 0x00, 0x02, 0xC4, 0x01, 0x00, 0xC5, 0x00, 0x00}), 0, 9},
        {"map32 of one pair", bytes({0xDF, 0, 0, 0, 1, 0xC0, 0xC2}), 0, 7},
        {"bin32 declared huge", bytes({0xC6, 0xFF, 0xFF, 0xFF, 0xFF}), 0, 5ull + 0xFFFFFFFFull},
    };
    for (const auto& c : cases) {
        auto got = msgpack_scan_value(c.input, c.start);
        ASSERT_TRUE(got) << c.name << ": " << got.error().display();
        EXPECT_EQ(*got, c.end) << c.name;
    }

    // These cases compare the whole error, detail text included.
    struct Bad {
        const char* name;
        V input;
        K kind;
        const char* detail;
    };
    // In the last row the fixstr's skip runs past the input, so the second element's marker is
    // missing.
    const std::vector<Bad> bad = {
        {"array of two with one present", bytes({0x92, 0x01}), K::MarkerRead, MsgpackDecodeError::kFillBuffer},
        {"map16 count cut short", bytes({0xDE, 0x01}), K::DataRead, MsgpackDecodeError::kFillBuffer},
        {"str32 length cut short", bytes({0xDB, 0, 0, 0}), K::DataRead, MsgpackDecodeError::kFillBuffer},
        {"reserved marker", bytes({0x91, 0xC1}), K::DataRead, MsgpackDecodeError::kInvalidData},
        {"element after a skip past the end", bytes({0x92, 0xA5, 'a', 0x01}), K::MarkerRead,
         MsgpackDecodeError::kFillBuffer},
    };
    for (const auto& c : bad) {
        auto got = msgpack_scan_value(c.input);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), MsgpackDecodeError(c.kind, c.detail)) << c.name;
    }
    // A skip past 2^64 is refused rather than wrapped around.
    const V huge = bytes({0xC6, 0xFF, 0xFF, 0xFF, 0xFF});
    auto wrapped = msgpack_scan_value(huge, ~std::uint64_t{0} - 2);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().kind(), K::MarkerRead);
}

// Each read on the cursor moves c.pos past what it consumed. read_raw_value returns the bytes of
// one whole value, and read_optional_str returns either a string or an empty optional for nil.
TEST(RpcScan, RawValuesAndOptionalStrings) {
    const V input = bytes({0x01, 0xA2, 'o', 'k', 0xC0, 0xD9, 0x05, 'a'});
    Cursor c{input, 0};
    auto first = read_raw_value(c);
    ASSERT_TRUE(first);
    EXPECT_EQ(to_v(*first), bytes({0x01}));
    auto text = read_optional_str(c);
    ASSERT_TRUE(text);
    EXPECT_EQ(**text, "ok");
    auto nil = read_optional_str(c);
    ASSERT_TRUE(nil);
    EXPECT_FALSE(nil->has_value());
    const std::size_t before = c.pos;
    // The last value is a str8 that declares 5 bytes but has only 1.
    auto past = read_raw_value(c);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(), "IO error while reading data: unexpected end of file");
    // A failed read leaves the cursor where it was.
    EXPECT_EQ(c.pos, before);
}

namespace {

// The decoded params type that the test reader produces.
struct UpdatePeer {
    V user_data;
};
// A stand-in params reader: a map of one bin entry.
zarn::core::Result<UpdatePeer, MsgpackDecodeError> read_update_peer(Bytes params) {
    // Accepts any params of at least three bytes that start with a one-entry fixmap (0x81) and
    // keeps the rest unparsed as user_data. For the test params that is 25 - 1 = 24 bytes of key
    // and value.
    if (params.size() < 3 || params[0] != 0x81) return zarn::core::Err{MsgpackDecodeError::refused("bad params")};
    return UpdatePeer{V(params.begin() + 1, params.end())};
}

}  // namespace

// decode_request decodes the envelope, requires a request or notification whose method equals the
// given name exactly, passes the params to the reader, and refuses any bytes after the message.
TEST(RpcDecodeRequest, ChecksMethodAndTrailingBytes) {
    // [2, "UpdatePeer", {"user_data": bin of 12 bytes}] is 38 bytes; two more make 40.
    V params = cat(cat(bytes({0x81, 0xA9}), str_bytes("user_data")), cat(bytes({0xC4, 0x0C}), V(12, 7)));
    V note = encode_rpc_message(std::nullopt, "UpdatePeer", params).to_vector();
    ASSERT_EQ(note.size(), 38u);
    auto ok = decode_request(note, "UpdatePeer", read_update_peer);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_FALSE(ok->id.has_value());
    // 24 is the 25 bytes of params minus the map marker the reader drops.
    EXPECT_EQ(ok->params.user_data.size(), 24u);

    // The same params in a request with an id; the id comes back as 77.
    auto req = decode_request(encode_rpc_message(77, "UpdatePeer", params), "UpdatePeer", read_update_peer);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->id, 77u);

    struct Case {
        const char* name;
        V input;
        std::string text;
    };
    // The method comparison is case-sensitive, and a response counts as a wrong kind. Errors from
    // the envelope and from the reader come through with their own texts unchanged. With params
    // 0x80 alone, the reader's size check fails.
    const std::vector<Case> cases = {
        {"other method", encode_rpc_message(std::nullopt, "SetPeerPosition", params).to_vector(),
         "not a UpdatePeer request"},
        {"method differs in case", encode_rpc_message(std::nullopt, "updatepeer", params).to_vector(),
         "not a UpdatePeer request"},
        {"response", encode_response(1, params).to_vector(), "not a UpdatePeer request"},
        {"trailing bytes", cat(note, bytes({0x00, 0x00})), "trailing bytes in request 2/40"},
        {"params cut short", V(note.begin(), note.end() - 1), "IO error while reading data: unexpected end of file"},
        {"envelope error", bytes({0x90}), "empty struct"},
        {"params reader error", encode_rpc_message(std::nullopt, "UpdatePeer", bytes({0x80})).to_vector(),
         "bad params"},
    };
    for (const auto& c : cases) {
        auto got = decode_request(c.input, "UpdatePeer", read_update_peer);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
}

namespace {
// The msgpack-c adaptor packs the struct as a map keyed by its field names, giving params bytes
// written by the other implementation.
struct Params {
    std::string user_data;
    int n;
    MSGPACK_DEFINE_MAP(user_data, n);
};
}  // namespace

// Messages written by an independent MessagePack implementation decode with ours, and
// ours unpack there to the same structure.
TEST(RpcInterop, IndependentImplementation) {
    // The ids sit on each integer-form boundary, so both sides must pick the same smallest form
    // for the bytes to match.
    const std::uint32_t ids[] = {0, 127, 128, 255, 256, 65535, 65536, 0xFFFFFFFFu};
    for (std::uint32_t id : ids) {
        msgpack::sbuffer params_buf;
        msgpack::pack(params_buf, Params{"hi", -3});
        const V params(params_buf.data(), params_buf.data() + params_buf.size());

        msgpack::sbuffer msg;
        msgpack::packer<msgpack::sbuffer> pk(msg);
        // Builds the envelope by hand with msgpack-c: the array header, kind 0, the id and the
        // method, with the packed params then appended raw to the buffer.
        pk.pack_array(4);
        pk.pack(0);
        pk.pack(id);
        pk.pack(std::string("JoinRoom"));
        msg.write(params_buf.data(), params_buf.size());
        const V theirs(msg.data(), msg.data() + msg.size());

        auto got = decode_rpc_message(theirs);
        ASSERT_TRUE(got) << id;
        const auto& call = std::get<RpcCall>(*got);
        EXPECT_EQ(call.id, id);
        EXPECT_EQ(call.method, "JoinRoom");
        EXPECT_EQ(to_v(call.params), params);
        EXPECT_EQ(call.len, theirs.size());

        // Ours, byte for byte the same as theirs, and readable by them.
        const V ours = encode_rpc_message(id, "JoinRoom", params).to_vector();
        // Byte equality holds only if both encoders choose the same smallest integer and string
        // forms.
        EXPECT_EQ(ours, theirs) << id;
        // Unpacks our bytes with msgpack-c and reads back the id and params fields.
        auto handle = msgpack::unpack(reinterpret_cast<const char*>(ours.data()), ours.size());
        auto arr = handle.get().as<std::vector<msgpack::object>>();
        ASSERT_EQ(arr.size(), 4u);
        EXPECT_EQ(arr[1].as<std::uint32_t>(), id);
        EXPECT_EQ(arr[3].as<Params>().user_data, "hi");
    }

    // Their error response and notification; our error response read by them.
    msgpack::sbuffer err;
    msgpack::packer<msgpack::sbuffer> pk(err);
    pk.pack_array(4);
    pk.pack(1);
    pk.pack(9);
    // 300 characters force str16 on their side, which our decoder must accept as the error text.
    pk.pack(std::string(300, 'e'));
    pk.pack_nil();
    const V their_error(err.data(), err.data() + err.size());
    auto got = decode_rpc_message(their_error);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<RpcErrorResponse>(*got).text(), std::string(300, 'e'));

    // 70000 needs the uint32 form, which msgpack-c must read back as the same value.
    auto ours = encode_error_response(70000, "method not implemented").to_vector();
    auto handle = msgpack::unpack(reinterpret_cast<const char*>(ours.data()), ours.size());
    auto arr = handle.get().as<std::vector<msgpack::object>>();
    ASSERT_EQ(arr.size(), 4u);
    EXPECT_EQ(arr[0].as<int>(), 1);
    EXPECT_EQ(arr[1].as<std::uint32_t>(), 70000u);
    EXPECT_EQ(arr[2].as<std::string>(), "method not implemented");
    EXPECT_TRUE(arr[3].is_nil());
}

// Scanning agrees with an independent reader on where values end, for every kind of value.
TEST(RpcInterop, ScanAgreesOnValueEnds) {
    // Packs 11 values of different families back to back: a nested map, long str, bin, both
    // floats, wide signed and unsigned integers, three ext values of different lengths and an
    // array32.
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    pk.pack(std::map<std::string, std::vector<int>>{{"a", {1, -1, 300, -40000, 1 << 20}}, {"b", {}}});
    pk.pack(std::string(70000, 's'));
    pk.pack(std::vector<char>(300, 'b'));
    pk.pack(3.5);
    pk.pack(1.25f);
    pk.pack(std::int64_t{-5000000000});
    pk.pack(std::uint64_t{1} << 40);
    pk.pack_ext(1, 3);
    pk.pack_ext_body("xyz", 1);
    pk.pack_ext(4, 2);
    pk.pack_ext_body("wxyz", 4);
    pk.pack_ext(300, 5);
    pk.pack_ext_body(std::string(300, 'e').data(), 300);
    std::vector<int> many(70000, 1);
    pk.pack(many);
    const V all(buf.data(), buf.data() + buf.size());

    std::size_t off = 0;
    std::size_t values = 0;
    // msgpack-c's unpack moves theirs past one value. Our scanner must end at the same offset, and
    // both then continue from there.
    while (off < all.size()) {
        std::size_t theirs = off;
        msgpack::unpack(reinterpret_cast<const char*>(all.data()), all.size(), theirs);
        auto ours = msgpack_scan_value(all, off);
        ASSERT_TRUE(ours) << "value " << values;
        EXPECT_EQ(*ours, theirs) << "value " << values;
        off = theirs;
        ++values;
    }
    // Checks that the walk stepped over exactly the 11 packed values.
    EXPECT_EQ(values, 11u);
}

// marker_name gives the names used in WrongMarker texts: fixed-range markers show their embedded
// count or number, and other markers show a type name. utf8_error returns no value for valid
// input. Otherwise "invalid ... of N bytes" gives the length of the valid prefix before the bad
// byte, at least 1, and "incomplete" means the input ended inside a sequence.
TEST(RpcDecodeTexts, MarkerNamesAndUtf8Details) {
    const std::pair<int, const char*> markers[] = {
        {0x00, "FixPos(0)"}, {0x7F, "FixPos(127)"}, {0xE0, "FixNeg(-32)"}, {0xFF, "FixNeg(-1)"},
        {0x8F, "FixMap(15)"}, {0x90, "FixArray(0)"}, {0xBF, "FixStr(31)"}, {0xC0, "Null"},
        {0xC1, "Reserved"}, {0xC2, "False"}, {0xC3, "True"}, {0xC6, "Bin32"}, {0xC9, "Ext32"},
        {0xCB, "F64"}, {0xCF, "U64"}, {0xD0, "I8"}, {0xD8, "FixExt16"}, {0xDB, "Str32"},
        {0xDD, "Array32"}, {0xDF, "Map32"},
    };
    for (auto [m, name] : markers) EXPECT_EQ(zarn::msgpack::marker_name(static_cast<std::uint8_t>(m)), name) << m;

    struct Case {
        V input;
        const char* detail;  // nullptr: valid
    };
    // Overlong forms (C0 80, E0 80 80), a surrogate (ED A0 80), a value above U+10FFFF (F4 90 80
    // 80) and F5 are all rejected at 1 byte, because their second byte or lead byte is already
    // invalid.
    const Case cases[] = {
        {str_bytes("plain ascii"), nullptr},
        {bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x8E, 0xA4}), nullptr},
        {bytes({'a', 0x80}), "invalid utf-8 sequence of 1 bytes from index 1"},
        {bytes({0xC0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xE0, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xE2, 0x82, 'x'}), "invalid utf-8 sequence of 2 bytes from index 0"},
        {bytes({'x', 0xF0, 0x9F, 0x8E, 'y'}), "invalid utf-8 sequence of 3 bytes from index 1"},
        {bytes({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xF5}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({'a', 'b', 0xF0, 0x9F, 0x8E}), "incomplete utf-8 byte sequence from index 2"},
        {bytes({0xC3}), "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto got = zarn::msgpack::utf8_error(c.input);
        if (c.detail == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.detail;
            EXPECT_EQ(*got, c.detail);
        }
    }
}
