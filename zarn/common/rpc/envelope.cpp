/*
 * Writes and reads MessagePack-RPC envelopes directly over raw bytes, with no general MessagePack
 * tree. The writers build a head in a buffer from message_buffer and append the caller's params or
 * result unchanged. On reading, parse_rpc_envelope moves a Cursor over the array header, kind,
 * msgid and method or error element. decode_rpc_message then calls msgpack_scan_value to find
 * where the params or result end, and that end is also the message's length on the stream. Error
 * values become text through CappedText, either as their own string or through render_value, which
 * stops reading once the text is full.
 */
#include "zarn/common/rpc/envelope.hpp"

#include "zarn/common/core/text.hpp"
#include "zarn/common/msgpack/reader.hpp"
#include "zarn/common/msgpack/utf8.hpp"

#include <limits>

namespace zarn::rpc {

namespace {

using E = MsgpackDecodeError;

// Only the low `bytes` bytes of v are written, most significant first, so the caller picks a width
// that holds the value: v = 0x1234 with bytes = 2 appends 12 34.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller guarantees `bytes` readable bytes at p, at most 8 so the result cannot lose high
// bytes; 01 00 read with bytes = 2 gives 256.
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

std::vector<std::uint8_t> message_buffer() {
    std::vector<std::uint8_t> out;
    // Enough for a head and short params, so small messages are built without the vector growing.
    out.reserve(128);
    return out;
}

// Reads the marker at the cursor; a missing one is MarkerRead.
DecodeResult<std::uint8_t> read_marker(Cursor& c) {
    // A cursor at or past the end has no marker left, which is a MarkerRead rather than a DataRead
    // failure.
    if (c.pos >= c.input.size()) return core::Err{E::marker_read(E::kFillBuffer)};
    return c.input[c.pos++];
}

// Reads a big-endian field of `bytes` bytes; a short one is DataRead.
DecodeResult<std::uint64_t> read_field(Cursor& c, int bytes) {
    // Comparing the bytes left with `bytes` avoids computing pos + bytes, and needs pos never to
    // exceed the size. On failure the cursor jumps to the end, so any further read on it also
    // fails.
    if (c.input.size() - c.pos < static_cast<std::size_t>(bytes)) {
        c.pos = c.input.size();
        return core::Err{E::data_read(E::kFillBuffer)};
    }
    std::uint64_t v = get_be(c.input.data() + c.pos, bytes);
    c.pos += static_cast<std::size_t>(bytes);
    return v;
}

// Reads an integer in any encoding and checks that it lies in 0..max.
DecodeResult<std::uint64_t> read_uint(Cursor& c, std::uint64_t max) {
    // Only the marker decides the form; the caller's max then bounds the value, whatever width
    // carried it.
    ZARN_TRY_ASSIGN(std::uint8_t m, read_marker(c));
    bool negative = false;
    std::uint64_t value = 0;
    if (m <= 0x7f) {
        value = m;
    } else if (m >= 0xe0) {
        // Negative fixint (0xe0..0xff): its value is never needed, since any negative number is
        // refused below.
        negative = true;
    } else if (m >= 0xcc && m <= 0xcf) {
        // uint8..uint64: 0xcc gives a 1-byte field, 0xcd 2, 0xce 4, 0xcf 8, as 1 << (m - 0xcc).
        ZARN_TRY_ASSIGN(value, read_field(c, 1 << (m - 0xcc)));
    } else if (m >= 0xd0 && m <= 0xd3) {
        const int bytes = 1 << (m - 0xd0);
        ZARN_TRY_ASSIGN(std::uint64_t raw, read_field(c, bytes));
        // Signed forms are accepted when their top bit is clear: d0 05 gives 5, while d0 ff has
        // the sign bit set and is refused.
        const std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
        negative = (raw & sign) != 0;
        value = raw;
    } else {
        return core::Err{E::wrong_marker(msgpack::marker_name(m))};
    }
    // With max 0xff, cd 01 00 reads as 256 and fails as out of range, although it is a valid
    // integer.
    if (negative || value > max) return core::Err{E::out_of_range()};
    return value;
}

DecodeResult<std::uint64_t> read_array_len(Cursor& c) {
    ZARN_TRY_ASSIGN(std::uint8_t m, read_marker(c));
    // Only fixarray, array16 and array32 count; a map or any other marker is a WrongMarker.
    if (m >= 0x90 && m <= 0x9f) return std::uint64_t{m & 0x0fu};
    if (m == 0xdc) return read_field(c, 2);
    if (m == 0xdd) return read_field(c, 4);
    return core::Err{E::wrong_marker(msgpack::marker_name(m))};
}

}  // namespace

// The smallest form is chosen by value: 5 is the single byte 05, 200 becomes cc c8, and 70000
// becomes ce 00 01 11 70.
void write_msgid(std::vector<std::uint8_t>& out, std::uint32_t msgid) {
    if (msgid <= 0x7f) {
        out.push_back(static_cast<std::uint8_t>(msgid));
    } else if (msgid <= 0xff) {
        out.push_back(0xcc);
        put_be(out, msgid, 1);
    } else if (msgid <= 0xffff) {
        out.push_back(0xcd);
        put_be(out, msgid, 2);
    } else {
        out.push_back(0xce);
        put_be(out, msgid, 4);
    }
}

// The bytes are copied as they are, with no UTF-8 check; a 40-byte text gets the head d9 28.
void write_str(std::vector<std::uint8_t>& out, std::string_view text) {
    const std::size_t n = text.size();
    if (n <= 31) {
        out.push_back(static_cast<std::uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
        out.push_back(0xd9);
        put_be(out, n, 1);
    } else if (n <= 0xffff) {
        out.push_back(0xda);
        put_be(out, n, 2);
    } else {
        out.push_back(0xdb);
        put_be(out, n, 4);
    }
    out.insert(out.end(), text.begin(), text.end());
}

void write_call_head(std::vector<std::uint8_t>& out, std::optional<std::uint32_t> msgid, std::string_view method) {
    if (msgid) {
        // 0x94 opens an array of four and 0x00 marks a request; the notification head 93 02 has
        // one element fewer because it carries no msgid.
        out.push_back(0x94);
        out.push_back(0x00);
        write_msgid(out, *msgid);
    } else {
        out.push_back(0x93);
        out.push_back(0x02);
    }
    write_str(out, method);
}

void write_response_head(std::vector<std::uint8_t>& out, std::uint32_t msgid) {
    out.push_back(0x94);
    out.push_back(0x01);
    write_msgid(out, msgid);
    // A nil error element is what marks the response as a success; the result follows it.
    out.push_back(0xc0);
}

SharedBytes encode_rpc_message(std::optional<std::uint32_t> msgid, std::string_view method, Bytes params) {
    auto out = message_buffer();
    // Params are not checked to be one complete value; a malformed one makes the whole message
    // unreadable for the peer.
    write_call_head(out, msgid, method);
    out.insert(out.end(), params.begin(), params.end());
    return SharedBytes::from_vector(std::move(out));
}

SharedBytes encode_response(std::uint32_t msgid, Bytes result) {
    auto out = message_buffer();
    write_response_head(out, msgid);
    out.insert(out.end(), result.begin(), result.end());
    return SharedBytes::from_vector(std::move(out));
}

SharedBytes encode_error_response(std::uint32_t msgid, std::string_view error) {
    auto out = message_buffer();
    // Same four-element array as a success response, but the error text sits in the third slot and
    // nil in the fourth.
    out.push_back(0x94);
    out.push_back(0x01);
    write_msgid(out, msgid);
    write_str(out, error);
    out.push_back(0xc0);
    return SharedBytes::from_vector(std::move(out));
}

DecodeResult<std::uint64_t> msgpack_scan_value(Bytes input, std::uint64_t start) {
    const std::uint64_t size = input.size();
    const std::uint8_t* data = input.data();
    std::uint64_t pos = start;
    // The scan keeps a count of values still to pass instead of recursing: each marker uses one
    // up, and a container adds its element count, twice for a map's keys and values. For 92 01 a1
    // 78 the array leaves 2 pending, 01 leaves 1, and a1 leaves 0 after skipping one byte, so the
    // end is 4.
    std::uint64_t pending = 1;  // values still to pass

    // Reads a big-endian length field at `pos`; a field not wholly inside the input fails.
    auto length = [&](int bytes) -> DecodeResult<std::uint64_t> {
        // After a skip pos may already lie past the size, so that is tested first; only then can
        // size - pos not underflow.
        if (pos > size || size - pos < static_cast<std::uint64_t>(bytes)) {
            pos = size;
            return core::Err{E::data_read(E::kFillBuffer)};
        }
        std::uint64_t v = get_be(data + pos, bytes);
        pos += static_cast<std::uint64_t>(bytes);
        return v;
    };
    auto skip = [&](std::uint64_t n) -> DecodeResult<core::Unit> {
        // Only overflow of the 64-bit position is refused; a skip past the input's end is allowed,
        // and the returned end then exceeds the size for the caller to find.
        if (n > std::numeric_limits<std::uint64_t>::max() - pos) return core::Err{E::data_read(E::kInvalidSeek)};
        pos += n;
        return core::Unit{};
    };

    while (pending > 0) {
        if (pos >= size) return core::Err{E::marker_read(E::kFillBuffer)};
        const std::uint8_t m = data[pos++];
        --pending;
        // One-byte values with no body: positive and negative fixints, nil, false and true.
        if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) continue;
        if (m <= 0x8f) {
            // fixmap: its low nibble counts entries, each one a key and a value.
            pending += 2 * std::uint64_t{m & 0x0fu};
        } else if (m <= 0x9f) {
            // fixarray: its low nibble counts the elements.
            pending += m & 0x0fu;
        } else if (m <= 0xbf) {
            // fixstr: the body length sits in the marker's low five bits.
            ZARN_TRY(skip(m & 0x1fu));
        } else {
            switch (m) {
                case 0xdc: { ZARN_TRY_ASSIGN(auto n, length(2)); pending += n; break; }
                case 0xdd: { ZARN_TRY_ASSIGN(auto n, length(4)); pending += n; break; }
                case 0xde: { ZARN_TRY_ASSIGN(auto n, length(2)); pending += 2 * n; break; }
                case 0xdf: { ZARN_TRY_ASSIGN(auto n, length(4)); pending += 2 * n; break; }
                // str8/bin8, str16/bin16 and str32/bin32 have a length field of 1, 2 or 4 bytes,
                // then that many body bytes.
                case 0xd9: case 0xc4: { ZARN_TRY_ASSIGN(auto n, length(1)); ZARN_TRY(skip(n)); break; }
                case 0xda: case 0xc5: { ZARN_TRY_ASSIGN(auto n, length(2)); ZARN_TRY(skip(n)); break; }
                case 0xdb: case 0xc6: { ZARN_TRY_ASSIGN(auto n, length(4)); ZARN_TRY(skip(n)); break; }
                // ext8/16/32 carry a type byte before the data, hence n + 1.
                case 0xc7: { ZARN_TRY_ASSIGN(auto n, length(1)); ZARN_TRY(skip(n + 1)); break; }
                case 0xc8: { ZARN_TRY_ASSIGN(auto n, length(2)); ZARN_TRY(skip(n + 1)); break; }
                case 0xc9: { ZARN_TRY_ASSIGN(auto n, length(4)); ZARN_TRY(skip(n + 1)); break; }
                // Fixed-width numbers: 1, 2, 4 or 8 bytes after the marker; 0xca and 0xcb are
                // float32 and float64.
                case 0xcc: case 0xd0: ZARN_TRY(skip(1)); break;
                case 0xcd: case 0xd1: ZARN_TRY(skip(2)); break;
                case 0xca: case 0xce: case 0xd2: ZARN_TRY(skip(4)); break;
                case 0xcb: case 0xcf: case 0xd3: ZARN_TRY(skip(8)); break;
                // fixext 1, 2, 4, 8 and 16 add their type byte to the data size, giving 2, 3, 5, 9
                // and 17.
                case 0xd4: ZARN_TRY(skip(2)); break;
                case 0xd5: ZARN_TRY(skip(3)); break;
                case 0xd6: ZARN_TRY(skip(5)); break;
                case 0xd7: ZARN_TRY(skip(9)); break;
                case 0xd8: ZARN_TRY(skip(17)); break;
                default:  // 0xc1, never used
                    return core::Err{E::data_read(E::kInvalidData)};
            }
        }
    }
    return pos;
}

DecodeResult<Bytes> read_raw_value(Cursor& cursor) {
    ZARN_TRY_ASSIGN(std::uint64_t end, msgpack_scan_value(cursor.input, cursor.pos));
    // Only an end inside the input yields a view, so the returned span never reaches past the
    // input; on failure the cursor stays where it was.
    if (end > cursor.input.size()) return core::Err{E::data_read(E::kUnexpectedEof)};
    Bytes value = cursor.input.subspan(cursor.pos, static_cast<std::size_t>(end) - cursor.pos);
    cursor.pos = static_cast<std::size_t>(end);
    return value;
}

DecodeResult<std::optional<std::string_view>> read_optional_str(Cursor& c) {
    ZARN_TRY_ASSIGN(std::uint8_t m, read_marker(c));
    std::uint64_t n = 0;
    // nil yields an empty optional with only the marker consumed.
    if (m == 0xc0) return std::optional<std::string_view>{};
    if (m >= 0xa0 && m <= 0xbf) {
        n = m & 0x1fu;
    } else if (m == 0xd9) {
        ZARN_TRY_ASSIGN(n, read_field(c, 1));
    } else if (m == 0xda) {
        ZARN_TRY_ASSIGN(n, read_field(c, 2));
    } else if (m == 0xdb) {
        ZARN_TRY_ASSIGN(n, read_field(c, 4));
    } else {
        return core::Err{E::wrong_marker(msgpack::marker_name(m))};
    }
    // The bytes left are compared with n, so a huge str32 length cannot wrap around.
    if (n > c.input.size() - c.pos) return core::Err{E::data_read(E::kUnexpectedEof)};
    Bytes body = c.input.subspan(c.pos, static_cast<std::size_t>(n));
    // The cursor moves past the body only once it is valid UTF-8.
    if (auto bad = msgpack::utf8_error(body)) return core::Err{E::invalid_utf8(*bad)};
    c.pos += static_cast<std::size_t>(n);
    // The view points into the caller's input and lives only as long as that input does.
    return std::optional<std::string_view>{
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size())};
}

DecodeResult<RpcEnvelope> parse_rpc_envelope(Bytes input) {
    Cursor c{input, 0};
    ZARN_TRY_ASSIGN(std::uint64_t len, read_array_len(c));
    // An empty array is refused before a kind is read, with its own text.
    if (len == 0) return core::Err{E::refused("empty struct")};
    // A kind above 0xff already fails here as out of range; a smaller wrong one fails the shape
    // check below.
    ZARN_TRY_ASSIGN(std::uint64_t kind, read_uint(c, 0xff));
    // Kind and length must agree: [0, id, method] with length 3 is refused as "invalid code 0,
    // expected 0-2, length: 3".
    const bool fits = (kind == 0 && len == 4) || (kind == 1 && len == 4) || (kind == 2 && len == 3);
    if (!fits) return core::Err{E::refused(core::fill("invalid code {}, expected 0-2, length: {}", kind, len))};

    RpcEnvelope env;
    if (kind != 2) {
        // The msgid must fit 32 bits in whatever integer form it arrives.
        ZARN_TRY_ASSIGN(std::uint64_t id, read_uint(c, 0xffffffffu));
        env.id = static_cast<std::uint32_t>(id);
    }
    // Remembered so that error_value can cover the error element in both of the paths below.
    const std::size_t error_start = c.pos;
    if (kind == 1) {
        // The error element: nil for success, a string, or any other value.
        if (c.pos >= input.size()) return core::Err{E::marker_read()};
        const std::uint8_t m = input[c.pos];
        const bool is_str = (m >= 0xa0 && m <= 0xbf) || m == 0xd9 || m == 0xda || m == 0xdb;
        // A string is read as text below like a method, so one that is not UTF-8 fails.
        if (m != 0xc0 && !is_str) {
            // The whole non-string error value is kept raw and the cursor moves past it; text
            // stays empty.
            ZARN_TRY_ASSIGN(Bytes value, read_raw_value(c));
            env.kind = EnvelopeKind::ErrorResponse;
            env.error_value = value;
            env.offset = c.pos;
            return env;
        }
    }
    // For kinds 0 and 2 this is the method, for kind 1 the nil or string error.
    ZARN_TRY_ASSIGN(std::optional<std::string_view> text, read_optional_str(c));
    if (kind == 1) {
        env.kind = text ? EnvelopeKind::ErrorResponse : EnvelopeKind::Response;
    } else {
        // A call whose method is nil is refused with WrongMarker "Null".
        if (!text) return core::Err{E::wrong_marker("Null")};
        env.kind = EnvelopeKind::Call;
    }
    if (text) env.text = *text;
    // The span covers the string's marker and body, so RpcErrorResponse::text can read it again
    // later.
    if (env.kind == EnvelopeKind::ErrorResponse) env.error_value = input.subspan(error_start, c.pos - error_start);
    env.offset = c.pos;
    return env;
}

std::size_t rpc_message_len(const RpcMessage& message) {
    return std::visit([](const auto& m) { return m.len; }, message);
}

DecodeResult<RpcMessage> decode_rpc_message(Bytes input) {
    ZARN_TRY_ASSIGN(RpcEnvelope env, parse_rpc_envelope(input));
    // Finds the end of the params or result element, which begins at env.offset.
    ZARN_TRY_ASSIGN(std::uint64_t end, msgpack_scan_value(input, env.offset));
    // An error response's result is not kept, but its end is still the message's length,
    // so it must lie inside the input like every other.
    if (end > input.size()) return core::Err{E::data_read(E::kUnexpectedEof)};
    const auto len = static_cast<std::size_t>(end);
    // For an error response this view is built but not kept.
    Bytes value = input.subspan(env.offset, len - env.offset);
    switch (env.kind) {
        // len counts from the input's start, so a reader of a stream moves on by len to reach the
        // next message.
        case EnvelopeKind::Call: return RpcMessage{RpcCall{env.id, env.text, value, len}};
        case EnvelopeKind::Response: return RpcMessage{RpcResponse{*env.id, value, len}};
        case EnvelopeKind::ErrorResponse: break;
    }
    return RpcMessage{RpcErrorResponse{*env.id, env.error_value, len}};
}

namespace {

// A text that takes what is appended until it holds more than kMaxErrorText bytes; then it is
// full, and what is appended later is ignored. Every piece is ASCII but the quoted texts, and
// those are valid UTF-8: cut at a sequence's start, the text stays valid.
class CappedText {
public:
    // Full means at least one byte past kMaxErrorText, which is how take() knows a cut is needed.
    bool full() const { return out_.size() > kMaxErrorText; }
    void append(std::string_view piece) {
        // A piece is taken only up to kMaxErrorText + 1 bytes in total: with 4090 bytes held, a
        // 20-byte piece adds 7.
        if (!full()) out_.append(piece.substr(0, kMaxErrorText + 1 - out_.size()));
    }
    // A valid UTF-8 text, quoted: only as much of it as can still show.
    void append_quoted(std::string_view text) {
        // With 4000 bytes held, 104 bytes of the text are quoted; escaping and the quote mark
        // bring the total past the cap.
        if (full()) return;
        // Escaping only lengthens, so this prefix fills what is left; a sequence it cuts
        // lies past the cut made at the end.
        core::append_quoted(out_, text.substr(0, kMaxErrorText + 8 - out_.size()));
    }
    // Bytes 01 ff become "[1, 255]"; the loop stops early once the text is full, and the closing
    // bracket is then dropped.
    void append_numbers(Bytes bytes) {
        append("[");
        for (std::size_t i = 0; i < bytes.size() && !full(); ++i) {
            if (i) append(", ");
            append(std::to_string(bytes[i]));
        }
        append("]");
    }
    // The text, cut at kMaxErrorText with kCutMark when it is longer.
    std::string take() && {
        // The loop backs n over continuation bytes (10xxxxxx), so the cut falls at the start of a
        // sequence: if out_[4096] is the second byte of a two-byte sequence, n becomes 4095 and
        // that sequence is dropped whole.
        if (out_.size() > kMaxErrorText) {
            std::size_t n = kMaxErrorText;
            while (n > 0 && (static_cast<std::uint8_t>(out_[n]) & 0xc0) == 0x80) --n;
            out_.resize(n);
            out_ += kCutMark;
        }
        return std::move(out_);
    }

private:
    std::string out_;
};

// Renders the value at the reader until the text is full; false when the value does not read.
bool render_value(msgpack::Reader& r, CappedText& out) {
    using K = msgpack::Token::Kind;
    msgpack::Token t;
    // Any fault from the reader, including a value cut short, ends the rendering with false.
    if (r.next_token(t) != msgpack::Reader::Fault::None) return false;
    switch (t.kind) {
        case K::Nil: out.append("null"); return true;
        case K::Bool: out.append(t.boolean ? "true" : "false"); return true;
        case K::Uint: out.append(std::to_string(t.uint)); return true;
        case K::Int: out.append(std::to_string(t.sint)); return true;
        case K::F32:
        case K::F64: out.append(core::fill("{}", t.real)); return true;
        case K::Str:
            // A str body that is not valid UTF-8 falls through and is shown as a list of byte
            // numbers.
            if (msgpack::is_utf8(t.data)) {
                out.append_quoted(std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
                return true;
            }
            [[fallthrough]];  // a str that is not UTF-8 shows as its bytes
        case K::Bin: out.append_numbers(t.data); return true;
        case K::Ext:
            r.leave();
            out.append(core::fill("ext({}, ", static_cast<int>(t.ext_type)));
            out.append_numbers(t.data);
            out.append(")");
            return true;
        case K::Array:
        case K::Map: {
            const bool map = t.kind == K::Map;
            out.append(map ? "{" : "[");
            // t.uint holds the element count for arrays and maps here; each map entry renders its
            // key, then its value.
            for (std::uint64_t i = 0; i < t.uint && !out.full(); ++i) {
                if (i) out.append(", ");
                if (!render_value(r, out)) return false;
                if (map) {
                    out.append(": ");
                    if (!render_value(r, out)) return false;
                }
            }
            // Once full, the rest of the container is not read and no closing bracket is written;
            // take() then adds kCutMark.
            if (out.full()) return true;
            r.leave();
            out.append(map ? "}" : "]");
            return true;
        }
    }
    // Reached only for a token kind the switch does not name.
    return false;
}

}  // namespace

std::string render_msgpack_value(Bytes value) {
    msgpack::Reader reader(value);
    CappedText out;
    // A value that does not render discards any partial text and starts over, showing every byte
    // as two lowercase hex digits, so a lone c1 shows as "c1".
    if (!render_value(reader, out)) {
        out = CappedText{};
        for (std::size_t i = 0; i < value.size() && !out.full(); ++i) out.append(core::fill("{:02x}", value[i]));
    }
    return std::move(out).take();
}

std::string RpcErrorResponse::text() const {
    Cursor cursor{error, 0};
    // A string error is used as its own text, unquoted; nil, any other value, or a string that is
    // not UTF-8 is rendered instead, the last as a list of numbers.
    if (auto text = read_optional_str(cursor); text && *text) {
        CappedText out;
        out.append(**text);
        return std::move(out).take();
    }
    return render_msgpack_value(error);
}

MsgpackDecodeError not_a_request_error(std::string_view method) {
    return E::refused(core::fill("not a {} request", method));
}

MsgpackDecodeError trailing_bytes_error(std::size_t trailing, std::size_t total) {
    // trailing_bytes_error(3, 20) gives "trailing bytes in request 3/20".
    return E::refused(core::fill("trailing bytes in request {}/{}", trailing, total));
}

}  // namespace zarn::rpc
