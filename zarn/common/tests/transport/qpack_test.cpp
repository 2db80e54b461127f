/*
 * Checks field-section coding: the exact bytes from encode_field_section, static table lookup, and
 * decode_field_section on good and bad sections. It also covers the 65536-byte limit, Huffman
 * decoding, and agreement with the independent nghttp3 peer in both directions. The decode helper
 * splits each section into two chunks and bounds the cursor with a LimitedCursor of the section's
 * length, as a frame payload would be. as_fields flattens PseudoHeaders and a HeaderMap into the
 * order the encoder is expected to write.
 */
#include "zarn/common/h3/qpack.hpp"

#include "nghttp3_peer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarn::h3;
using zarn::BufferChain;
using zarn::LimitedCursor;
using zarn::SharedBytes;
using V = std::vector<std::uint8_t>;
using HK = HeaderError::Kind;

namespace {

V bytes(std::initializer_list<int> list) {
    V v;
    for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}
V cat(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
V str_bytes(const std::string& s) { return V(s.begin(), s.end()); }

auto decode(const V& section) {
    BufferChain chain;
    // Two chunks, so strings cross a chunk border.
    const std::size_t half = section.size() / 2;
    // Sections of 0 or 1 bytes get an empty first chunk.
    chain.push_chunk(SharedBytes::copy_of(std::span(section).first(half)));
    chain.push_chunk(SharedBytes::copy_of(std::span(section).subspan(half)));
    auto cursor = chain.cursor();
    LimitedCursor payload(cursor, section.size());
    return decode_field_section(payload);
}

V encode(const PseudoHeaders& pseudo, const HeaderMap& fields) {
    V out;
    encode_field_section(pseudo, fields, out);
    return out;
}

PseudoHeaders connect_request() {
    PseudoHeaders p;
    p.method = "CONNECT";
    p.scheme = "https";
    p.authority = ".";
    p.path = "/?version=1&platform=linux&uid=0A1B2C3D-0000-4000-8000-00000000ABCD";
    p.protocol = "webtransport";
    return p;
}

// Pseudo-headers come first in a fixed order, with absent ones skipped. Then come each HeaderMap
// entry's values together, so a repeated name ends up adjacent even when appended apart.
peer::Fields as_fields(const PseudoHeaders& p, const HeaderMap& m) {
    peer::Fields out;
    const std::pair<const char*, const std::optional<std::string>*> ordered[] = {
        {":method", &p.method}, {":scheme", &p.scheme},     {":authority", &p.authority},
        {":path", &p.path},     {":protocol", &p.protocol}, {":status", &p.status},
    };
    for (auto [n, v] : ordered) {
        if (v->has_value()) out.emplace_back(n, **v);
    }
    for (const auto& e : m.entries()) {
        for (const auto& v : e.values) out.emplace_back(e.name, v);
    }
    return out;
}

}  // namespace

TEST(Qpack, EncodesFieldLines) {
    struct Case {
        const char* name;
        std::string field;
        std::string value;
        V wire;  // after the two-byte prefix
    };
    // Indexed lines are 0xC0 | index, so 0xCF is entry 15. Index 70 overflows the 6-bit prefix,
    // giving 0xFF then 70 - 63 = 7. Name references are 0x50 | index with a 4-bit prefix, so 0x5F
    // 0x4B is 15 + 75 = 90. For the literal name, 0x27 fills the 3-bit length prefix and 0x02 adds
    // 2, giving 9 for ":protocol". 200 is 0x7F then 200 - 127 = 73 = 0x49.
    const Case cases[] = {
        {"full match", ":method", "CONNECT", bytes({0xCF})},
        {"full match 23", ":scheme", "https", bytes({0xD7})},
        {"full match past the 6-bit prefix", ":status", "425", bytes({0xFF, 0x07})},
        {"name reference 0", ":authority", ".", bytes({0x50, 0x01, '.'})},
        {"name reference 90", "origin", "null", cat(bytes({0x5F, 0x4B, 0x04}), str_bytes("null"))},
        {"literal name", ":protocol", "webtransport",
         cat(cat(bytes({0x27, 0x02}), str_bytes(":protocol")), cat(bytes({0x0C}), str_bytes("webtransport")))},
        {"long value", "x", std::string(200, 'v'),
         cat(bytes({0x21, 'x', 0x7F, 0x49}), V(200, 'v'))},
    };
    for (const auto& c : cases) {
        PseudoHeaders p;
        HeaderMap m;
        // Pseudo-header names go to their own PseudoHeaders field, and any other name becomes a
        // regular field.
        if (c.field == ":method") p.method = c.value;
        else if (c.field == ":scheme") p.scheme = c.value;
        else if (c.field == ":status") p.status = c.value;
        else if (c.field == ":authority") p.authority = c.value;
        else if (c.field == ":protocol") p.protocol = c.value;
        else m.append(c.field, c.value);
        EXPECT_EQ(encode(p, m), cat(bytes({0x00, 0x00}), c.wire)) << c.name;
    }
}

TEST(Qpack, StaticTableLookup) {
    using LK = StaticLookup::Kind;
    struct Case {
        std::string name, value;
        StaticLookup want;
    };
    // Full needs both name and value to match, and Name only the name. Names compare
    // case-sensitively, so "Origin" finds nothing.
    const Case cases[] = {
        {":method", "CONNECT", {LK::Full, 15}},
        {":method", "PATCH", {LK::Name, 15}},
        {":status", "425", {LK::Full, 70}},
        {"x-frame-options", "sameorigin", {LK::Full, 98}},
        {"origin", "", {LK::Full, 90}},
        {"Origin", "", {LK::None, 0}},
        {"x-custom", "1", {LK::None, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_table_lookup(c.name, c.value, kStaticTable.data(), kStaticTable.size()), c.want) << c.name;
    }
}

TEST(Qpack, DecodesSections) {
    // ":status" "200" as one indexed line; a Huffman-coded literal; a literal name after it.
    auto ok = decode(bytes({0x00, 0x00, 0xD9}));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->first.status, "200");
    EXPECT_TRUE(ok->second.empty());

    // 0xD1 and 0xD9 are indexed lines placed after a regular field, and they are still accepted as
    // pseudo-headers.
    auto pseudo_last = decode(cat(cat(bytes({0x00, 0x00, 0x21, 'a', 0x01, 'b'}), bytes({0xD1})), bytes({0xD9})));
    ASSERT_TRUE(pseudo_last);
    EXPECT_EQ(pseudo_last->first.method, "GET");
    EXPECT_EQ(*pseudo_last->second.get("a"), "b");

    // The values of one name stay in order; names keep their first position.
    auto multi = decode(bytes({0x00, 0x00, 0x21, 'a', 0x01, '1', 0x21, 'b', 0x01, '2', 0x21, 'a', 0x01, '3'}));
    ASSERT_TRUE(multi);
    ASSERT_EQ(multi->second.entries().size(), 2u);
    EXPECT_EQ(multi->second.entries()[0].name, "a");
    EXPECT_EQ(multi->second.entries()[0].values, (std::vector<std::string>{"1", "3"}));
    // size() counts values, giving 3, while entries() holds one per name, giving 2.
    EXPECT_EQ(multi->second.size(), 3u);

    // The same rules hold for maps large enough to be indexed.
    HeaderMap big;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) big.append("h" + std::to_string(i), std::to_string(round));
    }
    // The map goes through the encoder and back and must compare equal, order and repeated values
    // included.
    auto big_back = decode(encode({}, big));
    ASSERT_TRUE(big_back);
    EXPECT_EQ(big_back->second, big);
    ASSERT_EQ(big_back->second.entries().size(), 40u);
    EXPECT_EQ(big_back->second.entries()[17].name, "h17");
    EXPECT_EQ(big_back->second.get_all("h33").size(), 2u);
    EXPECT_EQ(*big_back->second.get("h39"), "0");
    EXPECT_EQ(big_back->second.get("h40"), nullptr);

    // The never-index bit is ignored; a tab is allowed in a value; high bytes too.
    auto never = decode(cat(bytes({0x00, 0x00, 0x7F, 0x4B, 0x04}), str_bytes("a\tb\xc3")));
    ASSERT_TRUE(never) << never.error().display();
    EXPECT_EQ(*never->second.get("origin"), "a\tb\xc3");
}

TEST(Qpack, DecodeErrors) {
    struct Case {
        const char* name;
        V section;
        HK kind;
        const char* text;
    };
    // The two prefix bytes must be present and zero, and a nonzero required insert count is
    // unsupported. The static index is 63 + 0x24 = 99 and the name reference 15 + 0x54 = 99, both
    // past entry 98, which lookup finds. An integer with nine continuation bytes is malformed even
    // though the data ends there. One continuation byte followed by the end is only an unexpected
    // end.
    const std::vector<Case> cases = {
        {"one byte", bytes({0x00}), HK::UnexpectedEnd, "unexpected end"},
        {"empty", {}, HK::UnexpectedEnd, "unexpected end"},
        {"required insert count", bytes({0x01, 0x00}), HK::NotSupported, "not supported"},
        {"static index 99", bytes({0x00, 0x00, 0xFF, 0x24}), HK::Malformed, "malformed"},
        {"name reference index 99", bytes({0x00, 0x00, 0x5F, 0x54, 0x00}), HK::Malformed, "malformed"},
        {"dynamic indexed", bytes({0x00, 0x00, 0x80}), HK::NotSupported, "not supported"},
        {"dynamic name reference", bytes({0x00, 0x00, 0x40, 0x00}), HK::NotSupported, "not supported"},
        {"post-base indexed", bytes({0x00, 0x00, 0x10}), HK::NotSupported, "not supported"},
        {"post-base name reference", bytes({0x00, 0x00, 0x00}), HK::NotSupported, "not supported"},
        {"integer with ten continuation bytes", cat(bytes({0x00, 0x00, 0xFF}), V(9, 0x80)), HK::Malformed,
         "malformed"},
        {"integer cut short", bytes({0x00, 0x00, 0xFF, 0x80}), HK::UnexpectedEnd, "unexpected end"},
        {"value missing", bytes({0x00, 0x00, 0x5F, 0x4B}), HK::UnexpectedEnd, "unexpected end"},
        {"value longer than the section", bytes({0x00, 0x00, 0x5F, 0x4B, 0x05, 'a'}), HK::UnexpectedEnd,
         "unexpected end"},
        {"name longer than the section", bytes({0x00, 0x00, 0x25, 'a'}), HK::UnexpectedEnd, "unexpected end"},
        {"two paths", bytes({0x00, 0x00, 0xC1, 0xC1}), HK::RepeatedPseudoHeader, "repeated pseudo-header"},
        {"line feed in value", bytes({0x00, 0x00, 0x5F, 0x4B, 0x02, 'a', '\n'}), HK::InvalidHeaderValue,
         "failed to parse header value"},
        {"delete in value", bytes({0x00, 0x00, 0x21, 'a', 0x01, 0x7F}), HK::InvalidHeaderValue,
         "failed to parse header value"},
        {"value checked before name", bytes({0x00, 0x00, 0x21, 'A', 0x01, 0x00}), HK::InvalidHeaderValue,
         "failed to parse header value"},
        {"upper-case name", cat(bytes({0x00, 0x00, 0x26}), cat(str_bytes("Origin"), bytes({0x00}))),
         HK::InvalidHeaderName, "invalid HTTP header name"},
        {"empty name", bytes({0x00, 0x00, 0x20, 0x00}), HK::InvalidHeaderName, "invalid HTTP header name"},
        {"space in name", bytes({0x00, 0x00, 0x23, 'a', ' ', 'b', 0x00}), HK::InvalidHeaderName,
         "invalid HTTP header name"},
        {"unknown pseudo-header", cat(bytes({0x00, 0x00, 0x25}), cat(str_bytes(":host"), bytes({0x00}))),
         HK::Malformed, "malformed"},
        {"bare colon", bytes({0x00, 0x00, 0x21, ':', 0x00}), HK::Malformed, "malformed"},
        {"huffman padding of zeros", bytes({0x00, 0x00, 0x5F, 0x4B, 0x81, 0x00}), HK::Malformed, "malformed"},
        {"huffman padding over 7 bits", bytes({0x00, 0x00, 0x5F, 0x4B, 0x81, 0xFF}), HK::Malformed, "malformed"},
        {"huffman end-of-string symbol", bytes({0x00, 0x00, 0x5F, 0x4B, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}),
         HK::Malformed, "malformed"},
        // 0xDF is static entry 31, "accept-encoding: gzip, deflate, br": 15 + 17 + 32 = 64
        // bytes decoded per byte, so 1025 of them decode to one line more than the limit.
        {"one-byte lines decoding past the limit", cat(bytes({0x00, 0x00}), V(1025, 0xDF)), HK::TooLarge,
         "field section larger than 65536 bytes"},
        {"section longer than the limit", V(kFieldSectionLimit + 1, 0x00), HK::TooLarge,
         "field section larger than 65536 bytes"},
    };
    // When the value and the name are both bad, the value error is reported. 0x81 is a one-byte
    // Huffman string whose all-zero or eight-bit padding is malformed. The oversized run of zero
    // bytes is refused as TooLarge rather than as an unsupported line, so the size check comes
    // first.
    for (const auto& c : cases) {
        auto got = decode(c.section);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind(), c.kind) << c.name;
        EXPECT_EQ(got.error().display(), c.text) << c.name;
    }
    // Exactly at the limit, decoded or encoded, is accepted.
    auto at_limit = decode(cat(bytes({0x00, 0x00}), V(1024, 0xDF)));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    EXPECT_EQ(at_limit->second.size(), 1024u);
    // "origin" with a value of 65498 bytes (127 + 65371 in the 7-bit prefix): 6 + 65498 + 32.
    auto long_value = decode(cat(bytes({0x00, 0x00, 0x5F, 0x4B, 0x7F, 0xDB, 0xFE, 0x03}), V(65498, 'a')));
    ASSERT_TRUE(long_value) << long_value.error().display();
    // A lower-case literal name is accepted, with the token punctuation.
    auto ok = decode(cat(bytes({0x00, 0x00, 0x27, 0x0A}), cat(str_bytes("x!#$%&'*+-.^_|~\"`"), bytes({0x00}))));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(HeaderError(HK::InvalidHeaderName).debug(), "InvalidHeaderName(InvalidHeaderName)");
}

TEST(Qpack, HuffmanStrings) {
    // 'a' is the 5-bit code 00011; with three ones of padding it is the byte 0x1F.
    EXPECT_EQ(huffman_decode(bytes({0x1F})), "a");
    EXPECT_EQ(huffman_decode(bytes({})), "");
    // The classic example: "www.example.com".
    EXPECT_EQ(huffman_decode(bytes({0xF1, 0xE3, 0xC2, 0xE5, 0xF2, 0x3A, 0x6B, 0xA0, 0xAB, 0x90, 0xF4, 0xFF})),
              "www.example.com");
    EXPECT_FALSE(huffman_decode(bytes({0x18})).has_value());  // padding with a zero bit
    EXPECT_FALSE(huffman_decode(bytes({0x1F, 0xFF})).has_value());  // 11 bits of padding

    // Every byte value, coded by the independent encoder, decodes to itself. Its encoder
    // codes a value only when that is shorter, so each byte rides on a run of short codes.
    for (int b = 0; b < 256; ++b) {
        std::string value(1, static_cast<char>(b));
        value += "0000000000000";
        auto section = peer::encode({{"origin", value}});
        ASSERT_GE(section.size(), 5u);
        ASSERT_EQ(section[4] & 0x80, 0x80) << "not Huffman-coded: " << b;
        auto got = decode(section);
        // Tab and 0x20 through 0xFF, except 0x7F, must decode back unchanged. Every other byte
        // must be refused as InvalidHeaderValue.
        if (b == '\t' || (b >= 0x20 && b != 0x7F)) {
            ASSERT_TRUE(got) << b << ": " << got.error().display();
            EXPECT_EQ(*got->second.get("origin"), value) << b;
        } else {
            ASSERT_FALSE(got) << b;
            EXPECT_EQ(got.error().kind(), HK::InvalidHeaderValue) << b;
        }
    }
}

// Our static table read the same way by the independent decoder.
TEST(Qpack, StaticTableAgreesWithPeer) {
    for (std::size_t i = 0; i < kStaticTable.size(); ++i) {
        V section = bytes({0x00, 0x00});
        // Indices below 63 fit the 6-bit prefix of 0xC0. From 63 on, 0xFF is followed by i - 63, a
        // single byte while that stays under 128.
        if (i < 63) {
            section.push_back(static_cast<std::uint8_t>(0xC0 | i));
        } else {
            section.push_back(0xFF);
            section.push_back(static_cast<std::uint8_t>(i - 63));
        }
        auto theirs = peer::decode(section);
        ASSERT_TRUE(theirs.has_value()) << i;
        ASSERT_EQ(theirs->size(), 1u);
        EXPECT_EQ((*theirs)[0].first, kStaticTable[i].name) << i;
        EXPECT_EQ((*theirs)[0].second, kStaticTable[i].value) << i;
    }
}

TEST(Qpack, InteropWithPeer) {
    struct Case {
        const char* name;
        PseudoHeaders pseudo;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    PseudoHeaders answer;
    answer.status = "200";
    PseudoHeaders odd;
    odd.status = "599";
    odd.path = "/x?y=" + std::string(300, 'z');
    const std::vector<Case> cases = {
        {"CONNECT request", connect_request(), {{"origin", "null"}}},
        {"CONNECT answer", answer, {{"sec-webtransport-http3-draft", "draft02"}, {"server", "test"}}},
        {"repeated names and long values", odd,
         {{"set-cookie", "a=1"}, {"x-long", std::string(5000, 'q')}, {"set-cookie", "b=2"}, {"origin", ""}}},
    };
    for (const auto& c : cases) {
        HeaderMap m;
        for (const auto& [n, v] : c.fields) m.append(n, v);

        // Ours read by them: the same fields in our encoding order.
        const V ours = encode(c.pseudo, m);
        // The peer must read our bytes as the fields in as_fields order, so any change in the
        // encoder's order fails here.
        auto theirs = peer::decode(ours);
        ASSERT_TRUE(theirs.has_value()) << c.name;
        EXPECT_EQ(*theirs, as_fields(c.pseudo, m)) << c.name;

        // Theirs (Huffman-coded where shorter) read by us.
        const V section = peer::encode(as_fields(c.pseudo, m));
        auto back = decode(section);
        ASSERT_TRUE(back) << c.name << ": " << back.error().display();
        EXPECT_EQ(back->first, c.pseudo) << c.name;
        EXPECT_EQ(back->second, m) << c.name;

        // Our own round trip.
        auto again = decode(ours);
        ASSERT_TRUE(again) << c.name;
        EXPECT_EQ(again->first, c.pseudo) << c.name;
        EXPECT_EQ(again->second, m) << c.name;
    }
}
