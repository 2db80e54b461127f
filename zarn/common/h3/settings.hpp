// HTTP/3 SETTINGS: the eight values this system knows, each 0 when not set.
#pragma once

#include "zarn/common/buffer_chain.hpp"
#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::h3 {

namespace setting_id {
inline constexpr std::uint64_t kQpackMaxTableCapacity = 0x1;
inline constexpr std::uint64_t kMaxFieldSectionSize = 0x6;
inline constexpr std::uint64_t kQpackBlockedStreams = 0x7;
inline constexpr std::uint64_t kEnableConnectProtocol = 0x8;
inline constexpr std::uint64_t kH3Datagram = 0x33;
inline constexpr std::uint64_t kH3DatagramDraft4 = 0xffd277;
inline constexpr std::uint64_t kEnableWebtransportDraft4 = 0x2b603742;
inline constexpr std::uint64_t kWebtransportMaxSessions = 0xc671706a;
}  // namespace setting_id

// A setting received as 0 cannot be told from an absent one and is never written. Values
// must stay below 2^62 (they travel as variable-length integers).
struct Settings {
    std::uint64_t qpack_max_table_capacity = 0;
    std::uint64_t max_field_section_size = 0;
    std::uint64_t qpack_blocked_streams = 0;
    std::uint64_t enable_connect_protocol = 0;
    std::uint64_t h3_datagram = 0;
    std::uint64_t h3_datagram_draft4 = 0;
    std::uint64_t enable_webtransport_draft4 = 0;
    std::uint64_t webtransport_max_sessions = 0;
    friend bool operator==(const Settings&, const Settings&) = default;
};

class SettingsError {
public:
    enum class Kind {
        Invalid,   // "invalid format": an identifier or value cut short
        Repeated,  // "0x{} was repeated": a known identifier seen twice
    };
    static SettingsError invalid() { return SettingsError(Kind::Invalid, 0); }
    static SettingsError repeated(std::uint64_t id) { return SettingsError(Kind::Repeated, id); }

    Kind kind() const noexcept { return kind_; }
    std::uint64_t id() const noexcept { return id_; }
    std::string display() const;
    std::string debug() const;
    friend bool operator==(const SettingsError&, const SettingsError&) = default;

private:
    SettingsError(Kind kind, std::uint64_t id) : kind_(kind), id_(id) {}
    Kind kind_;
    std::uint64_t id_;
};

// Reads a whole SETTINGS payload. Unknown identifiers are skipped (and may repeat).
core::Result<Settings, SettingsError> decode_settings(LimitedCursor& payload);
// Appends the payload: every non-zero field in table order, identifier then value.
void encode_settings(const Settings& settings, std::vector<std::uint8_t>& out);
// The payload length that encode_settings writes.
std::size_t h3_settings_encoded_len(const Settings& settings);

// "Settings { qpack_max_table_capacity: 0, ... }"
std::string debug(const Settings& settings);

}  // namespace zarn::h3
