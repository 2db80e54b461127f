/*
 * Checks the HTTP/3 wire layer: variable-length integers, decode_frame with its error kinds,
 * encode_frame and settings encoding, and the debug texts. The decode helper splits input into
 * chunks of a chosen size, one byte by default, and runs decode_frame on a cursor. It also reports
 * where the cursor stopped, so cases check both the result and how many bytes a frame consumed.
 * Encoded frames are decoded again so both directions must agree.
 */
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/h3/frame.hpp"
#include "zarn/common/h3/settings.hpp"
#include "zarn/common/h3/varint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zarn::h3;
using zarn::BufferChain;
using zarn::SharedBytes;
using V = std::vector<std::uint8_t>;
using FK = FrameError::Kind;

namespace {

V bytes(std::initializer_list<int> list) {
    V v;
    for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

// The bytes split into chunks of `piece` bytes, so decoding crosses chunk borders.
BufferChain chain_of(const V& data, std::size_t piece = 1) {
    BufferChain chain;
    for (std::size_t i = 0; i < data.size(); i += piece) {
        // The last chunk holds whatever is left; for example, 5 bytes with piece 2 give chunks of
        // 2, 2 and 1.
        chain.push_chunk(SharedBytes::copy_of(std::span(data).subspan(i, std::min(piece, data.size() - i))));
    }
    return chain;
}

struct Decoded {
    zarn::core::Result<Frame, FrameError> result;
    std::size_t position;
};

// The cursor position is taken after decode_frame returns, whether it succeeded or failed, so
// tests can see how far decoding got.
Decoded decode(const V& data, std::size_t piece = 1) {
    auto chain = chain_of(data, piece);
    auto cursor = chain.cursor();
    auto r = decode_frame(cursor);
    return {std::move(r), cursor.position()};
}

}  // namespace

TEST(VarInt, ShortestFormsAndAnyFormRead) {
    struct Case {
        std::uint64_t value;
        V wire;
    };
    // The top two bits of the first byte choose 1, 2, 4 or 8 bytes, and the rest is big-endian. 63
    // and 16383 are the largest one- and two-byte values, so 64 and 16384 are the first to need
    // the next size; for example, 64 becomes prefix 01 with 0x0040, giving 0x40 0x40.
    const Case cases[] = {
        {0, bytes({0x00})},
        {63, bytes({0x3F})},
        {64, bytes({0x40, 0x40})},
        {16383, bytes({0x7F, 0xFF})},
        {16384, bytes({0x80, 0x00, 0x40, 0x00})},
        {0xffd277, bytes({0x80, 0xFF, 0xD2, 0x77})},
        {0xc671706a, bytes({0xC0, 0x00, 0x00, 0x00, 0xC6, 0x71, 0x70, 0x6A})},
        {kVarIntMax, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        V out;
        write_varint(out, c.value);
        EXPECT_EQ(out, c.wire) << c.value;
        EXPECT_EQ(varint_size(c.value), c.wire.size()) << c.value;
        auto chain = chain_of(c.wire);
        auto cur = chain.cursor();
        EXPECT_EQ(read_varint(cur), c.value);
    }
    // A longer form than needed is read all the same; a cut one is not.
    auto long_form = chain_of(bytes({0xC0, 0, 0, 0, 0, 0, 0, 0x05}));
    auto c1 = long_form.cursor();
    // 0xC0 announces eight bytes, and 5 is read from them even though one byte would do.
    EXPECT_EQ(read_varint(c1), 5u);
    auto cut = chain_of(bytes({0x80, 0, 0}));
    auto c2 = cut.cursor();
    // 0x80 announces four bytes but only three arrive, which gives an empty result rather than a
    // Fatal.
    EXPECT_FALSE(read_varint(c2).has_value());

    V out;
    // kVarIntMax + 1 = 2^62 does not fit. Writing it or making a frame type from it stops with
    // Fatal, while VarInt::from_u64 returns an empty result instead.
    EXPECT_THROW(write_varint(out, kVarIntMax + 1), zarn::core::Fatal);
    EXPECT_THROW(frame_type(std::uint64_t{1} << 62), zarn::core::Fatal);
    EXPECT_EQ(error_code(0x10d).value(), 0x10du);
    EXPECT_FALSE(VarInt::from_u64(kVarIntMax + 1).has_value());
}

TEST(Frame, DecodesFrames) {
    Settings connect;
    connect.enable_connect_protocol = 1;
    HeaderBlock empty_headers;
    struct Case {
        const char* name;
        V wire;
        Frame want;
        std::size_t consumed;
    };
    // The WebTransport cases read type 0x41 in two-byte form, then the session id, and stop there,
    // leaving the final 0x93 unread. 0x41 0x2C is the two-byte form of 0x12C = 300. An unknown
    // settings id is skipped even when repeated. DATA leaves its trailing 9 unread, consuming 5 of
    // 6 bytes. Types 0x21, 0x40 and 0x5F, spaced 0x1F apart, come back as Reserved with their
    // payload.
    const std::vector<Case> cases = {
        {"webtransport header, long type form", bytes({0x40, 0x41, 0x00, 0x93}), frame::WebTransport{0}, 3},
        {"webtransport header, session 300", bytes({0x40, 0x41, 0x41, 0x2C}), frame::WebTransport{300}, 4},
        {"settings", bytes({0x04, 0x02, 0x08, 0x01}), connect, 4},
        {"settings with unknown id twice", bytes({0x04, 0x04, 0x21, 0x05, 0x21, 0x05}), Settings{}, 6},
        {"empty settings", bytes({0x04, 0x00}), Settings{}, 2},
        {"data", bytes({0x00, 0x03, 1, 2, 3, 9}), frame::Data{bytes({1, 2, 3})}, 5},
        {"empty headers", bytes({0x01, 0x02, 0x00, 0x00}), frame::Headers{empty_headers}, 4},
        {"reserved 0x21", bytes({0x21, 0x01, 0xAA}), frame::Reserved{0x21, bytes({0xAA})}, 3},
        {"reserved 0x40", bytes({0x40, 0x40, 0x00}), frame::Reserved{0x40, {}}, 3},
        {"reserved 0x5f", bytes({0x40, 0x5F, 0x01, 0x07}), frame::Reserved{0x5F, bytes({0x07})}, 4},
    };
    for (const auto& c : cases) {
        // Chunk sizes of 1, 2 and 64 put the borders in different places, so the result must not
        // depend on where they fall.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
            auto d = decode(c.wire, piece);
            ASSERT_TRUE(d.result) << c.name << ": " << d.result.error().display();
            EXPECT_EQ(*d.result, c.want) << c.name << " piece " << piece;
            EXPECT_EQ(d.position, c.consumed) << c.name;
        }
    }
    // A HEADERS frame with fields.
    auto d = decode(bytes({0x01, 0x03, 0x00, 0x00, 0xD9}));
    ASSERT_TRUE(d.result);
    EXPECT_EQ(std::get<frame::Headers>(*d.result).block.pseudo.status, "200");
}

TEST(Frame, Errors) {
    struct Case {
        const char* name;
        V wire;
        FK kind;
        std::string text;
        std::size_t number;  // needed bytes or frame type
        std::size_t consumed;
    };
    // needed counts bytes from the start of the frame. Empty input needs 1, and a lone 0x41 or
    // 0x40 starts a two-byte type, so it needs 2. After a complete two-byte type a length byte is
    // still missing, so 3. With type 2 and length 3, the frame needs 2 + 3 = 5. 0x40 0x05 is
    // length 5 after a three-byte head, so 8. An unknown type is reported only once its payload is
    // complete, and its payload is skipped.
    const std::vector<Case> cases = {
        {"empty", {}, FK::Incomplete, "not enough data in buffer", 1, 0},
        {"type alone", bytes({0x41}), FK::Incomplete, "not enough data in buffer", 2, 1},
        {"long type alone", bytes({0x40, 0x41}), FK::Incomplete, "not enough data in buffer", 3, 2},
        {"type cut short", bytes({0x40}), FK::Incomplete, "not enough data in buffer", 2, 1},
        {"payload cut short", bytes({0x02, 0x03, 0x01, 0x02}), FK::Incomplete, "not enough data in buffer", 5, 2},
        {"data cut short, long length", bytes({0x00, 0x40, 0x05, 0x01}), FK::Incomplete,
         "not enough data in buffer", 8, 3},
        {"unknown type 2", bytes({0x02, 0x03, 1, 2, 3, 0x00}), FK::UnknownFrame, "unknown frame of type 0x02", 2, 5},
        {"unknown type 0x20", bytes({0x20, 0x00}), FK::UnknownFrame, "unknown frame of type 0x20", 0x20, 2},
        {"unknown type 0x22", bytes({0x22, 0x00}), FK::UnknownFrame, "unknown frame of type 0x22", 0x22, 2},
        {"unknown type 0x1234", bytes({0x52, 0x34, 0x00}), FK::UnknownFrame, "unknown frame of type 0x1234", 0x1234,
         3},
        {"settings repeated", bytes({0x04, 0x04, 0x08, 0x01, 0x08, 0x01}), FK::Settings,
         "failed parsing settings(0x8 was repeated)", 0, 6},
        {"settings repeated, other values", bytes({0x04, 0x04, 0x33, 0x01, 0x33, 0x00}), FK::Settings,
         "failed parsing settings(0x33 was repeated)", 0, 6},
        {"settings id alone", bytes({0x04, 0x01, 0x08}), FK::Settings, "failed parsing settings(invalid format)", 0,
         3},
        {"settings value cut by the frame", bytes({0x04, 0x02, 0x08, 0x40, 0x01}), FK::Settings,
         "failed parsing settings(invalid format)", 0, 4},
        {"headers too short", bytes({0x01, 0x01, 0x00}), FK::Headers, "failed parsing headers(unexpected end)", 0, 3},
        {"headers with dynamic reference", bytes({0x01, 0x03, 0x00, 0x00, 0x80}), FK::Headers,
         "failed parsing headers(not supported)", 0, 5},
        // Refused from the declared length alone, without a byte of the payload.
        {"headers declaring one byte over the section limit", bytes({0x01, 0x80, 0x01, 0x00, 0x01}), FK::Headers,
         "failed parsing headers(field section larger than 65536 bytes)", 0, 5},
        {"headers declaring 16 MiB", bytes({0x01, 0x81, 0x00, 0x00, 0x00}), FK::Headers,
         "failed parsing headers(field section larger than 65536 bytes)", 0, 5},
    };
    // A setting is read only within the frame's length. That is why the 0x40 that starts a
    // two-byte value, as the last covered byte, is a settings format error rather than Incomplete.
    // 0x80 0x01 0x00 0x01 is the four-byte length 65537, one over the section limit. Only
    // Incomplete cases compare needed, and only UnknownFrame cases compare the position.
    for (const auto& c : cases) {
        auto d = decode(c.wire);
        ASSERT_FALSE(d.result) << c.name;
        const auto& e = d.result.error();
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.display(), c.text) << c.name;
        if (c.kind == FK::Incomplete) {
            EXPECT_EQ(e.needed(), c.number) << c.name;
        }
        if (c.kind == FK::UnknownFrame) {
            EXPECT_EQ(e.frame_type(), c.number) << c.name;
            EXPECT_EQ(d.position, c.consumed) << c.name;
        }
    }
    // A section over the limit is refused with the cursor right after the frame's head.
    auto large = decode(bytes({0x01, 0x81, 0x00, 0x00, 0x00}));
    // The head is one type byte plus the four-byte length 0x01000000 = 16 MiB, so position 5 shows
    // no payload byte was read.
    EXPECT_EQ(large.position, 5u);
    auto rep = decode(bytes({0x04, 0x04, 0x08, 0x01, 0x08, 0x01}));
    // The settings error keeps the repeated id 8 as a value, not only in the display text.
    EXPECT_EQ(rep.result.error().settings_error(), SettingsError::repeated(8));
}

TEST(Frame, IncompleteUntilEveryByteArrived) {
    V data = bytes({0x00, 0x04, 'a', 'b', 'c', 'd'});
    // Every strict prefix of this 6-byte DATA frame (type 0, length 4) is Incomplete. The count it
    // asks for exceeds what it has but never the full 6.
    for (std::size_t have = 0; have < data.size(); ++have) {
        auto d = decode(V(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(have)));
        ASSERT_FALSE(d.result) << have;
        EXPECT_EQ(d.result.error().kind(), FK::Incomplete) << have;
        EXPECT_GT(d.result.error().needed(), have) << have;
        EXPECT_LE(d.result.error().needed(), data.size()) << have;
    }
}

TEST(Frame, Encodes) {
    Settings two;
    two.enable_connect_protocol = 1;
    two.h3_datagram = 1;
    Settings ours = two;
    ours.h3_datagram_draft4 = 1;
    ours.enable_webtransport_draft4 = 1;
    ours.webtransport_max_sessions = 1;
    struct Case {
        const char* name;
        Frame frame;
        V wire;
    };
    // The control settings payload has length 0x17 = 23. That is two pairs with one-byte ids, two
    // with four-byte ids and one with an eight-byte id: 2 + 2 + 5 + 5 + 9.
    const std::vector<Case> cases = {
        {"webtransport header", frame::WebTransport{0}, bytes({0x40, 0x41, 0x00})},
        {"two settings", two, bytes({0x04, 0x04, 0x08, 0x01, 0x33, 0x01})},
        {"our control settings", ours,
         bytes({0x04, 0x17, 0x08, 0x01, 0x33, 0x01, 0x80, 0xFF, 0xD2, 0x77, 0x01, 0xAB, 0x60, 0x37, 0x42, 0x01, 0xC0,
                0x00, 0x00, 0x00, 0xC6, 0x71, 0x70, 0x6A, 0x01})},
        {"empty settings", Settings{}, bytes({0x04, 0x00})},
        {"data", frame::Data{bytes({9, 8})}, bytes({0x00, 0x02, 9, 8})},
        {"reserved", frame::Reserved{0x5F, bytes({1})}, bytes({0x40, 0x5F, 0x01, 0x01})},
    };
    for (const auto& c : cases) {
        V out;
        encode_frame(c.frame, out);
        EXPECT_EQ(out, c.wire) << c.name;
        // and back
        auto d = decode(out);
        ASSERT_TRUE(d.result) << c.name;
        EXPECT_EQ(*d.result, c.frame) << c.name;
    }

    Settings all;
    all.qpack_max_table_capacity = 1;
    all.max_field_section_size = 1 << 20;
    all.qpack_blocked_streams = 100;
    all.enable_connect_protocol = 1;
    all.h3_datagram = 1;
    all.h3_datagram_draft4 = 1;
    all.enable_webtransport_draft4 = 1;
    all.webtransport_max_sessions = kVarIntMax;
    V payload;
    encode_settings(all, payload);
    EXPECT_EQ(payload.size(), h3_settings_encoded_len(all));
    // Each term is id size plus value size. 1 << 20 needs the four-byte form, 100 the two-byte
    // form, and kVarIntMax eight bytes behind an eight-byte id, for 40 bytes in all.
    EXPECT_EQ(h3_settings_encoded_len(all), (1 + 1) + (1 + 4) + (1 + 2) + (1 + 1) + (1 + 1) + (4 + 1) + (4 + 1) + (8 + 8));
    V only_sessions;
    Settings s;
    s.webtransport_max_sessions = 1;
    encode_settings(s, only_sessions);
    // Settings left at zero are not written, so only the webtransport_max_sessions pair appears,
    // with its id in eight-byte form.
    EXPECT_EQ(only_sessions, bytes({0xC0, 0x00, 0x00, 0x00, 0xC6, 0x71, 0x70, 0x6A, 0x01}));
    V framed;
    encode_frame(all, framed);
    // Three-byte chunks make the long ids and values cross chunk borders.
    auto back = decode(framed, 3);
    ASSERT_TRUE(back.result);
    EXPECT_EQ(std::get<Settings>(*back.result), all);
}

TEST(Frame, DebugForms) {
    Settings s;
    s.h3_datagram = 1;
    // The Settings text lists all eight fields in a fixed order, zeros included.
    EXPECT_EQ(debug(Frame{s}),
              "Settings(Settings { qpack_max_table_capacity: 0, max_field_section_size: 0, qpack_blocked_streams: 0, "
              "enable_connect_protocol: 0, h3_datagram: 1, h3_datagram_draft4: 0, enable_webtransport_draft4: 0, "
              "webtransport_max_sessions: 0 })");
    EXPECT_EQ(debug(Frame{frame::WebTransport{0}}), "WebTransport(0)");
    // A FrameError made from a SettingsError wraps the settings debug text in Settings(...).
    EXPECT_EQ(FrameError(SettingsError::repeated(8)).debug(), "Settings(Repeated(8))");
}
