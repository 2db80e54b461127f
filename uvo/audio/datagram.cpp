/*
 * Writes and reads voice media datagrams. Each is a variable-length session id that must be 0,
 * followed by a MessagePack array: kind, media ids, sequence number, time point, flags, an
 * optional round-trip hint, an optional qos list of float64 times, and a binary payload. The flags
 * say which optional fields follow, and the array length must match them exactly. The Writer and
 * Reader cursors check bounds at every step and report a short buffer or a wrong marker as a
 * DatagramError. A switch read once from the environment turns qos logging on or off.
 */
#include "uvo/audio/datagram.hpp"

#include "uvo/audio/env.hpp"
#include "zarn/common/core/text.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace uvo::audio {

using zarn::core::Err;
using zarn::core::Result;
using Kind = DatagramError::Kind;

std::string DatagramError::display() const {
    switch (kind_) {
        case Kind::UnexpectedEnd: return "unexpected end of buffer";
        case Kind::UnexpectedSessionId: return zarn::core::fill("unexpected session id; {}", session_id_);
        case Kind::TooFewFields: return "datagram contains too few fields";
        case Kind::UnknownKind: return "unknown kind";
        case Kind::TooManyMediaIds: return "too many media ids";
        case Kind::InvalidLength: return "invalid datagram length";
        case Kind::TooManyQosEntries: return "too many qos entries";
        case Kind::TrailingBytes: return "trailing bytes";
        case Kind::MarkerRead: return "failed to read MessagePack marker";
        case Kind::DataRead: return "failed to read MessagePack data";
        case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
        case Kind::OutOfRange: return "out of range integral type conversion attempted";
        case Kind::WriteFailed: return "error while writing multi-byte MessagePack value";
    }
    // Reached only for a kind outside the enumerators, and gives an empty text.
    return {};
}

namespace {

// 20 ms in nanoseconds; hints travel as whole units of this.
constexpr int64_t kNanosPerUnit = 20'000'000;  // one 20 ms hint unit

// A read cursor over MessagePack elements.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    size_t remaining() const { return in_.size() - pos_; }

    Result<uint64_t, DatagramError> session_id() {
        if (remaining() == 0) return Err{DatagramError(Kind::UnexpectedEnd)};
        // The top two bits of the first byte pick a length of 1, 2, 4 or 8 bytes, and the other
        // six bits are the value's high bits. So 0x40 0x05 is a two-byte id with value 5, and the
        // writer's single 0x00 byte is session 0.
        size_t len = size_t{1} << (in_[pos_] >> 6);
        if (remaining() < len) return Err{DatagramError(Kind::UnexpectedEnd)};
        uint64_t v = in_[pos_] & 0x3f;
        for (size_t i = 1; i < len; ++i) v = (v << 8) | in_[pos_ + i];
        pos_ += len;
        return v;
    }

    Result<uint8_t, DatagramError> marker() {
        if (remaining() == 0) return Err{DatagramError(Kind::MarkerRead)};
        return in_[pos_++];
    }

    Result<uint64_t, DatagramError> big_endian(size_t n) {
        if (remaining() < n) return Err{DatagramError(Kind::DataRead)};
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
        pos_ += n;
        return v;
    }

    // Any MessagePack integer whose value lies in [0, max].
    Result<uint64_t, DatagramError> uint(uint64_t max) {
        ZARN_TRY_ASSIGN(uint8_t m, marker());
        uint64_t v;
        bool negative = false;
        // Positive fixints carry the value in the marker itself. Negative fixints (0xe0 and above)
        // are always refused below as out of range.
        if (m <= 0x7f) {
            v = m;
        } else if (m >= 0xe0) {
            negative = true;
            v = 0;
        } else if (m >= 0xcc && m <= 0xcf) {
            ZARN_TRY_ASSIGN(v, big_endian(size_t{1} << (m - 0xcc)));
        } else if (m >= 0xd0 && m <= 0xd3) {
            // Signed forms are accepted only when their sign bit is clear. 0xd1 0x01 0x00 reads
            // 256, while 0xd0 0xff has bit 7 set and is refused.
            size_t n = size_t{1} << (m - 0xd0);
            ZARN_TRY_ASSIGN(uint64_t raw, big_endian(n));
            negative = (raw >> (8 * n - 1)) & 1;
            v = raw;
        } else {
            return Err{DatagramError(Kind::TypeMismatch)};
        }
        // A wrong type and a too-large value are separate errors. For example, 300 read against
        // max 0xff fails with OutOfRange, not TypeMismatch.
        if (negative || v > max) return Err{DatagramError(Kind::OutOfRange)};
        return v;
    }

    Result<uint32_t, DatagramError> array_len() {
        ZARN_TRY_ASSIGN(uint8_t m, marker());
        // A fixarray keeps up to 15 elements in its low nibble. 0xdc and 0xdd carry a 2- or 4-byte
        // big-endian count instead.
        if ((m & 0xf0) == 0x90) return uint32_t{m & 0x0fu};
        if (m != 0xdc && m != 0xdd) return Err{DatagramError(Kind::TypeMismatch)};
        ZARN_TRY_ASSIGN(uint64_t n, big_endian(m == 0xdc ? 2 : 4));
        return static_cast<uint32_t>(n);
    }

    Result<double, DatagramError> float64() {
        ZARN_TRY_ASSIGN(uint8_t m, marker());
        // Only the 8-byte float form is accepted; a float32 marker fails as a type mismatch.
        if (m != 0xcb) return Err{DatagramError(Kind::TypeMismatch)};
        ZARN_TRY_ASSIGN(uint64_t raw, big_endian(8));
        return std::bit_cast<double>(raw);
    }

    Result<std::span<const uint8_t>, DatagramError> bin() {
        ZARN_TRY_ASSIGN(uint8_t m, marker());
        if (m < 0xc4 || m > 0xc6) return Err{DatagramError(Kind::TypeMismatch)};
        ZARN_TRY_ASSIGN(uint64_t len, big_endian(size_t{1} << (m - 0xc4)));
        // The length alone is not enough; the data must fit too, or this returns DataRead. The
        // returned span points into the input, so it is only valid while the caller's bytes are.
        if (remaining() < len) return Err{DatagramError(Kind::DataRead)};
        auto out = in_.subspan(pos_, static_cast<size_t>(len));
        pos_ += static_cast<size_t>(len);
        return out;
    }

private:
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

}  // namespace

namespace {

// A write cursor over a fixed buffer; every write checks the room left.
class Writer {
public:
    explicit Writer(std::span<uint8_t> out) : out_(out) {}
    size_t remaining() const { return out_.size() - pos_; }

    Result<void, DatagramError> bytes(const uint8_t* p, size_t n) {
        if (remaining() < n) return Err{DatagramError(Kind::WriteFailed)};
        // memcpy is skipped for zero bytes, so an empty payload's data pointer is never handed to
        // it.
        if (n != 0) std::memcpy(out_.data() + pos_, p, n);
        pos_ += n;
        return {};
    }
    Result<void, DatagramError> byte(uint8_t b) { return bytes(&b, 1); }
    Result<void, DatagramError> marker_and_be(uint8_t marker, uint64_t v, size_t n) {
        uint8_t buf[9];
        buf[0] = marker;
        // Writes the low n bytes of v big-endian after the marker. Nine bytes hold the marker plus
        // the widest 8-byte value.
        for (size_t i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
        return bytes(buf, 1 + n);
    }
    Result<void, DatagramError> uint(uint64_t v) {
        // Picks the smallest form: 100 is one byte, and 300 becomes 0xcd 0x01 0x2c.
        if (v <= 0x7f) return byte(static_cast<uint8_t>(v));
        if (v <= 0xff) return marker_and_be(0xcc, v, 1);
        if (v <= 0xffff) return marker_and_be(0xcd, v, 2);
        if (v <= 0xffffffff) return marker_and_be(0xce, v, 4);
        return marker_and_be(0xcf, v, 8);
    }
    Result<void, DatagramError> array_len(size_t n) {
        if (n <= 15) return byte(static_cast<uint8_t>(0x90 | n));
        if (n <= 0xffff) return marker_and_be(0xdc, n, 2);
        return marker_and_be(0xdd, n, 4);
    }
    Result<void, DatagramError> float64(double d) { return marker_and_be(0xcb, std::bit_cast<uint64_t>(d), 8); }
    Result<void, DatagramError> bin(std::span<const uint8_t> data) {
        size_t n = data.size();
        if (n <= 0xff) {
            ZARN_TRY(marker_and_be(0xc4, n, 1));
        } else if (n <= 0xffff) {
            ZARN_TRY(marker_and_be(0xc5, n, 2));
        } else if (n <= 0xffffffff) {
            ZARN_TRY(marker_and_be(0xc6, n, 4));
        } else {
            return Err{DatagramError(Kind::WriteFailed)};
        }
        return bytes(data.data(), n);
    }

private:
    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

}  // namespace

Result<size_t, DatagramError> write_media_datagram(std::span<uint8_t> buffer, std::span<const uint16_t> media_ids,
                                                   uint32_t sequence_number, uint32_t time_point,
                                                   bool is_end_of_spurt, std::optional<std::span<const double>> qos,
                                                   std::optional<std::chrono::nanoseconds> full_rtt_hint,
                                                   std::span<const uint8_t> payload) {
    // Refuse what every reader refuses, with the reader's own words.
    if (media_ids.size() > kMaxMediaIds) return Err{DatagramError(Kind::TooManyMediaIds)};
    if (qos && qos->size() > kMaxQosEntries) return Err{DatagramError(Kind::TooManyQosEntries)};
    uint64_t hint_units = 0;
    if (full_rtt_hint) {
        int64_t ns = full_rtt_hint->count();
        // Truncates to whole 20 ms units, so 59 ms becomes 2 units, which a reader turns back into
        // 40 ms. A negative duration maps to -1 so that the range check refuses it.
        int64_t units = ns < 0 ? -1 : ns / 1'000'000 / 20;
        if (units < 0 || units > int64_t{std::numeric_limits<uint32_t>::max()})
            return Err{DatagramError(Kind::OutOfRange)};
        hint_units = static_cast<uint64_t>(units);
    }

    // The flags record which optional fields follow, so the reader can check the array length
    // against them.
    uint64_t flags = (is_end_of_spurt ? kFlagEndOfSpurt : 0) | (full_rtt_hint ? kFlagRttHint : 0) | (qos ? kFlagQos : 0);
    Writer w(buffer);
    ZARN_TRY(w.byte(0x00));
    // Six fixed fields plus one for each optional field present; with both a hint and qos this is
    // 8.
    ZARN_TRY(w.array_len(6 + (full_rtt_hint ? 1 : 0) + (qos ? 1 : 0)));
    ZARN_TRY(w.uint(kVoiceKind));
    ZARN_TRY(w.array_len(media_ids.size()));
    for (uint16_t id : media_ids) ZARN_TRY(w.uint(id));
    ZARN_TRY(w.uint(sequence_number));
    ZARN_TRY(w.uint(time_point));
    ZARN_TRY(w.uint(flags));
    if (full_rtt_hint) ZARN_TRY(w.uint(hint_units));
    if (qos) {
        ZARN_TRY(w.array_len(qos->size()));
        for (double t : *qos) ZARN_TRY(w.float64(t));
    }
    ZARN_TRY(w.bin(payload));
    // Returns the room left over, not the bytes written. Callers take buffer.size() minus this as
    // the datagram length.
    return w.remaining();
}

Result<MediaDatagram, DatagramError> read_media_datagram(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    ZARN_TRY_ASSIGN(uint64_t session, r.session_id());
    if (session != 0) return Err{DatagramError(Kind::UnexpectedSessionId, session)};
    ZARN_TRY_ASSIGN(uint32_t fields, r.array_len());
    if (fields < 6) return Err{DatagramError(Kind::TooFewFields)};
    // The kind must fit in a byte before it is compared with kVoiceKind.
    ZARN_TRY_ASSIGN(uint64_t kind, r.uint(0xff));
    if (kind != kVoiceKind) return Err{DatagramError(Kind::UnknownKind)};

    MediaDatagram d;
    ZARN_TRY_ASSIGN(uint32_t id_count, r.array_len());
    if (id_count > kMaxMediaIds) return Err{DatagramError(Kind::TooManyMediaIds)};
    for (uint32_t i = 0; i < id_count; ++i) {
        ZARN_TRY_ASSIGN(uint64_t id, r.uint(0xffff));
        d.media_ids.push_back(static_cast<uint16_t>(id));
    }
    ZARN_TRY_ASSIGN(uint64_t seq, r.uint(0xffffffff));
    ZARN_TRY_ASSIGN(uint64_t tp, r.uint(0xffffffff));
    // Any 64-bit flags value is accepted; bits other than the three known ones are ignored.
    ZARN_TRY_ASSIGN(uint64_t flags, r.uint(std::numeric_limits<uint64_t>::max()));
    d.sequence_number = static_cast<uint32_t>(seq);
    d.time_point = static_cast<uint32_t>(tp);
    d.is_end_of_spurt = flags & kFlagEndOfSpurt;
    bool has_hint = flags & kFlagRttHint;
    bool has_qos = flags & kFlagQos;
    // The field count must match the flags exactly. 7 fields with only the hint flag set passes; 7
    // fields with no flag set is InvalidLength.
    if (fields != 6u + has_hint + has_qos) return Err{DatagramError(Kind::InvalidLength)};

    if (has_hint) {
        ZARN_TRY_ASSIGN(uint64_t units, r.uint(0xffffffff));
        // Units are limited to 32 bits above, so multiplying by 20,000,000 stays well within
        // int64.
        d.full_rtt_hint = std::chrono::nanoseconds(static_cast<int64_t>(units) * kNanosPerUnit);
    }
    if (has_qos) {
        ZARN_TRY_ASSIGN(uint32_t n, r.array_len());
        if (n > kMaxQosEntries) return Err{DatagramError(Kind::TooManyQosEntries)};
        std::vector<double> qos;
        qos.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            ZARN_TRY_ASSIGN(double t, r.float64());
            qos.push_back(t);
        }
        d.qos = std::move(qos);
    }
    ZARN_TRY_ASSIGN(auto payload, r.bin());
    if (r.remaining() != 0) return Err{DatagramError(Kind::TrailingBytes)};
    // The payload is copied out of the input span, so the datagram owns its bytes.
    d.payload.assign(payload.begin(), payload.end());
    return d;
}

// An unset variable enables logging. A set variable enables it only for the exact text "true", so
// "1" or "TRUE" turn it off.
bool qos_log_setting(const std::optional<std::string>& value) { return !value || *value == "true"; }

bool qos_log_enabled() {
    // Read once, on the first call; later changes to the environment are not seen.
    static const bool enabled = qos_log_setting(env_text("VESK_QOS_LOG"));
    return enabled;
}

}  // namespace uvo::audio
