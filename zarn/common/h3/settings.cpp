/*
 * Maps the eight known SETTINGS identifiers to Settings fields through one table of member
 * pointers, and decoding, encoding, length counting and the debug text all walk it in the same
 * order. decode_settings reads identifier and value pairs until the bounded payload is used up,
 * stores the value of a known identifier in its field and skips unknown ones. encode_settings and
 * h3_settings_encoded_len skip the same zero fields, so the counted length equals the bytes
 * appended.
 */
#include "zarn/common/h3/settings.hpp"

#include "zarn/common/core/text.hpp"
#include "zarn/common/h3/varint.hpp"

#include <array>

namespace zarn::h3 {

namespace {

// One table row: the wire identifier, the Settings field it fills, and the label debug prints.
struct Field {
    std::uint64_t id;
    std::uint64_t Settings::*value;
    const char* name;
};

constexpr std::array<Field, 8> kFields = {{
    {setting_id::kQpackMaxTableCapacity, &Settings::qpack_max_table_capacity, "qpack_max_table_capacity"},
    {setting_id::kMaxFieldSectionSize, &Settings::max_field_section_size, "max_field_section_size"},
    {setting_id::kQpackBlockedStreams, &Settings::qpack_blocked_streams, "qpack_blocked_streams"},
    {setting_id::kEnableConnectProtocol, &Settings::enable_connect_protocol, "enable_connect_protocol"},
    {setting_id::kH3Datagram, &Settings::h3_datagram, "h3_datagram"},
    {setting_id::kH3DatagramDraft4, &Settings::h3_datagram_draft4, "h3_datagram_draft4"},
    {setting_id::kEnableWebtransportDraft4, &Settings::enable_webtransport_draft4, "enable_webtransport_draft4"},
    {setting_id::kWebtransportMaxSessions, &Settings::webtransport_max_sessions, "webtransport_max_sessions"},
}};

}  // namespace

std::string SettingsError::display() const {
    if (kind_ == Kind::Invalid) return "invalid format";
    return core::fill("0x{:x} was repeated", id_);
}

std::string SettingsError::debug() const {
    if (kind_ == Kind::Invalid) return "Invalid";
    return core::fill("Repeated({})", id_);
}

core::Result<Settings, SettingsError> decode_settings(LimitedCursor& payload) {
    Settings settings;
    // One flag per kFields row, so only known identifiers can be refused as repeated.
    std::array<bool, kFields.size()> seen{};
    while (payload.remaining() > 0) {
        auto id = read_varint(payload);
        if (!id) return core::Err{SettingsError::invalid()};
        auto value = read_varint(payload);
        if (!value) return core::Err{SettingsError::invalid()};
        // The table's identifiers are distinct, so at most one row matches and the loop needs no
        // break.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].id != *id) continue;
            if (seen[i]) return core::Err{SettingsError::repeated(*id)};
            seen[i] = true;
            settings.*kFields[i].value = *value;
        }
    }
    return settings;
}

void encode_settings(const Settings& settings, std::vector<std::uint8_t>& out) {
    for (const auto& f : kFields) {
        // Must stay the same test as in h3_settings_encoded_len, or the announced length and the
        // bytes disagree.
        if (settings.*f.value == 0) continue;
        write_varint(out, f.id);
        write_varint(out, settings.*f.value);
    }
}

std::size_t h3_settings_encoded_len(const Settings& settings) {
    std::size_t len = 0;
    for (const auto& f : kFields) {
        // Example: only enable_connect_protocol set to 1 gives identifier 0x8 in 1 byte plus value
        // 1 in 1 byte, 2 bytes in all.
        if (settings.*f.value != 0) len += varint_size(f.id) + varint_size(settings.*f.value);
    }
    return len;
}

std::string debug(const Settings& settings) {
    std::string out = "Settings { ";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i > 0) out += ", ";
        out += core::fill("{}: {}", kFields[i].name, settings.*kFields[i].value);
    }
    return out + " }";
}

}  // namespace zarn::h3
