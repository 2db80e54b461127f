// The voice datagram: a session-id prefix (a QUIC variable-length integer, always 0)
// followed by one MessagePack array:
//   [kind = 1, [media ids], sequence_number, time_point, flags, (rtt hint), (qos), payload]
// flags: bit 0 end of spurt, bit 1 rtt hint present, bit 2 qos present.
// Pure code: no clocks, sockets or threads.
#pragma once

#include "zarn/common/core/result.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace uvo::audio {

inline constexpr size_t kMaxMediaIds = 4;
inline constexpr size_t kMaxQosEntries = 20;
inline constexpr uint8_t kVoiceKind = 1;
inline constexpr uint64_t kFlagEndOfSpurt = 1;
inline constexpr uint64_t kFlagRttHint = 2;
inline constexpr uint64_t kFlagQos = 4;

// Up to four media ids, held inline.
class MediaIds {
public:
    MediaIds() = default;
    MediaIds(std::initializer_list<uint16_t> ids) {
        for (uint16_t id : ids) push_back(id);
    }
    // Appends an id; returns false (and keeps the list) when four are already held.
    bool push_back(uint16_t id) {
        if (size_ == kMaxMediaIds) return false;
        ids_[size_++] = id;
        return true;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint16_t operator[](size_t i) const { return ids_[i]; }
    const uint16_t* begin() const { return ids_.data(); }
    const uint16_t* end() const { return ids_.data() + size_; }
    std::span<const uint16_t> span() const { return {ids_.data(), size_}; }
    friend bool operator==(const MediaIds& a, const MediaIds& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<uint16_t, kMaxMediaIds> ids_{};
    size_t size_ = 0;
};

// The decoded form of a voice datagram.
struct MediaDatagram {
    MediaIds media_ids;
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;  // 90 kHz ticks
    bool is_end_of_spurt = false;
    std::optional<std::chrono::nanoseconds> full_rtt_hint;  // a whole number of 20 ms units
    std::optional<std::vector<double>> qos;                 // at most 20 timestamps
    std::vector<uint8_t> payload;                           // the Opus packet
    friend bool operator==(const MediaDatagram&, const MediaDatagram&) = default;
};

// Why a datagram could not be read or written; display() gives the exact text.
class DatagramError {
public:
    enum class Kind {
        UnexpectedEnd,         // "unexpected end of buffer"
        UnexpectedSessionId,   // "unexpected session id; {}"
        TooFewFields,          // "datagram contains too few fields"
        UnknownKind,           // "unknown kind"
        TooManyMediaIds,       // "too many media ids"
        InvalidLength,         // "invalid datagram length"
        TooManyQosEntries,     // "too many qos entries"
        TrailingBytes,         // "trailing bytes"
        MarkerRead,            // "failed to read MessagePack marker"
        DataRead,              // "failed to read MessagePack data"
        TypeMismatch,          // "the type decoded isn't match with the expected one"
        OutOfRange,            // "out of range integral type conversion attempted"
        WriteFailed,           // "error while writing multi-byte MessagePack value"
    };
    DatagramError(Kind kind, uint64_t session_id = 0) : kind_(kind), session_id_(session_id) {}
    Kind kind() const { return kind_; }
    std::string display() const;
    friend bool operator==(const DatagramError&, const DatagramError&) = default;

private:
    Kind kind_;
    uint64_t session_id_;
};

// Writes a datagram at the start of `buffer` and returns the number of bytes left
// after it. A datagram that a reader would refuse is not written: more than four
// media ids, more than 20 qos entries, or a hint beyond 2^32 - 1 units give the
// reader's own error. A datagram that doesn't fit the buffer gives WriteFailed.
zarn::core::Result<size_t, DatagramError> write_media_datagram(
    std::span<uint8_t> buffer, std::span<const uint16_t> media_ids, uint32_t sequence_number, uint32_t time_point,
    bool is_end_of_spurt, std::optional<std::span<const double>> qos,
    std::optional<std::chrono::nanoseconds> full_rtt_hint, std::span<const uint8_t> payload);

// Reads a whole datagram; nothing may follow the payload.
zarn::core::Result<MediaDatagram, DatagramError> read_media_datagram(std::span<const uint8_t> bytes);

// Whether voice datagrams carry their blocks' processing timestamps. Read once per
// process from VESK_QOS_LOG: on when unset, not valid UTF-8, or exactly "true".
bool qos_log_enabled();
// The rule above for one value of the variable (nothing: unset or not UTF-8).
bool qos_log_setting(const std::optional<std::string>& value);

}  // namespace uvo::audio
