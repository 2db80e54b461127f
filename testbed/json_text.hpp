// Small helpers for writing JSON text by hand (the testbed's answers, start line and token
// payloads) and for hexadecimal byte texts on the control port.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

// `s` as a JSON string literal, quotes included; bytes below 0x20, '"' and '\\' escaped.
std::string json_string(std::string_view s);
// A JSON array of JSON strings.
std::string json_string_list(const std::vector<std::string>& items);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hex_text(std::span<const std::uint8_t> bytes);
// The bytes of a hexadecimal text (either case, even length); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

}  // namespace testbed
